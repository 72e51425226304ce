// What the whole application costs while it records and while it waits, run by hand:
//   KALMORA_BIN=build/release/kalmora node bench/app_cost.mjs
// with the test services of scripts/services in the environment (PulseAudio, the keyring, Xvfb
// with its tray host), the packages of tests/e2e (npm ci there) and the reference window built
// (`minimal_web_page` of bench/, configured with -DKALMORA_BUILD_BENCH=ON; REFERENCE_BIN names
// it, by default beside KALMORA_BIN in bench/). The application signs in to the fake service of
// tests/, so its build is configured with -DKALMORA_UPDATE_TEST_OVERRIDE=ON and builds the
// `fake_core_service` target too. Each phase lasts PHASE_SECONDS (default 60).
//
// With a speech-like sound playing into the test microphone throughout (so that the level bars
// move), in this order: the audio server alone; the application recording with its live view
// shown; the same recording with the window closed to the tray (the page hidden); two `parec` at
// 200 ms on the same sources; the server alone again. Every process's CPU and the server's
// increase over the mean of its two lone phases. Then the application idle with 50 rows in its
// list (its 4 s reload running) beside a window of the web engine showing a static page of 50
// rows, each measured after 10 s of rest: CPU and memory (PSS and private) of all their
// processes. No DevTools client is connected while a phase is measured: one doubles what the
// page costs at rest, and neither a user's application nor the reference has one. The figures
// are ratios of neighbouring phases of one run, so a machine loaded by
// others weighs on both sides; the load average is printed with them. Without a GPU both draw
// their window with Qt Quick's software backend, as the application chooses there;
// QT_QUICK_BACKEND=rhi in the environment measures both drawn through (software) OpenGL instead.
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import {
  connectPage,
  holdLock,
  locks,
  newAppFolder,
  startApp,
  waitFor,
} from "../tests/e2e/app.mjs";
import { closeMainWindow, display } from "../tests/e2e/desktop.mjs";
import { noRecording, recordingWithAudio } from "../tests/e2e/recordings.mjs";
import { startFakeService } from "../tests/e2e/service.mjs";
import {
  descendants,
  entryAfterLaunch,
  idleCpuPercent,
  listFolder,
  privateKiB,
  proportionalMiB,
  pssKiB,
  startProcess,
  startReference,
  ticks,
} from "./launch_support.mjs";

const PHASE_SECONDS = Number(process.env.PHASE_SECONDS ?? 60);
const ROWS = 50;
if (!display) throw new Error("needs KALMORA_TEST_DISPLAY (scripts/services/40-display.sh)");

const hz = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nameOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
};

// The audio server's process: it writes its identifier beside its socket.
const serverSocket = process.env.PULSE_SERVER.replace(/^unix:/, "");
const serverPid = Number(readFileSync(join(dirname(serverSocket), "pulse", "pid"), "utf8"));

/** CPU of each of the processes `pids()` names (asked again at the end) and of the server over `seconds`, in per cent of one core. */
async function measure(pids, seconds) {
  const before = new Map([...pids(), serverPid].map((pid) => [pid, ticks(pid)]));
  const began = performance.now();
  await sleep(seconds * 1000);
  const wall = (performance.now() - began) / 1000;
  const share = (pid) => ((ticks(pid) - (before.get(pid) ?? 0)) / hz / wall) * 100;
  const processes = pids().map((pid) => ({ pid, name: nameOf(pid), percent: share(pid) }));
  return {
    processes,
    ours: processes.reduce((sum, p) => sum + p.percent, 0),
    server: share(serverPid),
  };
}

// Each process's PSS and written private memory in MiB, and the sum of the private memory.
const memoryOf = (root) => {
  const pids = descendants(root);
  const mib = (kib) => (kib / 1024).toFixed(1);
  return {
    each: pids
      .map((pid) => `${nameOf(pid)} ${mib(pssKiB(pid))}/${mib(privateKiB(pid))}`)
      .join(", "),
    private: pids.map(privateKiB).reduce((a, b) => a + b, 0) / 1024,
  };
};

/** Runs `measureIt` with the page's DevTools client away; answers its figures and the page again. */
async function unobserved(app, page, measureIt) {
  await page.context().browser().close();
  const figures = await measureIt();
  return { figures, page: (await connectPage(app.devtools)).page };
}

const invoke = (page, name) => page.evaluate((command) => window.kalmora.invoke(command), name);

const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const f = (value) => value.toFixed(2);
const each = (processes) => processes.map((p) => `${p.name} ${p.pid} ${f(p.percent)}`).join(", ");

// A voice-like sound for the microphone: a 200 Hz tone with a few harmonics, swelling four times a
// second with pauses between phrases, 48 kHz mono, long enough for every phase.
function speechLikeWav(path, seconds) {
  const rate = 48000;
  const samples = Math.ceil(seconds * rate);
  const data = Buffer.alloc(44 + samples * 2);
  data.write("RIFF", 0);
  data.writeUInt32LE(36 + samples * 2, 4);
  data.write("WAVEfmt ", 8);
  data.writeUInt32LE(16, 16);
  data.writeUInt16LE(1, 20);
  data.writeUInt16LE(1, 22);
  data.writeUInt32LE(rate, 24);
  data.writeUInt32LE(rate * 2, 28);
  data.writeUInt16LE(2, 32);
  data.writeUInt16LE(16, 34);
  data.write("data", 36);
  data.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) {
    const t = i / rate;
    const syllable = Math.max(0, Math.sin(2 * Math.PI * 4 * t));
    const phrase = t % 5 < 3.5 ? 1 : 0;
    const voice =
      Math.sin(2 * Math.PI * 200 * t) +
      0.5 * Math.sin(2 * Math.PI * 400 * t) +
      0.25 * Math.sin(2 * Math.PI * 800 * t);
    data.writeInt16LE(Math.round(8000 * syllable * phrase * voice), 44 + i * 2);
  }
  writeFileSync(path, data);
}

