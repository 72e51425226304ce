// What the real window keeps for the user: names typed but not entered in the live view, a
// question being written when a recording starts from the detail view (the view comes back when it
// stops), an error long enough to read, a consent dialog's refusal, the tray's recent recordings
// after a delete, and the silence warning when the sign-in ended during the recording.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startApp, waitFor } from "./app.mjs";
import {
  accessibleEnv,
  answerDialog,
  chooseTrayItem,
  display,
  trayItem,
  trayMenuTexts,
  xdotool,
} from "./desktop.mjs";
import { beginSessionFlow, insertRecordings, screenshot, signInThroughBridge } from "./page.mjs";
import { noRecording, recordingWithAudio } from "./recordings.mjs";

const skip = !display && "no X display";
// An error stands at least this long, however often the list reloads meanwhile.
const ERROR_KEPT_MS = 10_000;
const RELOAD_MS = 4_000;

let flow;
let app;
before(async () => {
  if (skip) return;
  flow = await beginSessionFlow({
    audio: true,
    recordings: [
      "rec-talk,completed,2026-12-10T09:00:00Z",
      "rec-gone,completed,2026-12-09T09:00:00Z",
    ],
    // The first delete at the service fails.
    scriptedErrors: ["DELETE /v1/recordings/{id}=503:UNAVAILABLE"],
  });
  const { service, folder } = flow;
  app = await startApp({ folder, env: { ...service.env, ...accessibleEnv } });
  await signInThroughBridge(app, service);
  await app.invoke("settings_update", { updates: { autoStopOnSilence: false } });
  const { dataDir } = app;
  await app.stop();
  insertRecordings(dataDir, [
    {
      id: "local-gone",
      remoteId: "rec-gone",
      title: "Besprechung rec-gone",
      state: "completed",
      startedAt: "2026-12-09T09:00:00Z",
      localPath: join(dataDir, "recordings", "local-gone.wav"),
    },
    {
      id: "local-pending",
      title: "Mandat Vogel",
      state: "awaiting_consent",
      startedAt: "2026-12-12T09:00:00Z",
      localPath: join(dataDir, "recordings", "local-pending.wav"),
    },
  ]);
  app = await startApp({ folder, env: { ...service.env, ...accessibleEnv } });
});
after(async () => {
  await flow?.end(app);
});

const button = (name) => app.page.getByRole("button", { name, exact: true });
const rowOf = (text) =>
  app.page.getByRole("list", { name: "Aufnahmen" }).locator("li").filter({ hasText: text });

const READ_METADATA = `
import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("SELECT metadata_json FROM recordings WHERE id = ?", (sys.argv[2],)).fetchone()[0])
`;

function storedMetadata(id) {
  return JSON.parse(
    execFileSync("python3", ["-c", READ_METADATA, join(app.dataDir, "kalmora.db"), id]).toString(),
  );
}

/** The recent recordings of the tray's menu, as a screen reader reads them. */
async function recentInTray() {
  const texts = await trayMenuTexts();
  const recent = texts.find((item) => Array.isArray(item) && item[0] === "Letzte Aufnahmen");
  return recent[1];
}

test(
  "names left typed are taken on leaving the field and at the stop; the detail view and its question come back",
  { skip },
  async () => {
    const { page } = app;
    await rowOf("Besprechung rec-talk").click();
    await page.getByRole("heading", { name: "Besprechung rec-talk", level: 1 }).waitFor();
    const question = page.getByRole("textbox", { name: "Frage" });
    await question.fill("Welche Fristen wurden genannt?");

    xdotool("key", "--clearmodifiers", "super+shift+0");
    const people = page.getByRole("combobox", { name: "Teilnehmer hinzufügen" });
    await people.waitFor();
    const running = await recordingWithAudio(app);
    await page.getByRole("textbox", { name: "Titel" }).fill("Telefonat Lang");
    await people.pressSequentially("Ben Kurz");
    await people.press("Enter");
    await people.pressSequentially("Petra Lang");
    await people.press("Tab");
    await page.getByText("(du + 2)").waitFor();
    await button("Einwilligung bestätigen").click();
    await page.getByText("✓ Einwilligung dokumentiert").waitFor();
    // The last name is still being typed when the shortcut stops the recording.
    await people.pressSequentially("Karl Ost");
    await screenshot(page, "live-name-typed");
    xdotool("key", "--clearmodifiers", "super+shift+0");
    await noRecording(app);

    await page.getByRole("heading", { name: "Besprechung rec-talk", level: 1 }).waitFor();
    assert.equal(await question.inputValue(), "Welche Fristen wurden genannt?");
    const metadata = await waitFor("the names in the row", async () => {
      const stored = storedMetadata(running.id);
      return stored.attendees?.length === 3 ? stored : undefined;
    });
    assert.deepEqual(metadata.attendees, ["Ben Kurz", "Petra Lang", "Karl Ost"]);
    assert.equal(metadata.expected_speakers, 4);
    assert.deepEqual(metadata.consent.participants, ["Ben Kurz", "Petra Lang"]);
    await screenshot(page, "detail-after-recording");
    await button("Zurück").click();
  },
);

