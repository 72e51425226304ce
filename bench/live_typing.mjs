// Typing into the notes of a running recording beside typing into a bare textarea, run by hand:
//   KALMORA_BIN=build/release/kalmora KALMORA_TEST_DISPLAY=:90 node bench/live_typing.mjs
// with the test services of scripts/test.sh in the environment (audio server, keyring), the
// packages of tests/e2e (npm ci there) and the reference window built (`minimal_web_page` of
// bench/, see app_cost.mjs). Signs in at the fake core service, starts a recording from the list
// and types KEYS characters (default 300) into the notes, one every 60 ms, while the 500 ms poll
// with its level bars runs; then the same keys into a textarea that is all of the reference
// window's page. For each key the page notes the time from the key event to the frame after its
// handlers (a task posted from requestAnimationFrame runs once that frame has been handed to the
// compositor) in its performance timeline; the script reads the measures over the DevTools
// connection and prints their median, 95th percentile and maximum, the same for the time up to
// the end of the field's handler (the page's own work), the same for the browser's own event
// timing of the keys, which runs to the frame's presentation, and the ratios of ours to the
// textarea's.
import { readFileSync } from "node:fs";
import { rm } from "node:fs/promises";
import { freePort, newAppFolder, startApp, waitFor } from "../tests/e2e/app.mjs";
import { chromium } from "../tests/e2e/node_modules/playwright-core/index.mjs";
import { signInThroughBridge } from "../tests/e2e/page.mjs";
import { noRecording, recordingWithAudio } from "../tests/e2e/recordings.mjs";
import { startFakeService } from "../tests/e2e/service.mjs";
import { startReference } from "./launch_support.mjs";

const keys = Number(process.env.KEYS ?? 300);

/** Types the keys into the focused field of `page`; the measures of each key, in milliseconds. */
async function typeAndTime(page) {
  await page.evaluate(() => {
    window.__keyEvents = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries())
        if (entry.name === "keydown") window.__keyEvents.push(entry.duration);
    }).observe({ type: "event", durationThreshold: 16, buffered: false });
    let keyAt = 0;
    document.addEventListener(
      "keydown",
      (event) => {
        const start = (keyAt = event.timeStamp);
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () =>
            performance.measure("kalmora:key-to-frame", { start, end: performance.now() });
          channel.port2.postMessage(null);
        });
      },
      true,
    );
    // The page's own work per key: up to the end of the notes field's handler, which runs first.
    document.addEventListener("input", () =>
      performance.measure("kalmora:key-to-handled", { start: keyAt, end: performance.now() }),
    );
  });
  // Characters of the keyboard layout only: others arrive as text without a key event.
  const text = "Termine abstimmen, Budget 2027 planen und Protokoll verschicken. ";
  for (let i = 0; i < keys; i++) {
    await page.keyboard.type(text[i % text.length]);
    await new Promise((r) => setTimeout(r, 60));
  }
  return waitFor("the measures", async () => {
    const found = await page.evaluate(() => ({
      measures: performance.getEntriesByName("kalmora:key-to-frame").map((entry) => entry.duration),
      handled: performance
        .getEntriesByName("kalmora:key-to-handled")
        .map((entry) => entry.duration),
      timed: window.__keyEvents,
    }));
    return found.measures.length >= keys ? found : undefined;
  });
}

const quantile = (values, q) =>
  [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))];
// `floor`: values below it are not known, only that they are below it.
function report(what, values, floor = 0) {
  const at = (q) => {
    const value = quantile(values, q);
    return value < floor ? `under ${floor}` : value.toFixed(1);
  };
  console.log(
    `${what} over ${values.length} keys: median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${at(1)} ms`,
  );
}
function reportAll(where, figures) {
  report(`${where}: key to frame`, figures.measures);
  report(`${where}: key to handled`, figures.handled);
  // The browser's own event timing runs to the frame's presentation, in steps of 8 ms, and
  // reports only keys of 16 ms or more.
  const timed = [
    ...figures.timed,
    ...Array(Math.max(0, figures.measures.length - figures.timed.length)).fill(0),
  ];
  report(
    `${where}: browser event timing (${figures.timed.length} keys at 16 ms or more)`,
    timed,
    16,
  );
}

const service = await startFakeService();
const app = await startApp({ env: service.env });
let ours;
try {
  await signInThroughBridge(app, service);
  await app.invoke("settings_update", { updates: { autoStopOnSilence: false } });
  const { page } = app;
  await page.reload();
  await page.getByRole("button", { name: "Aufnahme starten" }).click();
  await recordingWithAudio(app);
  await page.getByRole("textbox", { name: "Notizen" }).click();
  ours = await typeAndTime(page);
  await page.getByRole("button", { name: "Aufnahme beenden" }).click();
  await noRecording(app);
} finally {
  await app.invoke("auth_logout").catch(() => {});
  await app.stop();
  await service.stop();
}

const folder = await newAppFolder();
const port = await freePort();
const reference = await startReference(folder, {
  QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
});
let bare;
try {
  const browser = await waitFor("the reference's DevTools", () =>
    chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true }),
  );
  const page = await waitFor("the reference's page", async () => browser.contexts()[0]?.pages()[0]);
  await page.evaluate(() => {
    document.body.innerHTML = '<textarea aria-label="Notizen" rows="8" cols="60"></textarea>';
    document.querySelector("textarea").focus();
  });
  bare = await typeAndTime(page);
  await browser.close();
} finally {
  await reference.stop();
  await rm(folder, { recursive: true, force: true });
}

reportAll("the live view's notes", ours);
reportAll("a bare textarea", bare);
const ratio = (q) => (quantile(ours.measures, q) / quantile(bare.measures, q)).toFixed(2);
console.log(
  `key to frame, ours against the bare textarea: median ${ratio(0.5)}x, p95 ${ratio(0.95)}x ` +
    `load average ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`,
);
process.exit(0);
