// What the launch benchmarks share: medians, a data folder with a full list, and the CPU time
// and memory of the application with all its web engine processes.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { appBinary, holdLock, locks, newAppFolder, startApp } from "../tests/e2e/app.mjs";
import { display } from "../tests/e2e/desktop.mjs";
import { insertRecordings, signInThroughBridge, storeServiceAddress } from "../tests/e2e/page.mjs";

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/**
 * A data folder (from newAppFolder) signed in at the fake core `service`, whose list shows `rows`
 * recordings: the service's own and the rest from the database. With `silentService` (from
 * startSilentService) as the service address instead, all of them come from the database.
 */
export async function listFolder(service, rows, silentService) {
  const folder = await newAppFolder();
  const first = await startApp({ folder, env: service.env });
  await signInThroughBridge(first, service);
  await first.stop();
  insertRecordings(
    first.dataDir,
    Array.from({ length: silentService ? rows : rows - 1 }, (_, i) => ({
      id: `bench-${i}`,
      title: `Besprechung ${i + 1}`,
      state: "awaiting_consent",
      startedAt: new Date(Date.UTC(2026, 10, 1 + (i % 28), 9, i)).toISOString(),
      localPath: join(first.dataDir, "recordings", `bench-${i}.wav`),
      metadata: { mandant: `Mandant ${i % 7}` },
    })),
  );
  if (silentService) storeServiceAddress(first.dataDir, silentService.baseUrl);
  return folder;
}

// The process and every descendant (the web engine's processes).
export function descendants(root) {
  const table = execFileSync("ps", ["-e", "-o", "pid=,ppid="], { encoding: "utf8" })
    .trim()
    .split("\n")
    .map((line) => line.trim().split(/\s+/).map(Number));
  const found = [root];
  for (let i = 0; i < found.length; i++) {
    for (const [pid, ppid] of table) if (ppid === found[i]) found.push(pid);
  }
  return found;
}

/** The CPU time a process has used, in clock ticks; 0 once it has ended. */
export const ticks = (pid) => {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return Number(fields[11]) + Number(fields[12]); // utime + stime
  } catch {
    return 0;
  }
};
// Proportional: a page shared by n of the processes counts 1/n in each, so the sum is the memory
// they hold together (summing resident sizes would count the shared libraries once per process).
export const pssKiB = (pid) =>
  Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);
// What the process alone has written (its heaps, stacks and relocations): unlike PSS, and unlike
// its clean private pages (the library pages no other process on the machine maps right now), it
// does not depend on what else runs.
export const privateKiB = (pid) =>
  Number(/^Private_Dirty:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);

// Start-up's own tail (fonts, the first reload, the update check) is not idling.
const SETTLE_MS = 10_000;

/** The CPU the application's processes use over `seconds` once start-up has settled, in per cent of one core. */
export async function idleCpuPercent(pid, seconds) {
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  const before = descendants(pid)
    .map(ticks)
    .reduce((a, b) => a + b, 0);
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const after = descendants(pid)
    .map(ticks)
    .reduce((a, b) => a + b, 0);
  const hz = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));
  return ((after - before) / hz / seconds) * 100;
}

/** The memory of the application's processes together (PSS), in MiB, and how many there are. */
export function proportionalMiB(pid) {
  const pids = descendants(pid);
  return { mib: pids.map(pssKiB).reduce((a, b) => a + b, 0) / 1024, processes: pids.length };
}

export { entryAfterLaunch } from "../tests/e2e/app.mjs";

/** Starts `command` with its output discarded; `stop()` ends it and waits for its end. */
export function startProcess(command, args, env = process.env) {
  const child = spawn(command, args, { env, stdio: "ignore" });
  const ended = new Promise((r) => child.once("exit", r));
  return {
    pid: child.pid,
    async stop() {
      child.kill("SIGTERM");
      await ended;
    },
  };
}

const referenceBinary =
  process.env.REFERENCE_BIN ?? join(dirname(appBinary), "bench", "minimal_web_page");

/**
 * Starts the reference window (bench/minimal_web_page, or REFERENCE_BIN) on the test display with
 * the switches the application gives itself on this machine; `folder` holds its run-time folder
 * and `env` adds to its environment. It holds the display's lock until stopped.
 */
export async function startReference(folder, env = {}) {
  const releaseDisplay = await holdLock(locks.display);
  const engineFlags = [process.getuid?.() === 0 && "--no-sandbox"];
  const referenceEnv = {
    ...process.env,
    ...env,
    DISPLAY: display,
    QT_QPA_PLATFORM: "xcb",
    XDG_RUNTIME_DIR: join(folder, "runtime"),
  };
  mkdirSync(referenceEnv.XDG_RUNTIME_DIR, { mode: 0o700, recursive: true });
  const renderNode =
    existsSync("/dev/dri") && readdirSync("/dev/dri").some((name) => name.startsWith("renderD"));
  if (!renderNode) {
    engineFlags.push("--disable-gpu");
    referenceEnv.QT_QUICK_BACKEND ??= "software";
  }
  referenceEnv.QTWEBENGINE_CHROMIUM_FLAGS = engineFlags.filter(Boolean).join(" ");
  const reference = startProcess(referenceBinary, [], referenceEnv);
  return {
    pid: reference.pid,
    async stop() {
      await reference.stop();
      await releaseDisplay();
    },
  };
}
