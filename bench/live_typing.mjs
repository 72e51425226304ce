// Typing into the notes of a running recording, run by hand:
//   KALMORA_BIN=build/release/kalmora KALMORA_TEST_DISPLAY=:90 node bench/live_typing.mjs
// with the test services of scripts/test.sh in the environment (audio server, keyring) and the
// packages of tests/e2e (npm ci there). Signs in at the fake core service, starts a recording
// from the list and types KEYS characters (default 300) into the notes, one every 60 ms, while
// the 500 ms poll with its level bars runs. For each key the page notes the time from the
// key event to the frame after its handlers (a task posted from requestAnimationFrame runs once
// that frame has been handed to the compositor) in its performance timeline; the script reads
// the measures over the DevTools connection and prints their median, 95th percentile and
// maximum, the same for the time up to the end of the field's handler (the page's own work), and
// the same for the browser's own event timing of the keys, which runs to the frame's presentation.
import { startApp, waitFor } from "../tests/e2e/app.mjs";
import { signInThroughBridge } from "../tests/e2e/page.mjs";
import { noRecording, recordingWithAudio } from "../tests/e2e/recordings.mjs";
import { startFakeService } from "../tests/e2e/service.mjs";

const keys = Number(process.env.KEYS ?? 300);
const service = await startFakeService();
const app = await startApp({ env: service.env });
try {
  await signInThroughBridge(app, service);
  await app.invoke("settings_update", { updates: { autoStopOnSilence: false } });
  const { page } = app;
  await page.reload();
  await page.getByRole("button", { name: "Aufnahme starten" }).click();
  await recordingWithAudio(app);
  const notes = page.getByRole("textbox", { name: "Notizen" });
  await notes.click();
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
  const figures = await waitFor("the measures", async () => {
    const found = await page.evaluate(() => ({
      measures: performance.getEntriesByName("kalmora:key-to-frame").map((entry) => entry.duration),
      handled: performance
        .getEntriesByName("kalmora:key-to-handled")
        .map((entry) => entry.duration),
      timed: window.__keyEvents,
    }));
    return found.measures.length >= keys ? found : undefined;
  });
  // `floor`: values below it are not known, only that they are below it.
  const report = (what, values, floor = 0) => {
    const sorted = [...values].sort((a, b) => a - b);
    const at = (q) => {
      const value = sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
      return value < floor ? `under ${floor}` : value.toFixed(1);
    };
    console.log(
      `${what} over ${sorted.length} keys: median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${at(1)} ms`,
    );
  };
  report("key to frame", figures.measures);
  report("key to handled", figures.handled);
  // The browser's own event timing runs to the frame's presentation, in steps of 8 ms, and
  // reports only keys of 16 ms or more.
  const timed = [
    ...figures.timed,
    ...Array(Math.max(0, figures.measures.length - figures.timed.length)).fill(0),
  ];
  report(`browser event timing (${figures.timed.length} keys at 16 ms or more)`, timed, 16);
  await page.getByRole("button", { name: "Aufnahme beenden" }).click();
  await noRecording(app);
} finally {
  await app.invoke("auth_logout").catch(() => {});
  await app.stop();
  await service.stop();
}
