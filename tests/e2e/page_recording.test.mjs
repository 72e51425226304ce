// Recording from the window, from the shortcut and without the service, on the real audio server.
import assert from "node:assert/strict";
import { copyFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startApp } from "./app.mjs";
import { display, xdotool } from "./desktop.mjs";
import { beginSessionFlow, screenshot, signInThroughBridge } from "./page.mjs";
import { noRecording } from "./recordings.mjs";

const skip = !display && "no X display";
let flow;
let service;
let folder;
let app;
before(async () => {
  if (skip) return;
  flow = await beginSessionFlow({ audio: true });
  ({ service, folder } = flow);
  app = await startApp({ folder, env: service.env });
  await signInThroughBridge(app, service);
  await app.page.reload();
});
after(async () => {
  await flow?.end(app);
});

const live = (page) => page.getByRole("region", { name: "Aufnahme läuft" });
const startButton = (page) => page.getByRole("button", { name: "Aufnahme starten" });

/** After a stop without consent, the list asks for it; closing the dialog leaves the row waiting. */
async function closeConsentDialog(page) {
  const dialog = page.getByRole("dialog", { name: "Einwilligung dokumentieren" });
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
}

test(
  "a start from the list shows the running recording; its stop returns to the list",
  { skip },
  async () => {
    const { page } = app;
    await startButton(page).click();
    await live(page).waitFor();
    assert.notEqual(await app.invoke("recording_current"), null);
    await app.invoke("recording_stop");
    await startButton(page).waitFor();
    await closeConsentDialog(page);
    await page
      .getByRole("list", { name: "Aufnahmen" })
      .getByText("Einwilligung ausstehend")
      .waitFor();
  },
);

test("a start from the shortcut shows the running recording at once", { skip }, async () => {
  const { page } = app;
  await startButton(page).waitFor();
  xdotool("key", "--clearmodifiers", "super+shift+0");
  await live(page).waitFor();
  xdotool("key", "--clearmodifiers", "super+shift+0");
  await noRecording(app);
  await startButton(page).waitFor();
  await closeConsentDialog(page);
});

test("without the service, the list stays and a recording starts", { skip }, async () => {
  await app.stop();
  // The application still trusts the stopped service's certificate, as it would a real one.
  const caFile = join(folder, "service-ca.pem");
  await copyFile(service.caFile, caFile);
  await service.stop();
  app = await startApp({ folder, env: { KALMORA_EXTRA_CA_FILE: caFile } });
  const { page } = app;
  await page.getByText("Der Kalmora-Dienst ist nicht erreichbar", { exact: false }).waitFor();
  const rows = page.getByRole("list", { name: "Aufnahmen" }).locator("li");
  await rows.first().waitFor();
  assert.equal(await rows.count(), 2, "the two local recordings");
  assert.equal(await page.getByRole("heading", { name: "Mit Magic-Link anmelden." }).count(), 0);
  await screenshot(page, "list-offline");

  await startButton(page).click();
  await live(page).waitFor();
  await app.invoke("recording_stop");
  await startButton(page).waitFor();
});
