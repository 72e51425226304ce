// Starts the real application on a fresh data folder with its DevTools port on 127.0.0.1 and
// connects playwright-core to its page.
import { spawn } from "node:child_process";
import { mkdtemp, mkdir, rm } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const appBinary = process.env.KALMORA_BIN ?? join(root, "build/h-shell/kalmora");

// Chromium 102 lacks Element.checkVisibility, which Playwright's injected script calls.
const CHECK_VISIBILITY_POLYFILL = `
if (!Element.prototype.checkVisibility) {
  Element.prototype.checkVisibility = function () {
    if (!this.isConnected || this.getClientRects().length === 0) return false;
    return getComputedStyle(this).visibility !== "hidden";
  };
}`;

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

/** Polls `probe` until it answers something other than undefined; fails after `seconds`. */
export async function waitFor(what, probe, seconds = 60) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function installPolyfill(page) {
  const cdp = await page.context().newCDPSession(page);
  const worlds = new Set();
  cdp.on("Runtime.executionContextCreated", ({ context }) => {
    cdp.send("Runtime.evaluate", { expression: CHECK_VISIBILITY_POLYFILL, contextId: context.id }).catch(() => {});
    const worldName = context.auxData?.type === "isolated" ? context.name : undefined;
    if (worldName && !worlds.has(worldName)) {
      worlds.add(worldName);
      cdp.send("Page.addScriptToEvaluateOnNewDocument", { source: CHECK_VISIBILITY_POLYFILL, worldName }).catch(() => {});
    }
  });
  await cdp.send("Page.addScriptToEvaluateOnNewDocument", { source: CHECK_VISIBILITY_POLYFILL });
  await cdp.send("Runtime.enable");
  await page.evaluate(CHECK_VISIBILITY_POLYFILL);
}

/**
 * Starts the application. On an X display (by default KALMORA_TEST_DISPLAY) it has the tray and
 * the shortcut; without one it runs on the offscreen platform.
 */
export async function startApp({ display = process.env.KALMORA_TEST_DISPLAY } = {}) {
  const folder = await mkdtemp(join(tmpdir(), "kalmora-e2e-"));
  const runtimeDir = join(folder, "runtime");
  await mkdir(runtimeDir, { mode: 0o700 });
  const port = await freePort();
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(folder, "data"),
    XDG_RUNTIME_DIR: runtimeDir,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  };
  // The web engine refuses to run as root inside its sandbox; only tests ever run as root.
  if (process.getuid?.() === 0) env.QTWEBENGINE_CHROMIUM_FLAGS = "--no-sandbox";
  if (display) {
    env.DISPLAY = display;
    env.QT_QPA_PLATFORM = "xcb";
  } else {
    delete env.DISPLAY;
    env.QT_QPA_PLATFORM = "offscreen";
  }
  const startedAt = Date.now();
  const child = spawn(appBinary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  let exited = false;
  child.on("exit", () => (exited = true));

  const endpoint = `http://127.0.0.1:${port}`;
  await waitFor("the DevTools port", async () => {
    if (exited) throw new Error(`the application ended early:\n${output}`);
    const answer = await fetch(`${endpoint}/json/version`);
    return answer.ok ? true : undefined;
  }).catch((error) => {
    child.kill("SIGKILL");
    throw new Error(`${error.message}\n${output}`);
  });
  const browser = await chromium.connectOverCDP(endpoint, { noDefaults: true });
  const page = await waitFor("the page", async () => browser.contexts()[0]?.pages()[0]);
  await installPolyfill(page);

  return {
    page,
    pid: child.pid,
    startedAt,
    dataDir: join(folder, "data", "com.kalmora.desktop"),
    output: () => output,
    async stop() {
      await browser.close().catch(() => {});
      if (!exited) {
        const ended = new Promise((r) => child.on("exit", r));
        child.kill("SIGTERM");
        await ended;
      }
      await rm(folder, { recursive: true, force: true });
    },
  };
}
