// The detail view of a completed recording in the real window, against the fake core service:
// the summary edited as a document and saved as Markdown, questions with cited answers and the
// jump to the dashboard, and a summary full of markup that stays text.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { notingOpener, startApp, waitFor } from "./app.mjs";
import { accessibleEnv, reportedMenu, visibleAppWindows } from "./desktop.mjs";
import { beginSessionFlow, screenshot, signInThroughBridge } from "./page.mjs";

const SUMMARY = {
  summary_markdown: "Kurzer **Überblick** über das Gespräch.",
  sections: [{ heading: "Budget", points: ["Mehr Mittel für *Technik*", "Zweiter Punkt"] }],
  action_items: [{ task: "Angebot schicken", owner: "Ben", due_date: "15.09.2026" }],
};
const OVERVIEW_MARKUP =
  '<img src=x onerror="window.__owned=1"> & <script>window.__owned=2</script>';
const MARKUP = {
  summary_markdown: OVERVIEW_MARKUP,
  sections: [{ heading: "<b>kein Fett</b>", points: ["a < b && c > d"] }],
  action_items: [{ task: "<i onmouseover=alert(1)>Aufgabe</i>", owner: "<u>Ben</u>" }],
};

let flow;
let opener;
let app;
before(async () => {
  flow = await beginSessionFlow({
    recordings: [
      "rec-notes,completed,2026-12-02T09:00:00Z",
      "rec-markup,completed,2026-12-03T09:00:00Z",
    ],
    summaries: { "rec-notes": SUMMARY, "rec-markup": MARKUP },
    // The first save fails; the view keeps the edit and saves it again.
    // So does the first question.
    scriptedErrors: [
      "PATCH /v1/recordings/{id}/summary=503:UNAVAILABLE",
      "POST /v1/recordings/{id}/ask=503:UNAVAILABLE",
    ],
  });
  opener = await notingOpener(flow.folder);
  // A first start signs in; the page of the second start begins signed in.
  app = await start();
  await signInThroughBridge(app, flow.service);
  // The service's hand-over links lead to its dashboard address.
  await app.invoke("settings_update", {
    updates: { dashboardBaseUrl: "https://dashboard.example" },
  });
  await app.stop();
  app = await start();
});
after(() => flow?.end(app));

// The system's opener of web addresses is replaced by one that notes them.
const start = () =>
  startApp({ folder: flow.folder, env: { ...flow.service.env, ...opener.env, ...accessibleEnv } });

async function openRecording(title) {
  const { page } = app;
  await page.getByRole("button", { name: title }).click();
  await page.getByRole("heading", { name: title, level: 1 }).waitFor();
}

const storedMarkdown = async (remoteId) =>
  (await app.invoke("recording_summary", { remoteId })).contentMarkdown;

/** Waits until the service holds `expected` for the recording; fails with what it holds. */
async function serviceHolds(remoteId, expected) {
  let last;
  await waitFor(`the Markdown ${JSON.stringify(expected)}`, async () => {
    last = await storedMarkdown(remoteId);
    return last === expected ? true : undefined;
  }).catch((error) => assert.fail(`${error.message}; the service holds ${JSON.stringify(last)}`));
}

/** Puts the caret at the end of an editable part. */
async function caretAtEnd(part) {
  await part.click();
  await part.press("Control+End");
}

