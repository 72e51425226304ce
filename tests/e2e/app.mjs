// Starts the real application on a fresh data folder with its DevTools port on 127.0.0.1 and
// connects playwright-core to its page.
import { spawn } from "node:child_process";
import { chmod, mkdtemp, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
/** The executable under test: KALMORA_BIN, else that of the test command's build. */
export const appBinary = process.env.KALMORA_BIN ?? join(root, "build/asan/kalmora");

/**
 * The locale of everything the tests start, whatever the user's login has: window titles with
 * umlauts are then read alike by the application and by the tools that search the display.
 */
export const testLocale = { LANG: "C.UTF-8", LC_ALL: "C.UTF-8" };

// The applications running, with their processes, and those the test now running has started.
// A test stops what it started in its own cleanup, whether it passed, failed or ran out of time, so
// the next test finds the display free. What a file's hooks start is stopped once its tests are
// done, or killed when the runner ends the file for its time.
const running = new Map();
let startedByTest;
if (process.env.NODE_TEST_CONTEXT) {
  const { after, afterEach, beforeEach } = await import("node:test");
  beforeEach(() => {
    startedByTest = { apps: new Set(), ended: false };
  });
  afterEach(async () => {
    const started = startedByTest;
    startedByTest = undefined;
    started.ended = true;
    await Promise.all([...started.apps].map((app) => app.stop()));
  });
  after(() => Promise.all([...running.keys()].map((app) => app.stop())));
  process.once("SIGTERM", () => {
    for (const child of running.values()) child.kill("SIGKILL");
    process.exit(143);
  });
}

/** The application of this process holding the display's lock, for which another would wait for ever. */
function displayHolder() {
  return [...running.keys()].find((app) => app.display);
}

// Chromium 102 lacks Element.checkVisibility, which Playwright's injected script calls.
const CHECK_VISIBILITY_POLYFILL = `
if (!Element.prototype.checkVisibility) {
  Element.prototype.checkVisibility = function () {
    if (!this.isConnected || this.getClientRects().length === 0) return false;
    return getComputedStyle(this).visibility !== "hidden";
  };
}`;

export function freePort() {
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
    cdp
      .send("Runtime.evaluate", { expression: CHECK_VISIBILITY_POLYFILL, contextId: context.id })
      .catch(() => {});
    const worldName = context.auxData?.type === "isolated" ? context.name : undefined;
    if (worldName && !worlds.has(worldName)) {
      worlds.add(worldName);
      cdp
        .send("Page.addScriptToEvaluateOnNewDocument", {
          source: CHECK_VISIBILITY_POLYFILL,
          worldName,
        })
        .catch(() => {});
    }
  });
  await cdp.send("Page.addScriptToEvaluateOnNewDocument", { source: CHECK_VISIBILITY_POLYFILL });
  await cdp.send("Runtime.enable");
  await page.evaluate(CHECK_VISIBILITY_POLYFILL);
}

/** Connects playwright-core to the page of the application serving DevTools at `endpoint`. */
export async function connectPage(endpoint) {
  const browser = await chromium.connectOverCDP(endpoint, { noDefaults: true });
  const page = await waitFor("the page", async () => browser.contexts()[0]?.pages()[0]);
  await installPolyfill(page);
  await untilBridged(page);
  return { browser, page };
}

/** Waits for the page's script to offer the bridge, which it does not yet while it loads. */
export function untilBridged(page) {
  return page.waitForFunction(() => window.kalmora !== undefined, undefined, { timeout: 60_000 });
}

/**
 * Holds an exclusive flock(1) on `path` until the answered function is called; test processes
 * that share a service (the display, the audio server, the keyring) take turns this way. The
 * lock also ends with this process, as flock's child then reads the end of its input.
 */
export async function holdLock(path) {
  const holder = spawn(
    "flock",
    ["--exclusive", path, "sh", "-c", "echo locked; exec cat >/dev/null"],
    {
      stdio: ["pipe", "pipe", "inherit"],
    },
  );
  await new Promise((resolveLock, reject) => {
    holder.stdout.once("data", resolveLock);
    holder.once("error", reject);
    holder.once("exit", (code) => reject(new Error(`flock on ${path} ended with ${code}`)));
  });
  return async () => {
    const ended = new Promise((r) => holder.once("exit", r));
    holder.stdin.end();
    await ended;
  };
}

function lockFile(name) {
  return join(process.env.TEST_RUNTIME_DIR ?? tmpdir(), `kalmora-e2e-${name}.lock`);
}

/** The locks of the shared services, for holdLock. */
export const locks = {
  // One application at a time on the display: two would share the tray host and the key grab.
  display: lockFile("display"),
  // The same lock as the recording tests': others play sounds into the same sinks.
  audio: process.env.KALMORA_TEST_PULSE_LOCK ?? lockFile("audio"),
  // The keychain item is one per user session: flows that sign in take turns.
  keyring: lockFile("keyring"),
};

/** A folder for the data and run-time folders of one or more starts of the application. */
export function newAppFolder() {
  return mkdtemp(join(tmpdir(), "kalmora-e2e-"));
}

/**
 * Starts the application. On an X display (by default KALMORA_TEST_DISPLAY) it has the tray and
 * the shortcut, and holds the display's lock until stopped; without one it runs on the offscreen
 * platform. `folder` (from newAppFolder) keeps the data across starts; it is then the caller's to
 * remove. `env` adds to or overrides the environment; `binary` is the program to run.
 */
