// Where the page's main thread spends the time from loading the page to the list's rows painted,
// run by hand:
//   KALMORA_BIN=build/release/kalmora KALMORA_TEST_DISPLAY=:90 node bench/page_list_trace.mjs
// Same set-up as page_list_launch.mjs (50 rows). Tracing switched on at launch stops the page
// (web engine of Qt 6.4), so this traces reloads of a running application: each is a new
// document, but scripts compile from the engine's cache and the core has started, so the figures
// are a lower bound for a launch. Prints, per reload and as medians, the milliseconds from the
// page's start to its first paint and to its rows painted, and the main thread's busy time up to
// the rows by kind. TRACE_FILE=path also writes the last trace, for chrome://tracing or Perfetto.
import { rm, writeFile } from "node:fs/promises";
import { startApp } from "../tests/e2e/app.mjs";
import { startFakeService } from "../tests/e2e/service.mjs";
import { listFolder, median } from "./launch_support.mjs";

const reloads = Number(process.env.RELOADS ?? 10);
const ROWS = 50;
const CATEGORIES = [
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "blink.user_timing",
  "toplevel",
  "v8",
  "v8.execute",
  "blink",
  "loading",
  "fonts",
];

// Trace events counted as the kind named, each counted once (not again inside another counted).
const KINDS = new Map([
  ["WebSandboxSupportLinux::GetWebFontRenderStyleForStrike", "font lookups"],
  ["UpdateLayoutTree", "style"],
  ["Layout", "layout"],
  ["PrePaint", "paint"],
  ["Paint", "paint"],
  ["CompositeLayers", "paint"],
  ["MinorGC", "garbage collection"],
  ["MajorGC", "garbage collection"],
  ["ParseHTML", "parse"],
  ["ParseAuthorStyleSheet", "parse"],
  ["v8.compileModule", "script"],
  ["v8.evaluateModule", "script"],
  ["EvaluateScript", "script"],
  ["FunctionCall", "script"],
  ["RunMicrotasks", "script"],
  ["TimerFire", "script"],
  ["FireAnimationFrame", "script"],
]);

/** Milliseconds from navigation to first paint and to the rows, and busy time by kind. */
function breakdown(events) {
  const names = new Map();
  for (const e of events)
    if (e.ph === "M" && e.name === "thread_name") names.set(`${e.pid}:${e.tid}`, e.args.name);
  const at = (name) => events.filter((e) => e.name === name).map((e) => e.ts);
  const start = Math.max(...at("navigationStart"));
  const painted = at("kalmora:first-rows-painted").find((ts) => ts > start);
  const firstPaint = at("firstContentfulPaint").find((ts) => ts > start);
  const main = events
    .filter((e) => e.ph === "X" && names.get(`${e.pid}:${e.tid}`) === "CrRendererMain")
    .filter((e) => e.ts >= start && e.ts + e.dur <= painted)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const busy = new Map([["all tasks", 0]]);
  // The end and kind of the counted event being inside.
  let counted = -1;
  let outer = "";
  let task = -1;
  for (const e of main) {
    if (e.name === "ThreadControllerImpl::RunTask" && e.ts >= task) {
      task = e.ts + e.dur;
      busy.set("all tasks", busy.get("all tasks") + e.dur);
    }
    const kind = KINDS.get(e.name);
    // Font lookups happen inside style and layout: counted on their own and taken out of those.
    if (kind === "font lookups") {
      if (e.ts < counted) busy.set(outer, busy.get(outer) - e.dur);
    } else if (!kind || e.ts < counted) continue;
    else [counted, outer] = [e.ts + e.dur, kind];
    busy.set(kind, (busy.get(kind) ?? 0) + e.dur);
  }
  const ms = (us) => us / 1000;
  return {
    "first paint": ms(firstPaint - start),
    "rows painted": ms(painted - start),
    ...Object.fromEntries([...busy].map(([kind, us]) => [kind, ms(us)])),
  };
}

const service = await startFakeService();
const folder = await listFolder(service, ROWS);
const app = await startApp({ folder, env: service.env });
const list = app.page.getByRole("list", { name: "Aufnahmen" }).locator("li");
await list.nth(ROWS - 1).waitFor();
const browser = await app.page.context().browser().newBrowserCDPSession();

const figures = [];
let last;
for (let i = 0; i < reloads; i++) {
  const events = [];
  const collect = ({ value }) => events.push(...value);
  browser.on("Tracing.dataCollected", collect);
  const complete = new Promise((resolve) => browser.once("Tracing.tracingComplete", resolve));
  await browser.send("Tracing.start", {
    traceConfig: { includedCategories: CATEGORIES },
    transferMode: "ReportEvents",
  });
  await app.page.reload({ waitUntil: "commit" });
  await app.page.waitForFunction(
    () => performance.getEntriesByName("kalmora:first-rows-painted").length > 0,
  );
  await browser.send("Tracing.end");
  await complete;
  browser.off("Tracing.dataCollected", collect);
  const shown = await list.count();
  if (shown !== ROWS) throw new Error(`${shown} rows instead of ${ROWS}`);
  figures.push(breakdown(events));
  last = events;
}
await app.stop();
await service.stop();
await rm(folder, { recursive: true, force: true });
if (process.env.TRACE_FILE)
  await writeFile(process.env.TRACE_FILE, JSON.stringify({ traceEvents: last }));

const kinds = [...new Set(figures.flatMap((f) => Object.keys(f)))];
console.log(`from the page's start, ms, ${reloads} reloads (median, then each):`);
for (const kind of kinds) {
  const values = figures.map((f) => f[kind] ?? 0);
  console.log(
    `${kind.padEnd(20)} ${median(values).toFixed(1).padStart(6)}   ${values.map((v) => v.toFixed(1)).join(", ")}`,
  );
}
