// The window by keyboard and screen reader, and a recording that loses its sound server: the
// settings' tabs, a dialog's background, the suggestion lists, and the line that tells the user
// that the audio device is gone and the recording goes on.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startApp, waitFor } from "./app.mjs";
import { ownAudioServer } from "./audio_server.mjs";
import { display } from "./desktop.mjs";
import { beginSessionFlow, screenshot, signInThroughBridge } from "./page.mjs";
import { recordingWithAudio } from "./recordings.mjs";

const skip = !display && "no X display";
let flow;
let audio;
let app;
before(async () => {
  if (skip) return;
  flow = await beginSessionFlow();
  // A microphone that plays a tone and an output with its monitor, on a server the test may stop.
  audio = await ownAudioServer(join(flow.folder, "pulse"), [
    "load-module module-null-sink sink_name=own_output",
    "load-module module-sine-source source_name=own_mic frequency=440",
    "set-default-sink own_output",
    "set-default-source own_mic",
  ]);
  app = await startApp({
    folder: flow.folder,
    env: { ...flow.service.env, PULSE_SERVER: audio.server },
  });
  await signInThroughBridge(app, flow.service);
  await app.page.reload();
  await button("Einstellungen").waitFor({ timeout: 60_000 });
});
after(async () => {
  if (app && (await app.invoke("recording_current").catch(() => null))) {
    await audio.start();
    await app.invoke("recording_stop").catch(() => {});
  }
  await flow?.end(app);
  audio?.stop();
});

const button = (name) => app.page.getByRole("button", { name });
const tab = (name) => app.page.getByRole("tab", { name });

/** The role and text of the focused element. */
const focused = () =>
  app.page.evaluate(() => {
    const element = document.activeElement;
    return `${element?.getAttribute("role") ?? element?.tagName.toLowerCase()}: ${element?.textContent?.trim()}`;
  });

test(
  "settings open with the focus on the first tab; arrows move along the tabs, Escape closes",
  { skip },
  async () => {
    const { page } = app;
    await button("Einstellungen").focus();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Aufnahme" }).waitFor();
    assert.equal(await focused(), "tab: Aufnahme");

    for (const [key, shown] of [
      ["ArrowDown", "Konto"],
      ["ArrowDown", "Kürzel"],
      ["ArrowUp", "Konto"],
      ["End", "Erweitert"],
      ["ArrowDown", "Aufnahme"], // round from the last to the first
      ["ArrowUp", "Erweitert"],
      ["Home", "Aufnahme"],
    ]) {
      await page.keyboard.press(key);
      assert.equal(await focused(), `tab: ${shown}`, key);
      assert.equal(await tab(shown).getAttribute("aria-selected"), "true", key);
      await page.getByRole("heading", { name: shown }).waitFor();
    }
    await screenshot(page, "settings-tab-focus");

    // The tab list is one stop of the Tab key: the next one leaves it for the pane.
    await page.keyboard.press("Tab");
    assert.doesNotMatch(await focused(), /^tab:/);
    assert.deepEqual(
      await page.getByRole("tab").evaluateAll((tabs) => tabs.map((each) => each.tabIndex)),
      [0, -1, -1, -1],
    );

    await page.keyboard.press("Escape");
    await button("Aufnahme starten").waitFor();
    assert.equal(await page.getByRole("tab").count(), 0);
  },
);

/** Whether anything in the live view scrolls: shows a scrollbar. */
const liveScrolls = () =>
  app.page
    .getByRole("region", { name: "Aufnahme läuft" })
    .evaluate((region) =>
      [region, ...region.querySelectorAll("*")].some(
        (element) =>
          /auto|scroll/.test(getComputedStyle(element).overflowY) &&
          element.scrollHeight > element.clientHeight,
      ),
    );

test(
  "the live view fits the window, its suggestion lists close on Tab, and a lost sound server shows a calm line until its audio flows again",
  { skip },
  async () => {
    const { page } = app;
    await button("Aufnahme starten").click();
    await page.getByRole("textbox", { name: "Titel" }).waitFor();
    await recordingWithAudio(app);
    const line = page.getByRole("status").filter({ hasText: "Audiogerät nicht verfügbar" });
    assert.equal(await line.count(), 0, "no line while both devices deliver");
    // In the window's first size, the consent block open, nothing scrolls.
    await page.getByRole("button", { name: "Einwilligung bestätigen" }).waitFor();
    assert.equal(await liveScrolls(), false, "a scrollbar, signed in");

    // A suggestion list closes when the focus moves on: it would cover the next field.
    const client = page.getByRole("combobox", { name: "Mandant" });
    await client.focus();
    await page.getByRole("listbox", { name: "Mandanten" }).waitFor();
    await page.keyboard.press("Tab");
    await page.getByRole("listbox", { name: "Mandanten" }).waitFor({ state: "detached" });
    await page.getByRole("listbox", { name: "Teilnehmer-Vorschläge" }).waitFor();
    await page.getByRole("textbox", { name: "Notizen" }).focus();
    await page
      .getByRole("listbox", { name: "Teilnehmer-Vorschläge" })
      .waitFor({ state: "detached" });

    await audio.stop();
    await line.waitFor();
    assert.equal(
      (await line.textContent()).trim(),
      "Audiogerät nicht verfügbar: die Aufnahme läuft weiter und setzt fort, sobald es zurück ist.",
    );
    const running = await app.invoke("recording_current");
    assert.equal(running.deviceLost, true);
    await screenshot(page, "live-device-lost");

    await audio.start();
    await line.waitFor({ state: "detached" });
    assert.equal((await app.invoke("recording_current")).deviceLost, false);
    await screenshot(page, "live");
  },
);

/** The names of the buttons a screen reader finds: those in the accessibility tree, not ignored. */
async function buttonsHeard() {
  const session = await app.page.context().newCDPSession(app.page);
  try {
    const { nodes } = await session.send("Accessibility.getFullAXTree");
    return nodes
      .filter((node) => !node.ignored && node.role?.value === "button")
      .map((node) => node.name?.value);
  } finally {
    await session.detach();
  }
}

test("while a dialog is open, the view behind it is out of reach", { skip }, async () => {
  const { page } = app;
  await button("Aufnahme beenden").click();
  const dialog = page.getByRole("dialog", { name: "Einwilligung dokumentieren" });
  await dialog.waitFor();
  const heard = await buttonsHeard();
  assert.ok(heard.includes("Bestätigen & hochladen"), `the dialog's buttons: ${heard}`);
  for (const behind of ["Einstellungen", "Aufnahme starten", "Aufnahme löschen"]) {
    assert.ok(!heard.includes(behind), `"${behind}" is heard behind the dialog`);
  }

  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await waitFor("the list back in reach", async () => {
    const back = await buttonsHeard();
    return back.includes("Einstellungen") && back.includes("Aufnahme starten") ? true : undefined;
  });
});

test("signed out, the live view fits the window as well", { skip }, async () => {
  const { page } = app;
  await app.invoke("recording_start", { captureSystemAudio: true });
  await app.invoke("auth_logout");
  await page.reload();
  await page.getByRole("button", { name: "Einwilligung bestätigen" }).waitFor();
  assert.equal(await liveScrolls(), false, "a scrollbar, signed out");
  await screenshot(page, "live-signed-out");
  await app.invoke("recording_stop");
  await page.getByRole("button", { name: "Magic-Link senden" }).waitFor();
});