const service = await startFakeService();
const folder = await listFolder(service, ROWS);
const work = await newAppFolder();

// ---- recording ----
let app = await startApp({ folder, env: service.env });
await app.invoke("settings_update", { updates: { autoStopOnSilence: false } });
const releaseAudio = await holdLock(locks.audio);
const sound = join(work, "speech-like.wav");
speechLikeWav(sound, 5 * (PHASE_SECONDS + 20));
const player = startProcess("paplay", ["-d", process.env.KALMORA_TEST_MIC_SINK, sound]);
await sleep(2000);

const serverAlone = [await measure(() => [], PHASE_SECONDS)];
let { page } = app;
await page.reload();
await page.getByRole("button", { name: "Aufnahme starten" }).click();
await page.getByRole("textbox", { name: "Titel" }).waitFor();
await recordingWithAudio(app);
const appProcesses = () => descendants(app.pid);
const settledPhase = async () => {
  await sleep(5000);
  return measure(appProcesses, PHASE_SECONDS);
};
let shown;
({ figures: shown, page } = await unobserved(app, page, settledPhase));
closeMainWindow();
await waitFor("the page to be hidden", async () =>
  (await page.evaluate(() => document.visibilityState)) === "hidden" ? true : undefined,
);
let hidden;
({ figures: hidden, page } = await unobserved(app, page, settledPhase));
await invoke(page, "recording_stop");
await noRecording({ invoke: (name) => invoke(page, name) });
await page.context().browser().close();

const readers = ["@DEFAULT_SOURCE@", "@DEFAULT_MONITOR@"].map((source) =>
  startProcess("parec", [
    "-d",
    source,
    "--rate=16000",
    "--channels=1",
    "--format=s16le",
    "--latency-msec=200",
    join(work, `${source.slice(1, 8)}.raw`),
  ]),
);
await sleep(2000);
const parec = await measure(() => readers.map((reader) => reader.pid), PHASE_SECONDS);
await Promise.all(readers.map((reader) => reader.stop()));
await sleep(2000);
serverAlone.push(await measure(() => [], PHASE_SECONDS));
await player.stop();
releaseAudio();

const lone = (serverAlone[0].server + serverAlone[1].server) / 2;
const total = (phase) => phase.ours + phase.server - lone;
console.log(`load average before the idle part: ${loadAverage()}; phases of ${PHASE_SECONDS} s`);
console.log(
  `the audio server alone, a sound playing: ${f(serverAlone[0].server)} % and ${f(serverAlone[1].server)} % of a core`,
);
for (const [what, phase] of [
  ["recording, live view shown", shown],
  ["recording, window hidden", hidden],
  ["two parec at 200 ms", parec],
]) {
  console.log(
    `${what}: ${f(total(phase))} % of a core in total (${each(phase.processes)}; the server's increase ${f(phase.server - lone)})`,
  );
}
console.log(
  `ratio to two parec at 200 ms: live view shown ${f(total(shown) / total(parec))}x, window hidden ${f(total(hidden) / total(parec))}x`,
);
await app.stop();

// ---- idle ----
app = await startApp({ folder, env: service.env });
await waitFor("the rows", () => entryAfterLaunch(app, "kalmora:first-rows-painted"));
await app.page.context().browser().close();
const idleApp = await idleCpuPercent(app.pid, PHASE_SECONDS);
const memoryApp = proportionalMiB(app.pid);
const memoryAppEach = memoryOf(app.pid);
await app.stop();

const reference = await startReference(work);
const idleReference = await idleCpuPercent(reference.pid, PHASE_SECONDS);
const memoryReference = proportionalMiB(reference.pid);
const memoryReferenceEach = memoryOf(reference.pid);
await reference.stop();

console.log(
  `idle, ${ROWS} rows shown: ${f(idleApp)} % of a core against the minimal page's ${f(idleReference)} % (${f(idleApp / idleReference)}x); ` +
    `PSS ${memoryApp.mib.toFixed(1)} MiB in ${memoryApp.processes} processes against ${memoryReference.mib.toFixed(1)} MiB in ${memoryReference.processes} ` +
    `(${(memoryApp.mib / memoryReference.mib).toFixed(2)}x); load average ${loadAverage()}`,
);
console.log(
  `written private memory (PSS depends on the other processes on the machine that map the same libraries): ` +
    `${memoryAppEach.private.toFixed(1)} MiB against ${memoryReferenceEach.private.toFixed(1)} MiB (${(memoryAppEach.private / memoryReferenceEach.private).toFixed(2)}x)`,
);
console.log(
  `PSS/private in MiB of each process: ours ${memoryAppEach.each}; the minimal page's ${memoryReferenceEach.each}`,
);
await service.stop();
execFileSync("rm", ["-rf", folder, work]);
process.exit(0);
