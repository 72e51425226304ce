// Start-up and idle figures of the real application, run by hand:
//   KALMORA_BIN=build/release/kalmora [KALMORA_TEST_DISPLAY=:90] [RECORDINGS=10000] node bench/shell_launch.mjs
// Needs the packages of tests/e2e (npm ci there). Prints the medians of ten launches from the
// process start to the first paint and to the page's first answered command, then the idle CPU
// over 60 s and the memory of all the application's processes together (PSS). With RECORDINGS,
// every launch finds that many recordings (rows and WAV files) in its data folder.
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { newAppFolder, startApp, waitFor } from "../tests/e2e/app.mjs";
import { entryAfterLaunch, idleCpuPercent, median, proportionalMiB } from "./launch_support.mjs";

const launches = Number(process.env.LAUNCHES ?? 10);

// Rows in states that start-up keeps, so every launch sees the same data; one WAV file each.
const SEED = `
import os, sqlite3, sys
data_dir, count = sys.argv[1], int(sys.argv[2])
db = sqlite3.connect(os.path.join(data_dir, "kalmora.db"))
states = ["completed", "recorded", "awaiting_consent", "failed"]
for i in range(count):
    rid = "0190c3a2-0000-7000-8000-%012d" % i
    wav = os.path.join(data_dir, "recordings", rid + ".wav")
    with open(wav, "wb") as f:
        f.write(bytes(2048))
    state = states[i % 4]
    db.execute(
        "INSERT INTO recordings (id, remote_id, title, started_at, local_path, state, error_message, metadata_json) "
        "VALUES (?, ?, ?, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', ?), ?, ?, ?, ?)",
        (rid, "remote-%d" % i if state == "completed" else None, "Besprechung %d" % i, "-%d hours" % (i % 2000),
         wav, state, "HTTP 500: boom" if state == "failed" else None, '{"attendees":["A","B"],"mandant":"M"}'))
db.commit()
`;

const recordings = Number(process.env.RECORDINGS ?? 0);
let folder;
if (recordings > 0) {
  folder = await newAppFolder();
  const first = await startApp({ folder });
  await first.page.locator("main.shell[data-ready]").waitFor({ timeout: 60_000 });
  await first.invoke("settings_get_all"); // answered once start-up has made the database
  await first.stop();
  execFileSync("python3", [
    "-c",
    SEED,
    join(folder, "data", "com.kalmora.desktop"),
    String(recordings),
  ]);
}

const paint = [];
const answered = [];
let last;
for (let i = 0; i < launches; i++) {
  const app = await startApp({ folder });
  const { page } = app;
  await page.locator("main.shell[data-ready]").waitFor({ timeout: 60_000 });
  const figures = await waitFor("the paint entries", async () => {
    const [fcp, command] = await Promise.all([
      entryAfterLaunch(app, "first-contentful-paint"),
      entryAfterLaunch(app, "kalmora:first-command"),
    ]);
    return fcp !== undefined && command !== undefined ? { paint: fcp, command } : undefined;
  });
  paint.push(figures.paint);
  answered.push(figures.command);
  if (i < launches - 1) await app.stop();
  else last = app;
}
console.log(`${recordings} recordings in the data folder`);
console.log(
  `launch to first paint: median ${median(paint).toFixed(0)} ms (${paint.map((v) => v.toFixed(0)).join(", ")})`,
);
console.log(`launch to first answered command: median ${median(answered).toFixed(0)} ms`);

console.log(`idle CPU over 60 s: ${(await idleCpuPercent(last.pid, 60)).toFixed(2)} % of one core`);
const { mib, processes } = proportionalMiB(last.pid);
console.log(`PSS of ${processes} processes together: ${mib.toFixed(0)} MiB`);
await last.stop();
if (folder) rmSync(folder, { recursive: true, force: true });