test(
  "an error stands 10 s however often the list reloads; a delete says so at once and takes the row from the tray",
  { skip },
  async () => {
    const { page } = app;
    const gone = rowOf("Besprechung rec-gone");
    await gone.waitFor();
    assert.ok((await recentInTray()).some((item) => item.startsWith("Besprechung rec-gone")));

    // The service refuses the first delete.
    await gone.getByRole("button", { name: "Aufnahme löschen" }).click();
    await answerDialog("^Aufnahme löschen\\?$", "Tab", "space");
    const error = page.getByRole("alert");
    await error.waitFor();
    const shownAt = Date.now();
    await screenshot(page, "list-error-kept");
    // Two reloads at least come and go before it may leave; it leaves with the first after 10 s.
    await error.waitFor({ state: "detached", timeout: ERROR_KEPT_MS + 2 * RELOAD_MS + 10_000 });
    const stood = Date.now() - shownAt;
    assert.ok(stood >= ERROR_KEPT_MS - 200, `the error stood ${stood} ms`);

    await gone.getByRole("button", { name: "Aufnahme löschen" }).click();
    await answerDialog("^Aufnahme löschen\\?$", "Tab", "space");
    await gone.waitFor({ state: "detached" });
    await waitFor("the tray without the deleted recording", async () => {
      const recent = await recentInTray();
      return recent.some((item) => item.startsWith("Mandat Vogel")) &&
        !recent.some(
          (item) => item.startsWith("Besprechung rec-gone") || item.startsWith("Ohne Titel"),
        )
        ? true
        : undefined;
    });
  },
);

test(
  "the consent dialog shows a refusal itself and closes when its row is gone",
  { skip },
  async () => {
    const { page } = app;
    const pending = rowOf("Mandat Vogel");
    await pending.getByRole("button", { name: "Einwilligung dokumentieren" }).click();
    const dialog = page.getByRole("dialog", { name: "Einwilligung dokumentieren" });
    await dialog.waitFor();
    // What the dialog says, however briefly: the list's next reload may come at once.
    await page.evaluate(() => {
      window.__dialogSaid = [];
      new MutationObserver(() => {
        for (const alert of document.querySelectorAll('[role="dialog"] [role="alert"]')) {
          if (!window.__dialogSaid.includes(alert.textContent))
            window.__dialogSaid.push(alert.textContent);
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    // Deleted meanwhile, just before the user confirms.
    await page.evaluate(async () => {
      await window.kalmora.invoke("recording_delete_local", { id: "local-pending" });
      [...document.querySelectorAll('[role="dialog"] button')]
        .find((b) => b.textContent === "Bestätigen & hochladen")
        .click();
    });
    const said = await waitFor(
      "the dialog's refusal",
      async () => (await page.evaluate(() => window.__dialogSaid))[0],
    );
    if (await dialog.isVisible()) await screenshot(page, "consent-refused");
    await dialog.waitFor({ state: "detached", timeout: 2 * RELOAD_MS + 5_000 });
    await pending.waitFor({ state: "detached" });
    // What the dialog said stays readable under the list.
    assert.equal(await page.getByRole("alert").textContent(), said);
    await screenshot(page, "consent-refused-list");
  },
);

test(
  "signed out during a recording, the silence warning still shows and counts down",
  { skip },
  async () => {
    const { page } = app;
    // Read when a recording starts: a minute of silence warns.
    await app.invoke("settings_update", {
      updates: { autoStopOnSilence: true, autoStopSilenceMinutes: 1 },
    });
    xdotool("key", "--clearmodifiers", "super+shift+0");
    await recordingWithAudio(app);
    await chooseTrayItem(trayItem.settings);
    await page.getByRole("tab", { name: "Konto" }).click();
    await button("Abmelden").click();
    await page.getByRole("region", { name: "Aufnahme läuft" }).waitFor();
    assert.equal(
      await page.getByRole("tab", { name: "Konto" }).count(),
      0,
      "the signed-out live view shows",
    );
    // The test audio server is silent: the warning comes a minute after the start.
    await page
      .getByRole("status")
      .filter({ hasText: "Stille erkannt." })
      .waitFor({ timeout: 120_000 });
    await page.getByText("Stille erkannt.", { exact: true }).waitFor();
    await screenshot(page, "silence-banner-signed-out");
    await button("Weiter aufnehmen").click();
    xdotool("key", "--clearmodifiers", "super+shift+0");
    await noRecording(app);
    await page.getByRole("textbox", { name: "E-Mail-Adresse" }).waitFor();
  },
);
