// The detail view with a large summary (200 points, 50 results), run by hand:
//   KALMORA_BIN=build/release/kalmora [KALMORA_TEST_DISPLAY=:90] node bench/page_detail.mjs
// Needs the packages of tests/e2e (npm ci there), the fake core service of the same build and a
// Secret Service (the test run's keyring). Prints the medians of ten openings from the click on
// the row to the first frame that shows the document and to the frame after all of it is there,
// then the delay of typed keys to their next frame while autosaves run, against the same keys
// typed with no save running.
import { startApp } from "../tests/e2e/app.mjs";
import { beginSessionFlow, signInThroughBridge } from "../tests/e2e/page.mjs";
import { median } from "./launch_support.mjs";

const openings = Number(process.env.OPENINGS ?? 10);
const max = (values) => Math.max(...values);

const sections = Array.from({ length: 20 }, (_, s) => ({
  heading: `Thema ${s + 1}`,
  points: Array.from(
    { length: 10 },
    (_, p) => `Punkt ${s * 10 + p + 1} mit **fettem** und *schrägem* Text, der etwas länger ist`,
  ),
}));
const actionItems = Array.from({ length: 50 }, (_, i) => ({
  task: `Aufgabe ${i + 1}`,
  owner: "Ben",
  due_date: "15.09.2026",
}));
const flow = await beginSessionFlow({
  summaries: {
    "rec-seed": {
      summary_markdown: "Ein **großer** Überblick.",
      sections,
      action_items: actionItems,
    },
  },
});
const { service, folder } = flow;
let app = await startApp({ folder, env: service.env });
await signInThroughBridge(app, service);
await app.stop();
app = await startApp({ folder, env: service.env });
const { page } = app;
const row = page.getByRole("button", { name: "Besprechung rec-seed" });

try {
  const painted = [];
  const whole = [];
  for (let i = 0; i < openings; i++) {
    await row.waitFor();
    // From the click to the frame after the document first shows, and after it is all there.
    const times = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const row = [...document.querySelectorAll("[title='Aufnahme öffnen']")].find((r) =>
            r.textContent.includes("Besprechung rec-seed"),
          );
          const start = performance.now();
          let shown;
          const check = () => {
            if (
              shown === undefined &&
              document.querySelector("[aria-label='Überblick'][contenteditable]")
            ) {
              requestAnimationFrame(() => (shown = performance.now() - start));
            }
            const points = document.querySelectorAll("[aria-label='Stichpunkt']").length;
            const tasks = document.querySelectorAll("[aria-label='Aufgabe']").length;
            if (points >= 200 && tasks >= 50) {
              requestAnimationFrame(() => resolve({ shown, all: performance.now() - start }));
            } else requestAnimationFrame(check);
          };
          row.click();
          check();
        }),
    );
    painted.push(times.shown);
    whole.push(times.all);
    await page.keyboard.press("Escape");
  }
  const figures = (values) =>
    `median ${median(values).toFixed(1)} ms, max ${max(values).toFixed(1)} ms`;
  console.log(`open to painted (200 points, 50 results): ${figures(painted)}`);
  console.log(`open to the whole document laid out: ${figures(whole)}`);
  // Of that, the summary's way from the service through the core to the page.
  const fetched = [];
  for (let i = 0; i < openings; i++) {
    fetched.push(
      await page.evaluate(async () => {
        const start = performance.now();
        await window.kalmora.invoke("recording_summary", { remoteId: "rec-seed" });
        return performance.now() - start;
      }),
    );
  }
  console.log(`of which recording_summary alone: median ${median(fetched).toFixed(1)} ms`);

  await row.click();
  const last = page.getByRole("textbox", { name: "Stichpunkt" }).last();
  await last.click();
  await last.press("Control+End");
  // Each key's delay from its event to the next frame; the page notes when saves run.
  await page.evaluate(() => {
    window.__keys = [];
    document.addEventListener("keydown", (event) => {
      const saving = !!document.querySelector(".save-saving");
      requestAnimationFrame(() =>
        window.__keys.push({ delay: performance.now() - event.timeStamp, saving }),
      );
    });
  });
  for (let i = 0; i < 400; i++) {
    await page.keyboard.type("x");
    // A pause a little longer than the autosave's 1200 ms starts a save; typing resumes into it.
    if (i % 50 === 49) await new Promise((r) => setTimeout(r, 1210));
  }
  const keys = await page.evaluate(() => window.__keys);
  const during = keys.filter((k) => k.saving).map((k) => k.delay);
  const idle = keys.filter((k) => !k.saving).map((k) => k.delay);
  console.log(
    `key to next frame with no save running: median ${median(idle).toFixed(1)} ms, max ${max(idle).toFixed(1)} ms (${idle.length} keys)`,
  );
  if (during.length > 0) {
    console.log(
      `key to next frame while a save runs: median ${median(during).toFixed(1)} ms, max ${max(during).toFixed(1)} ms (${during.length} keys)`,
    );
  } else {
    console.log("no key fell into a running save");
  }
} finally {
  await flow.end(app);
}
