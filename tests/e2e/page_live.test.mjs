// The live recording view in the real window, against the fake core service and the test audio
// server: what is typed reaches the recording's row, survives leaving the view and a reload, the
// silence warning shows above the settings, a stop asks for the speakers, and the list's consent
// dialog releases a stopped recording for upload.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startApp, waitFor } from "./app.mjs";
import { chooseTrayItem, closeMainWindow, display, trayItem } from "./desktop.mjs";
import { beginSessionFlow, screenshot, signInThroughBridge } from "./page.mjs";
import { noRecording, recordingWithAudio } from "./recordings.mjs";

const skip = !display && "no X display";
let flow;
let app;
before(async () => {
  if (skip) return;
  flow = await beginSessionFlow({ audio: true, uploadStates: ["completed"] });
  const { service, folder } = flow;
  app = await startApp({ folder, env: service.env });
  await signInThroughBridge(app, service);
  await app.invoke("settings_update", { updates: { autoStopOnSilence: false } });
  // The upload worker takes the service's address when the application starts.
  await app.stop();
  app = await startApp({ folder, env: service.env });
});
after(async () => {
  await flow?.end(app);
});

const READ_ROW = `
import json, sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute(
    "SELECT title, metadata_json, updated_at, state FROM recordings WHERE id = ?", (sys.argv[2],)).fetchone()
print(json.dumps({"title": row[0], "metadata": row[1], "updatedAt": row[2], "state": row[3]}))
`;

/** The recording's row as SQLite holds it. */
function rowOf(id) {
  return JSON.parse(
    execFileSync("python3", ["-c", READ_ROW, join(app.dataDir, "kalmora.db"), id]).toString(),
  );
}

const CONSENT_STATEMENT =
  "Alle Gesprächsteilnehmer wurden über die Aufzeichnung informiert und haben zugestimmt (§ 201 StGB). " +
  "Die Einwilligung umfasst auch die automatische Sprechererkennung der Stimme (Stimmprofil, Art. 9 DSGVO).";

const field = (name) => app.page.getByRole("textbox", { name });
const combobox = (name) => app.page.getByRole("combobox", { name });
const button = (name, options = {}) => app.page.getByRole("button", { name, ...options });

/** Starts a recording from the list and waits for the live view and some audio. */
async function startFromList() {
  await button("Aufnahme starten").click();
  await field("Titel").waitFor();
  return recordingWithAudio(app);
}

/** The live view's fields as a user reads them. */
async function shownFields() {
  const { page } = app;
  return {
    title: await field("Titel").inputValue(),
    client: await combobox("Mandant").inputValue(),
    participants: (
      await page.getByRole("list", { name: "Teilnehmer" }).getByRole("listitem").allInnerTexts()
    ).map((tag) => tag.replace(/×$/, "").trim()),
    notes: await field("Notizen").inputValue(),
    consent: await page.getByText("✓ Einwilligung dokumentiert").isVisible(),
  };
}

