// A recording started or stopped outside the window (the shortcut) in the real window: it is shown
// live whatever the window showed, signed in or not; what was typed just before a stop from the
// shortcut reaches the row; and consent for a recording deleted meanwhile is refused.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startApp, waitFor } from "./app.mjs";
import { display, xdotool } from "./desktop.mjs";
import { beginSessionFlow, screenshot, signInThroughBridge } from "./page.mjs";
import { noRecording, recordingWithAudio, rowState } from "./recordings.mjs";

const skip = !display && "no X display";
let flow;
let app;
before(async () => {
  if (skip) return;
  flow = await beginSessionFlow({ audio: true });
  app = await startApp({ folder: flow.folder, env: flow.service.env });
  await app.invoke("settings_update", { updates: { autoStopOnSilence: false } });
});
after(async () => {
  await flow?.end(app);
});

const button = (name) => app.page.getByRole("button", { name });
const live = () => app.page.getByRole("region", { name: "Aufnahme läuft" });
const signInForm = () => app.page.getByRole("textbox", { name: "E-Mail-Adresse" });
const shortcut = () => xdotool("key", "--clearmodifiers", "super+shift+0");

function notesOf(id) {
  const read = `
import json, sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute("SELECT metadata_json FROM recordings WHERE id = ?", (sys.argv[2],)).fetchone()
print(json.dumps(json.loads(row[0] or "{}").get("notes")))
`;
  return JSON.parse(
    execFileSync("python3", ["-c", read, join(app.dataDir, "kalmora.db"), id]).toString(),
  );
}

test(
  "a recording started by the shortcut while signed out is shown live and stops from the window",
  { skip },
  async () => {
    await signInForm().waitFor();
    shortcut();
    await live().waitFor();
    await button("Aufnahme beenden").waitFor();
    await screenshot(app.page, "live-signed-out");
    await button("Aufnahme beenden").click();
    await noRecording(app);
    await signInForm().waitFor();
  },
);

let stopped;

test(
  "a recording started by the shortcut while the settings are open is shown live",
  { skip },
  async () => {
    await signInThroughBridge(app, flow.service);
    await app.page.reload();
    await button("Einstellungen").click();
    await app.page.getByRole("tab", { name: "Konto" }).waitFor();
    shortcut();
    await live().waitFor();
    await button("Aufnahme beenden").waitFor();
    stopped = await recordingWithAudio(app);
  },
);

test(
  "notes typed 150 ms before a stop by the shortcut reach the recording's row",
  { skip },
  async () => {
    const notes = app.page.getByRole("textbox", { name: "Notizen" });
    await notes.click();
    await notes.pressSequentially("Erster Teil.");
    await waitFor("the first part in the row", async () =>
      notesOf(stopped.id) === "Erster Teil." ? true : undefined,
    );
    await notes.pressSequentially(" Zweiter Teil: Frist 15.01.");
    await new Promise((settle) => setTimeout(settle, 150));
    shortcut();
    await noRecording(app);
    const whole = "Erster Teil. Zweiter Teil: Frist 15.01.";
    const last = await waitFor(
      "the second part in the row",
      async () => (notesOf(stopped.id) === whole ? whole : undefined),
      10,
    ).catch(() => notesOf(stopped.id));
    assert.equal(last, whole);
  },
);

test(
  "consent for a recording deleted while its dialog is open is refused and the row stays deleted",
  { skip },
  async () => {
    // The stop brought back the settings the recording was started from; the consent is
    // documented from its row, the newest one.
    await button("Schließen").click();
    await button("Einwilligung dokumentieren").first().click();
    const dialog = app.page.getByRole("dialog", { name: "Einwilligung dokumentieren" });
    await dialog.waitFor();
    // Deleted elsewhere while the dialog is open (the row's own button is behind the dialog).
    await app.invoke("recording_delete", { localId: stopped.id, remoteId: null });
    await dialog.getByRole("button", { name: "Bestätigen & hochladen" }).click();
    const alert = app.page.getByRole("alert").filter({ hasText: "gelöscht" });
    await alert.waitFor();
    await screenshot(app.page, "consent-for-deleted");
    assert.equal(rowState(app, stopped.id), "deleted");
    await new Promise((settle) => setTimeout(settle, 1000));
    assert.equal(rowState(app, stopped.id), "deleted");
  },
);