test("the summary shows as a document; edits are saved as Markdown", async () => {
  const { page } = app;
  await openRecording("Besprechung rec-notes");
  await page.getByText("Müller GmbH").waitFor();

  const overview = page.getByRole("textbox", { name: "Überblick" });
  assert.equal(await overview.locator("b").textContent(), "Überblick", "the bold word shows bold");
  const technik = page.getByRole("textbox", { name: "Stichpunkt" }).first().locator("i");
  assert.equal(await technik.textContent(), "Technik", "the italic word shows italic");
  assert.equal(
    await page.getByRole("textbox", { name: "Abschnittstitel" }).textContent(),
    "Budget",
  );
  assert.equal(
    await page.getByRole("textbox", { name: "Aufgabe" }).textContent(),
    "Angebot schicken",
  );
  assert.equal(await page.getByRole("textbox", { name: "Verantwortlich" }).inputValue(), "Ben");
  assert.equal(await page.getByRole("textbox", { name: "Frist" }).inputValue(), "15.09.2026");
  assert.equal(await page.getByText("Bearbeitet").count(), 0, "not edited yet");
  await screenshot(page, "detail-document");

  await caretAtEnd(overview);
  await page.keyboard.type(" Ergänzt.");
  await page.getByRole("status").filter({ hasText: "Nicht gespeichert" }).waitFor();
  const second = page
    .getByRole("textbox", { name: "Stichpunkt" })
    .filter({ hasText: "Zweiter Punkt" });
  await caretAtEnd(second);
  await page.keyboard.type(" bestätigt");
  // Enter after a point starts a new one; Enter on the empty last point starts a new section.
  await page.keyboard.press("Enter");
  await page.keyboard.type("Dritter Punkt");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  await page.keyboard.type("Neues Thema");
  await page.keyboard.press("Enter");
  await page.keyboard.type("Unterpunkt");
  await page.getByRole("status").filter({ hasText: "Gespeichert" }).waitFor();
  await page.getByText("Bearbeitet").waitFor();
  await serviceHolds(
    "rec-notes",
    "Kurzer **Überblick** über das Gespräch. Ergänzt.\n\n" +
      "## Budget\n\n- Mehr Mittel für *Technik*\n- Zweiter Punkt bestätigt\n- Dritter Punkt\n\n" +
      "## Neues Thema\n\n- Unterpunkt\n\n" +
      "## Ergebnisse\n\n- Angebot schicken – Verantwortlich: Ben – Frist: 15.09.2026\n",
  );

  // A word chosen in a point gets the formatting bar; "Fett" makes it bold without leaving it.
  await second.dblclick({ position: { x: 24, y: 10 } });
  const bar = page.getByRole("toolbar", { name: "Formatierung" });
  await bar.waitFor();
  await screenshot(page, "detail-format-bar");
  await bar.getByRole("button", { name: "Fett" }).click();
  assert.equal(await second.locator("b").textContent(), "Zweiter");
  // Backspace in the emptied task removes the row; the results are then left out.
  const task = page.getByRole("textbox", { name: "Aufgabe" });
  await caretAtEnd(task);
  for (let i = 0; i < "Angebot schicken".length; i++) await page.keyboard.press("Backspace");
  await page.keyboard.press("Backspace");
  // Leaving the document saves at once.
  await page.getByRole("textbox", { name: "Frage" }).click();
  await serviceHolds(
    "rec-notes",
    "Kurzer **Überblick** über das Gespräch. Ergänzt.\n\n" +
      "## Budget\n\n- Mehr Mittel für *Technik*\n- **Zweiter** Punkt bestätigt\n- Dritter Punkt\n\n" +
      "## Neues Thema\n\n- Unterpunkt\n",
  );
  assert.equal(
    await page.getByRole("textbox", { name: "Verantwortlich" }).inputValue(),
    "",
    "a fresh, empty row",
  );

  // Arrows cross from one part to the next at its edges.
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
  const topic = page.getByRole("textbox", { name: "Abschnittstitel" }).first();
  await topic.click();
  await topic.press("Home");
  const steps = [
    ["ArrowLeft", "Überblick"],
    ["ArrowRight", "Abschnittstitel"],
    ["ArrowDown", "Stichpunkt"],
    ["ArrowUp", "Abschnittstitel"],
  ];
  for (const [key, part] of steps) {
    await page.keyboard.press(key);
    assert.equal(await focused(), part, key);
  }
});