test(
  "a recording stopped without consent opens the list's dialog, which releases it for upload",
  { skip },
  async () => {
    const { page } = app;
    const withoutConsent = await startFromList();
    await button("Aufnahme beenden").click();
    await noRecording(app);
    const dialog = page.getByRole("dialog", { name: "Einwilligung dokumentieren" });
    await dialog.waitFor();
    const method = dialog.getByLabel("Methode");
    const speakers = dialog.getByRole("group", { name: "Anzahl Sprecher insgesamt" });
    const pressed = () => speakers.locator('[aria-pressed="true"]').allInnerTexts();
    // What was chosen before "Abbrechen" is gone when the dialog opens again.
    await method.selectOption({ label: "Rahmenvereinbarung" });
    await speakers.getByRole("button", { name: "4" }).click();
    assert.deepEqual(await pressed(), ["4"]);
    await dialog.getByRole("button", { name: "Abbrechen" }).click();
    await dialog.waitFor({ state: "detached" });
    await button("Einwilligung dokumentieren").first().click();
    await dialog.waitFor();
    assert.equal(await method.inputValue(), "verbal_recorded");
    assert.deepEqual(await pressed(), []);

    await speakers.getByRole("button", { name: "2" }).click();
    await screenshot(app.page, "consent-dialog");
    await dialog.getByRole("button", { name: "Bestätigen & hochladen" }).click();
    await dialog.waitFor({ state: "detached" });
    let last;
    const uploaded = await waitFor(
      "the upload to end",
      async () => {
        last = rowOf(withoutConsent.id);
        return ["completed", "failed"].includes(last.state) ? last : undefined;
      },
      180,
    ).catch((error) => assert.fail(`${error.message}: the row is ${last?.state}`));
    assert.equal(uploaded.state, "completed");
    const metadata = JSON.parse(uploaded.metadata);
    assert.equal(metadata.expected_speakers, 2);
    assert.match(metadata.consent.confirmed_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.deepEqual(
      { ...metadata.consent, confirmed_at: undefined },
      {
        biometric: true,
        confirmed_at: undefined,
        covered_by_standing: [],
        method: "verbal_recorded",
        participants: [],
        script_shown: false,
        statement: CONSENT_STATEMENT,
        status: "confirmed",
      },
    );
  },
);

let named;
let stored;
let expectedFields;

test("what is typed in the live view reaches the recording's row", { skip }, async () => {
  const { page } = app;
  named = await startFromList();
  await field("Titel").fill("Jahresgespräch Müller");
  // The service's recordings suggest the client "Müller GmbH" and the participants Anna and Ben.
  const client = combobox("Mandant");
  await client.pressSequentially("mül");
  await page.getByRole("option", { name: "Müller GmbH" }).waitFor();
  await client.press("ArrowDown");
  await client.press("Enter");
  assert.equal(await client.inputValue(), "Müller GmbH");
  assert.equal(await page.getByRole("listbox").count(), 0);
  const people = combobox("Teilnehmer hinzufügen");
  await people.pressSequentially("be");
  await people.press("ArrowDown");
  await people.press("Enter");
  await people.pressSequentially("Lea Berg");
  await people.press("Enter");
  await people.pressSequentially("Jonas Weber,");
  // A name that is already a tag, and blanks, add nothing; Backspace in the empty field takes
  // the last tag back.
  await people.pressSequentially("Lea Berg");
  await people.press("Enter");
  await people.pressSequentially("   ");
  await people.press("Enter");
  await people.fill("");
  await people.pressSequentially("Paul");
  await people.press("Enter");
  await people.press("Backspace");
  await page.getByText("(du + 3)").waitFor();
  // Adjusting the count and going back to the automatic one.
  await button("anpassen").click();
  const picker = page.getByRole("group", { name: "Sprecher" });
  assert.deepEqual(await picker.locator('[aria-pressed="true"]').allInnerTexts(), ["4"]);
  await picker.getByRole("button", { name: "2" }).click();
  assert.deepEqual(await picker.locator('[aria-pressed="true"]').allInnerTexts(), ["2"]);
  await picker.getByRole("button", { name: "Auto" }).click();
  await page.getByText("(du + 3)").waitFor();
  await button("Ansage vorlesen").click();
  await page.getByText("Ich weise darauf hin, dass ich dieses Gespräch").waitFor();
  await page.getByLabel("Methode").selectOption({ label: "schriftlich" });
  await screenshot(app.page, "live-view-consent");
  await button("Einwilligung bestätigen").click();
  await page.getByText("✓ Einwilligung dokumentiert").waitFor();
  await field("Notizen").fill("Budget 2027 klären");
  await screenshot(app.page, "live-view");

  stored = await waitFor("the row to hold what was typed", async () => {
    const row = rowOf(named.id);
    const metadata = JSON.parse(row.metadata ?? "{}");
    return metadata.notes ? { ...row, metadata, raw: row } : undefined;
  });
  assert.equal(stored.title, "Jahresgespräch Müller");
  const { consent, ...rest } = stored.metadata;
  assert.deepEqual(rest, {
    attendees: ["Ben", "Lea Berg", "Jonas Weber"],
    expected_speakers: 4,
    mandant: "Müller GmbH",
    notes: "Budget 2027 klären",
  });
  assert.match(consent.confirmed_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual(
    { ...consent, confirmed_at: undefined },
    {
      biometric: true,
      confirmed_at: undefined,
      covered_by_standing: [],
      method: "written",
      participants: ["Ben", "Lea Berg", "Jonas Weber"],
      script_shown: true,
      statement: CONSENT_STATEMENT,
      status: "confirmed",
    },
  );
  expectedFields = {
    title: "Jahresgespräch Müller",
    client: "Müller GmbH",
    participants: ["Ben", "Lea Berg", "Jonas Weber"],
    notes: "Budget 2027 klären",
    consent: true,
  };
});

test(
  "the recording dot pulses without an endless animation, which would have a frame made at every refresh",
  { skip },
  async () => {
    assert.ok(stored, "needs the recording above");
    const { page } = app;
    const endless = await page.evaluate(
      () =>
        document
          .getAnimations()
          .filter((animation) => animation.effect?.getTiming().iterations === Infinity).length,
    );
    assert.equal(endless, 0);
    const dot = page.getByText("Nimmt auf").locator('[aria-hidden="true"]');
    const opacity = () => dot.evaluate((element) => getComputedStyle(element).opacity);
    const first = await opacity();
    await waitFor(
      "the dot to pulse",
      async () => ((await opacity()) !== first ? true : undefined),
      10,
    );
  },
);

/** Each channel's bars as the live view shows them: their heights in pixels, oldest first. */
async function barHeights() {
  const heights = {};
  for (const name of ["Mikrofon", "Systemaudio"]) {
    heights[name] = await app.page
      .getByRole("meter", { name })
      .evaluate((meter) => [...meter.children].map((bar) => bar.getBoundingClientRect().height));
  }
  return heights;
}

/** Plays spoken German into the test microphone's feed; resolves when it has been played. */
function speakIntoMicrophone(text) {
  const speech = join(app.dataDir, "speech.wav");
  execFileSync("espeak-ng", ["-v", "de", "-w", speech, text]);
  return new Promise((resolve, reject) => {
    const player = spawn("paplay", ["-d", process.env.KALMORA_TEST_MIC_SINK, speech], {
      stdio: "ignore",
    });
    player.once("error", reject);
    player.once("exit", (code) =>
      code === 0 ? resolve() : reject(new Error(`paplay ended with ${code}`)),
    );
  });
}

test(
  "the level bars are flat in silence and follow speech on the microphone",
  { skip },
  async () => {
    assert.ok(stored, "needs the recording above");
    // Nothing plays: a bar is as low as it gets (5 px) on both channels, for a second and a half.
    const FLAT = 5;
    await new Promise((r) => setTimeout(r, 1500));
    const silent = await barHeights();
    for (const [name, bars] of Object.entries(silent)) {
      assert.deepEqual(bars, Array(14).fill(FLAT), `${name} in silence`);
    }
    await screenshot(app.page, "live-meter-silence");

    const played = speakIntoMicrophone(
      "Guten Tag. Wir besprechen heute den Vertrag, die Fristen und das Budget für das nächste Jahr.",
    );
    // While it speaks the microphone's bars rise and differ from each other; the system stays flat.
    const speaking = await waitFor("the microphone bars to follow the speech", async () => {
      const heights = await barHeights();
      const lit = heights.Mikrofon.filter((height) => height > FLAT + 22 * 0.34).length;
      return lit >= 3 && new Set(heights.Mikrofon).size >= 3 ? heights : undefined;
    });
    assert.deepEqual(speaking.Systemaudio, Array(14).fill(FLAT), "nothing plays on the speakers");
    await screenshot(app.page, "live-meter-speech");
    await played;
  },
);

test(
  "while the window is closed to the tray the bars stand still, and shown again they follow speech",
  { skip },
  async () => {
    assert.ok(stored, "needs the recording above");
    const { page } = app;
    closeMainWindow();
    await waitFor("the page to be hidden", async () =>
      (await page.evaluate(() => document.visibilityState)) === "hidden" ? true : undefined,
    );
    const hidden = await barHeights();
    const played = speakIntoMicrophone(
      "Wir vertagen die Frage nach dem Budget auf die nächste Sitzung im Januar.",
    );
    // The core hears the speech the whole time, the hidden page draws none of it.
    await waitFor("the core to hear the speech", async () => {
      const { levels } = await app.invoke("recording_current");
      return levels.microphone > 0.05 ? true : undefined;
    });
    await played;
    assert.deepEqual(await barHeights(), hidden, "the bars while hidden");

    await chooseTrayItem(trayItem.mainWindow);
    await waitFor("the page to be shown", async () =>
      (await page.evaluate(() => document.visibilityState)) === "visible" ? true : undefined,
    );
    const playedAgain = speakIntoMicrophone(
      "Die Fristen sind notiert, das Protokoll folgt morgen.",
    );
    await waitFor("the microphone bars to follow the speech", async () => {
      const heights = await barHeights();
      const lit = heights.Mikrofon.filter((height) => height > 5 + 22 * 0.34).length;
      return lit >= 3 ? true : undefined;
    });
    await playedAgain;
  },
);

/** Waits long enough for a write that a change would have caused (400 ms after it). */
const afterAnyWrite = () => new Promise((r) => setTimeout(r, 1500));

test(
  "leaving the live view for the settings and coming back keeps every field and the row",
  { skip },
  async () => {
    assert.ok(stored, "needs the recording above");
    const { page } = app;
    await chooseTrayItem(trayItem.settings);
    await page.getByRole("navigation", { name: "Einstellungen" }).waitFor();
    assert.equal(await field("Titel").count(), 0);
    await button("Schließen").click();
    await field("Titel").waitFor();
    assert.deepEqual(await shownFields(), expectedFields);
    await afterAnyWrite();
    assert.deepEqual(rowOf(named.id), stored.raw);
  },
);

test(
  "after a reload of the page the fields come back from the row, which stays as it was",
  { skip },
  async () => {
    assert.ok(stored, "needs the recording above");
    await app.page.reload();
    await field("Titel").waitFor();
    await waitFor("the restored title", async () =>
      (await field("Titel").inputValue()) !== "" ? true : undefined,
    );
    assert.deepEqual(await shownFields(), expectedFields);
    await afterAnyWrite();
    assert.deepEqual(rowOf(named.id), stored.raw);
  },
);

test(
  "with consent documented the stop needs no question and the recording is released",
  { skip },
  async () => {
    assert.ok(named, "needs the recording above");
    await button("Aufnahme beenden").click();
    await noRecording(app);
    assert.equal(await app.page.getByRole("dialog", { name: "Anzahl Sprecher" }).count(), 0);
    assert.notEqual(rowOf(named.id).state, "awaiting_consent");
  },
);

test(
  "with consent documented and no participants, the stop asks for the speakers first",
  { skip },
  async () => {
    const { page } = app;
    const unnamed = await startFromList();
    assert.deepEqual(await shownFields(), {
      title: "",
      client: "",
      participants: [],
      notes: "",
      consent: false,
    });
    await button("Einwilligung bestätigen").click();
    await waitFor("the consent in the row", async () =>
      rowOf(unnamed.id).metadata?.includes('"consent"') ? true : undefined,
    );
    // "Ändern" takes the record back out of the row.
    await button("Ändern").click();
    await waitFor("the consent to leave the row", async () =>
      rowOf(unnamed.id).metadata === null ? true : undefined,
    );
    await button("Einwilligung bestätigen").click();
    await button("Aufnahme beenden").click();
    const question = page.getByRole("dialog", { name: "Anzahl Sprecher" });
    await question.getByText("Wie viele Sprecher waren zu hören?").waitFor();
    await screenshot(app.page, "speaker-question");
    assert.equal((await app.invoke("recording_current"))?.id, unnamed.id);
    await question.getByRole("button", { name: ">5" }).click();
    await noRecording(app);
    const metadata = JSON.parse(rowOf(unnamed.id).metadata);
    assert.equal(metadata.expected_speakers, 6);
    assert.equal(metadata.consent.status, "confirmed");
    assert.deepEqual(metadata.consent.participants, []);
  },
);

test(
  'a silence warning shows above the settings, and "Weiter aufnehmen" keeps the recording going',
  { skip },
  async () => {
    const { page } = app;
    // Read when a recording starts: a minute of silence warns, 20 s more stop the recording.
    await app.invoke("settings_update", {
      updates: { autoStopOnSilence: true, autoStopSilenceMinutes: 1 },
    });
    const quiet = await startFromList();
    await page.evaluate(() => {
      window.__cleared = [];
      window.kalmora.listen("recording:silence_cleared", (event) =>
        window.__cleared.push(event.payload),
      );
    });
    await chooseTrayItem(trayItem.settings);
    await page.getByRole("navigation", { name: "Einstellungen" }).waitFor();
    // The test audio server is silent: the warning comes a minute after the start.
    // A screen reader hears the sentence once, politely; the countdown ticks only on screen.
    const announcement = page.getByRole("status").filter({ hasText: "Stille erkannt." });
    await announcement.waitFor({ timeout: 120_000 });
    const announced = await announcement.textContent();
    assert.match(announced, /^Stille erkannt\. Die Aufnahme wird in \d+s automatisch beendet\.$/);
    const banner = page.getByText("Stille erkannt.", { exact: true });
    const seconds = () =>
      banner.evaluate((node) =>
        Number(/wird in (\d+)s automatisch/.exec(node.parentElement.textContent)[1]),
      );
    const shownFirst = await seconds();
    assert.ok(shownFirst <= 20 && shownFirst >= 0, `${shownFirst}`);
    await waitFor("the countdown to go down", async () =>
      (await seconds()) < shownFirst - 1 ? true : undefined,
    );
    assert.equal(await announcement.textContent(), announced);
    assert.equal(await page.getByRole("alert").filter({ hasText: "Stille erkannt." }).count(), 0);
    await screenshot(app.page, "silence-banner");
    await button("Weiter aufnehmen").click();
    assert.equal(await banner.count(), 0);
    // The core's silence clock started again: its next check clears the warning.
    await waitFor("the warning to be cleared", async () =>
      (await page.evaluate(() => window.__cleared)).includes(quiet.id) ? true : undefined,
    );
    assert.equal((await app.invoke("recording_current"))?.id, quiet.id);
    assert.equal(await banner.count(), 0);
    await button("Schließen").click();
    await button("Aufnahme beenden").click();
    await noRecording(app);
  },
);
