// Start-up and idle figures of the real application, run by hand:
//   KALMORA_BIN=build/release/kalmora [KALMORA_TEST_DISPLAY=:90] node bench/shell_launch.mjs
// Needs the packages of tests/e2e (npm ci there). Prints the medians of ten launches from the
// process start to the first paint and to the page's first answered command, then the idle CPU
// over 60 s and the resident memory of all the application's processes.
import { startApp, waitFor } from "../tests/e2e/app.mjs";
import { entryAfterLaunch, idleCpuPercent, median, residentMiB } from "./launch_support.mjs";

const launches = Number(process.env.LAUNCHES ?? 10);

const paint = [];
const answered = [];
let last;
for (let i = 0; i < launches; i++) {
  const app = await startApp();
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
console.log(`launch to first paint: median ${median(paint).toFixed(0)} ms (${paint.map((v) => v.toFixed(0)).join(", ")})`);
console.log(`launch to first answered command: median ${median(answered).toFixed(0)} ms`);

console.log(`idle CPU over 60 s: ${(await idleCpuPercent(last.pid, 60)).toFixed(2)} % of one core`);
const { mib, processes } = residentMiB(last.pid);
console.log(`total RSS of ${processes} processes: ${mib.toFixed(0)} MiB`);
await last.stop();