test("a failed question stays with its error and another try, and leaves what was typed meanwhile; Escape in the field ends the editing", async () => {
  const { page } = app;
  const field = page.getByRole("textbox", { name: "Frage" });
  await field.fill("Was kostet das?");
  // The user types the next question while the first is answered, and the answer fails.
  await page.evaluate(() => {
    const ask = [...document.querySelectorAll("button")].find(
      (button) => button.textContent === "Fragen",
    );
    ask.click();
    const typed = document.querySelector("textarea");
    typed.value = "Wer ist zuständig?";
    typed.dispatchEvent(new Event("input", { bubbles: true }));
  });
  // The question that failed stays in the thread with its error and another try.
  const questions = page.getByRole("region", { name: "Fragen" });
  await questions.getByRole("alert").waitFor();
  await questions.getByText("Was kostet das?", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Fragen", exact: true }).waitFor();
  assert.equal(await field.inputValue(), "Wer ist zuständig?", "the newer text stays");
  await screenshot(page, "question-failed");
  await questions.getByRole("button", { name: "Erneut fragen" }).click();
  await questions.getByText("Antwort auf: Was kostet das?").waitFor();
  assert.equal(await questions.getByRole("alert").count(), 0);
  assert.equal(await field.inputValue(), "Wer ist zuständig?", "the field is left as it was");

  await field.focus();
  await page.keyboard.press("Escape");
  assert.equal(
    await field.evaluate((element) => element === document.activeElement),
    false,
    "editing ended",
  );
  await page.getByRole("heading", { name: "Besprechung rec-notes", level: 1 }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Zurück" }).count(), 1, "the view stays");
  assert.equal(await field.inputValue(), "Wer ist zuständig?");
  await field.fill("");
  // The next test begins with a thread of its own.
  await page.getByRole("button", { name: "Zurück" }).click();
  await openRecording("Besprechung rec-notes");
});

test("a right click offers the editing commands in a text field, copying where text is selected, and nothing elsewhere", async () => {
  const { page } = app;
  const field = page.getByRole("textbox", { name: "Frage" });
  // A menu shown before the application learnt of the reader is not reported: it is opened again.
  const menuOf = async (open) => {
    let texts = null;
    for (let attempt = 1; texts === null && attempt <= 4; ++attempt)
      texts = await reportedMenu(open);
    return texts;
  };
  await field.fill("Welche Fristen?");
  await field.selectText();
  assert.deepEqual(await menuOf(() => field.click({ button: "right" })), [
    "Ausschneiden",
    "Kopieren",
    "Einfügen",
    "Alles auswählen",
  ]);

  // Read-only text (here a heading; answers, quotes and errors alike) is copied as it is selected.
  const heading = page.getByRole("heading", { name: "Fragen" });
  await heading.evaluate((element) => window.getSelection().selectAllChildren(element));
  const onText = { button: "right", position: { x: 4, y: 8 } };
  assert.deepEqual(await menuOf(() => heading.click(onText)), ["Kopieren", "Alles auswählen"]);

  await page.evaluate(() => window.getSelection().removeAllRanges());
  const windowsBefore = visibleAppWindows();
  await heading.click(onText);
  await new Promise((r) => setTimeout(r, 2000));
  assert.equal(
    visibleAppWindows(),
    windowsBefore,
    "no menu without a selection outside a text field",
  );
  await field.fill("");
});

test("a question gets an answer with its sources; a source opens the dashboard at its second", async () => {
  const { page } = app;
  const field = page.getByRole("textbox", { name: "Frage" });
  await page.getByText("Stellen Sie eine Frage zu dieser Aufnahme.", { exact: false }).waitFor();
  assert.equal(await field.getAttribute("maxlength"), "2000");
  await field.fill("  Was wurde vertagt?  ");
  await field.press("Enter");
  await page.getByText("Antwort auf: Was wurde vertagt?").waitFor();
  assert.equal(await field.inputValue(), "", "the field is emptied");
  await page.getByText("Quellen (1)").waitFor();
  const source = page.locator("details").filter({ hasText: "Anna" });
  await source.getByText("00:12").click();
  await source.getByText("Wir vertagen das.").waitFor();
  await screenshot(page, "detail-questions");
  await source.getByRole("button", { name: "zur Audiostelle im Dashboard" }).click();
  const opened = await waitFor("the dashboard to open", async () => (await opener.opened())[0]);
  // The hand-over link or, failing that, the direct address: either leads to the second.
  assert.match(decodeURIComponent(opened), /\/app\/aufnahmen\/rec-notes\?t=12&tab=audio$/);

  // The next question carries the thread so far.
  await field.fill("Und danach?");
  await page.getByRole("button", { name: "Fragen" }).click();
  await page.getByText("Antwort auf: Und danach?").waitFor();
  await page.getByText("Quellen (1)").nth(1).waitFor();
});

test("Escape returns to the list; a summary holding markup, or pasted, shows as text and runs nothing", async () => {
  const { page } = app;
  await page.keyboard.press("Escape");
  await openRecording("Besprechung rec-markup");
  const overview = page.getByRole("textbox", { name: "Überblick" });
  await overview.waitFor();
  assert.equal(await overview.textContent(), OVERVIEW_MARKUP);
  assert.equal(
    await page.getByRole("textbox", { name: "Abschnittstitel" }).textContent(),
    "<b>kein Fett</b>",
  );
  assert.equal(
    await page.getByRole("textbox", { name: "Stichpunkt" }).textContent(),
    "a < b && c > d",
  );
  assert.equal(
    await page.getByRole("textbox", { name: "Aufgabe" }).textContent(),
    "<i onmouseover=alert(1)>Aufgabe</i>",
  );
  assert.equal(
    await page.getByRole("textbox", { name: "Verantwortlich" }).inputValue(),
    "<u>Ben</u>",
  );
  // Pasted and dropped HTML arrives as its plain text; a pasted line break joins the point's line.
  const point = page.getByRole("textbox", { name: "Stichpunkt" });
  await caretAtEnd(point);
  for (const kind of ["paste", "drop"]) {
    await point.evaluate((part, kind) => {
      const data = new DataTransfer();
      data.setData("text/html", '<img src=x onerror="window.__owned=3"><b>fett</b>');
      data.setData("text/plain", `\n${kind}`);
      const box = part.getBoundingClientRect();
      const at = {
        bubbles: true,
        cancelable: true,
        clientX: box.right - 4,
        clientY: box.top + box.height / 2,
      };
      part.dispatchEvent(
        kind === "paste"
          ? new ClipboardEvent("paste", { ...at, clipboardData: data })
          : new DragEvent("drop", { ...at, dataTransfer: data }),
      );
    }, kind);
  }
  assert.equal(await point.textContent(), "a < b && c > d paste drop");
  const made = await page.evaluate(() => ({
    owned: window.__owned ?? null,
    elements: document.querySelectorAll("img, script:not([src]), [role=textbox] *:not(br)").length,
  }));
  assert.deepEqual(made, { owned: null, elements: 0 });

  await page.getByRole("button", { name: "Zurück" }).click();
  await openRecording("Besprechung rec-seed");
  await page.getByText("Für diese Aufnahme liegt noch keine Zusammenfassung vor.").waitFor();
  await page.getByText("Sobald die Verarbeitung abgeschlossen ist, erscheint sie hier.").waitFor();
  assert.equal(await page.getByRole("alert").count(), 0, "a missing summary is no error");
});
