// The window without a reachable audio server (a PULSE_SERVER where none listens): the settings
// still load, with only "System-Standard" as microphone, and a start fails for the audio server,
// not for a missing output monitor.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp } from "./app.mjs";
import { beginSessionFlow, screenshot, signInThroughBridge } from "./page.mjs";

let flow;
let app;
before(async () => {
  flow = await beginSessionFlow();
  app = await startApp({
    folder: flow.folder,
    env: { ...flow.service.env, PULSE_SERVER: `unix:${flow.folder}/no-audio-server` },
  });
  await signInThroughBridge(app, flow.service);
  await app.page.reload();
});
after(async () => {
  await flow?.end(app);
});

const button = (name) => app.page.getByRole("button", { name });

test("the settings load without the audio server and keep every tab reachable", async () => {
  const { page } = app;
  await button("Einstellungen").click();
  const microphone = page.getByRole("combobox", { name: "Mikrofon" });
  await microphone.waitFor();
  assert.deepEqual(await microphone.locator("option").allInnerTexts(), ["System-Standard"]);
  await page.getByText("Audiodienst des Systems").waitFor();
  await screenshot(page, "settings-no-audio");
  await page.getByRole("tab", { name: "Konto" }).click();
  await button("Abmelden").waitFor();
  await button("Daten löschen").waitFor();
  await page.getByRole("tab", { name: "Erweitert" }).click();
  await page.getByText(/ · Linux$/).waitFor();
  await button("Schließen").click();
});

test("a start without the audio server fails for the audio server", async () => {
  const { page } = app;
  const refusal = await app.refusal("recording_start", { captureSystemAudio: true });
  assert.equal(refusal.code, "AudioDeviceUnavailable");
  assert.match(refusal.message, /audio server/);

  await button("Aufnahme starten").click();
  await page.getByRole("alert").waitFor();
  await screenshot(page, "start-no-audio");
  assert.equal(
    await page.getByRole("dialog", { name: "Systemaudio-Berechtigung nötig" }).count(),
    0,
  );
  assert.equal(await app.invoke("recording_current"), null);
});
