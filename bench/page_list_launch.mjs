// The recordings list at start-up and at rest, run by hand:
//   KALMORA_BIN=build/release/kalmora KALMORA_TEST_DISPLAY=:90 node bench/page_list_launch.mjs
// Needs the packages of tests/e2e and a D-Bus session with a Secret Service (as scripts/test.sh
// starts them). Signs in against the fake core service, puts 50 recordings into the database and
// prints the median of ten launches from the process start to the rows' paint, next to the first
// paint of the same launches; then the idle CPU over 60 s with the list shown
// (its 4 s reload running) and the size of the page's script and style sheet. With BLACK_HOLE=1
// the service address is then a port that accepts and never answers: all 50 rows are local.
import { readdir, rm, stat } from "node:fs/promises";
import { dirname, join } from "node:path";
import { appBinary, startApp, waitFor } from "../tests/e2e/app.mjs";
import { startFakeService, startSilentService } from "../tests/e2e/service.mjs";
import { entryAfterLaunch, idleCpuPercent, listFolder, median } from "./launch_support.mjs";

const launches = Number(process.env.LAUNCHES ?? 10);
const ROWS = 50;

const service = await startFakeService();
const blackHole = process.env.BLACK_HOLE === "1" ? await startSilentService() : null;
const folder = await listFolder(service, ROWS, blackHole);

const rows = [];
const paint = [];
let last;
for (let i = 0; i < launches; i++) {
  const app = await startApp({ folder, env: service.env });
  const figures = await waitFor("the rows", async () => {
    const [drawn, fcp] = await Promise.all([
      entryAfterLaunch(app, "kalmora:first-rows-painted"),
      entryAfterLaunch(app, "first-contentful-paint"),
    ]);
    return drawn !== undefined && fcp !== undefined ? { drawn, fcp } : undefined;
  });
  const shown = await app.page.getByRole("list", { name: "Aufnahmen" }).locator("li").count();
  if (shown !== ROWS) throw new Error(`${shown} rows instead of ${ROWS}`);
  rows.push(figures.drawn);
  paint.push(figures.fcp);
  if (i < launches - 1) await app.stop();
  else last = app;
}
const list = (values) => values.map((v) => v.toFixed(0)).join(", ");
const which = blackHole ? "local rows (service silent)" : "rows";
console.log(
  `launch to ${ROWS} ${which} painted: median ${median(rows).toFixed(0)} ms (${list(rows)})`,
);
console.log(
  `launch to first paint (boot splash): median ${median(paint).toFixed(0)} ms (${list(paint)})`,
);
console.log(
  `idle CPU over 60 s with the list shown: ${(await idleCpuPercent(last.pid, 60)).toFixed(2)} % of one core`,
);
// The session ends at a service that answers.
blackHole?.answerFrom(service);
await last.invoke("auth_logout");
await last.stop();
await blackHole?.stop();
await service.stop();
await rm(folder, { recursive: true, force: true });

// The page as the executable embeds it (its build folder beside the binary): scripts and style
// sheet, without the fonts.
const dist = join(dirname(appBinary), "src/shell/page");
const files = (await readdir(dist)).filter((name) => /\.(js|css)$/.test(name));
const sizes = await Promise.all(files.map(async (name) => (await stat(join(dist, name))).size));
const total = sizes.reduce((a, b) => a + b, 0);
console.log(`page bundle (${files.join(", ")}): ${(total / 1024).toFixed(1)} KiB minified`);