export async function startApp({
  display = process.env.KALMORA_TEST_DISPLAY,
  folder,
  env: extraEnv = {},
  args = [],
  binary = appBinary,
} = {}) {
  const starter = startedByTest;
  const holder = display && displayHolder();
  if (holder) {
    throw new Error(
      `the application ${holder.pid} this file started on ${holder.display} is not stopped yet`,
    );
  }
  const ownsFolder = !folder;
  folder ??= await newAppFolder();
  const runtimeDir = join(folder, "runtime");
  await mkdir(runtimeDir, { mode: 0o700, recursive: true });
  const port = await freePort();
  const env = {
    ...process.env,
    ...testLocale,
    ...extraEnv,
    XDG_DATA_HOME: join(folder, "data"),
    XDG_RUNTIME_DIR: runtimeDir,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  };
  // The web engine refuses to run as root inside its sandbox; only tests ever run as root.
  if (process.getuid?.() === 0 && !args.includes("--no-sandbox"))
    env.QTWEBENGINE_CHROMIUM_FLAGS = "--no-sandbox";
  if (display) {
    env.DISPLAY = display;
    env.QT_QPA_PLATFORM = "xcb";
  } else {
    delete env.DISPLAY;
    env.QT_QPA_PLATFORM = "offscreen";
  }
  const releaseDisplay = display ? await holdLock(locks.display) : async () => {};
  const startedAt = Date.now();
  const child = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  let exited = false;
  const ended = new Promise((resolveEnd) =>
    child.on("exit", (code, signal) => {
      exited = true;
      resolveEnd({ code, signal });
    }),
  );

  const endpoint = `http://127.0.0.1:${port}`;
  await waitFor("the DevTools port", async () => {
    if (exited) throw new Error(`the application ended early:\n${output}`);
    const answer = await fetch(`${endpoint}/json/version`);
    return answer.ok ? true : undefined;
  }).catch(async (error) => {
    child.kill("SIGKILL");
    await releaseDisplay();
    if (ownsFolder) await rm(folder, { recursive: true, force: true });
    throw new Error(`${error.message}\n${output}`);
  });
  const { browser, page } = await connectPage(endpoint);

  const bridged = async (run, args) => {
    await untilBridged(page);
    return page.evaluate(run, args);
  };

  let stopped;
  const app = {
    page,
    /** Calls a command through the page's bridge; a refusal rejects. */
    invoke: (name, args) =>
      bridged(([command, values]) => window.kalmora.invoke(command, values), [name, args]),
    /** The error a command rejects with, as the page receives it ("resolved" if none). */
    refusal: (name, args) =>
      bridged(
        ([command, values]) =>
          window.kalmora.invoke(command, values).then(
            () => "resolved",
            (error) => error,
          ),
        [name, args],
      ),
    pid: child.pid,
    /** The X display it runs on, if any; it holds the display's lock until stopped. */
    display,
    /** Resolves with the exit code and signal once the application has ended. */
    ended,
    /** The environment it was started with (a second start on the same data folder uses it). */
    env,
    /** The DevTools address, which a restarted application serves again. */
    devtools: endpoint,
    exited: () => exited,
    startedAt,
    dataDir: join(folder, "data", "com.kalmora.desktop"),
    output: () => output,
    /** Ends the application and releases what it held; a second call waits for the first. */
    stop() {
      stopped ??= (async () => {
        await browser.close().catch(() => {});
        if (!exited) {
          child.kill("SIGTERM");
          await ended;
        }
        await releaseDisplay();
        if (ownsFolder) await rm(folder, { recursive: true, force: true });
        running.delete(app);
      })();
      return stopped;
    },
  };
  running.set(app, child);
  // A test that ran out of time while its application started has been cleaned up already.
  if (starter?.ended) {
    await app.stop();
    throw new Error("the test ended while its application started");
  }
  starter?.apps.add(app);
  return app;
}

/** Milliseconds from the process start to a performance entry of the page, once it exists. */
export function entryAfterLaunch(app, name) {
  return app.page
    .evaluate((entry) => {
      const found = performance.getEntriesByName(entry)[0];
      return found ? performance.timeOrigin + found.startTime : undefined;
    }, name)
    .then((at) => (at === undefined ? undefined : at - app.startedAt));
}

/** Runs the application's binary to its end with `args` and `env`; its exit code and output. */
export function runToEnd(args, env) {
  return new Promise((resolveRun, reject) => {
    const child = spawn(appBinary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    child.stderr.on("data", (chunk) => (output += chunk));
    child.once("error", reject);
    child.once("exit", (code) => resolveRun({ code, output }));
  });
}

/**
 * Replaces the system's opener of web addresses, for applications started with the answered
 * `env`, by one that notes each address in a file of `folder`; `opened()` reads them.
 */
export async function notingOpener(folder) {
  const opener = join(folder, "xdg-open");
  const noted = join(folder, "opened.txt");
  await writeFile(opener, '#!/bin/sh\nprintf \'%s\\n\' "$1" >>"$KALMORA_E2E_OPENED"\n');
  await chmod(opener, 0o755);
  return {
    env: { PATH: `${folder}:${process.env.PATH}`, KALMORA_E2E_OPENED: noted },
    /** The addresses opened so far, in order. */
    opened: async () => (await readFile(noted, "utf8").catch(() => "")).split("\n").filter(Boolean),
  };
}
