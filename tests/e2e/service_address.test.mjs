// A changed service address in the running application: uploads go to the new address at once
// (the application started with another one), and a change away from a signed-in service ends the
// session, because its tokens belong to that service.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, waitFor } from "./app.mjs";
import { beginSessionFlow, screenshot, signInThroughBridge } from "./page.mjs";
import { recordingWithAudio, rowState } from "./recordings.mjs";

let flow;
let app;
before(async () => {
  flow = await beginSessionFlow({ audio: true, uploadStates: ["completed"] });
  // Started at the built-in address, which no request of this test may need.
  app = await startApp({ folder: flow.folder, env: flow.service.env });
  await app.invoke("settings_update", { updates: { autoStopOnSilence: false } });
});
after(async () => {
  await flow?.end(app);
});

const consent = {
  status: "confirmed",
  method: "written",
  participants: [],
  covered_by_standing: [],
};

test("an upload after an address change reaches the new service", async () => {
  await signInThroughBridge(app, flow.service);
  await app.invoke("recording_start", { captureSystemAudio: false });
  const running = await recordingWithAudio(app);
  await app.invoke("recording_stop");
  await app.invoke("recording_confirm_consent", {
    id: running.id,
    consent,
    expectedSpeakers: null,
  });
  let state;
  await waitFor(
    "the upload to complete",
    async () => {
      state = rowState(app, running.id);
      return state === "completed" ? true : undefined;
    },
    120,
  ).catch(() => assert.fail(`the row is ${state}`));
  const listed = await app.invoke("recordings_list", { limit: 50, offset: 0 });
  assert.ok(
    listed.some((row) => row.localId === running.id && row.remoteId),
    "the new service holds the recording",
  );
});

test("changing the address away from a signed-in service ends the session", async () => {
  assert.equal((await app.invoke("auth_status")).authenticated, true);
  // The same address again changes nothing.
  await app.invoke("settings_update", { updates: { apiBaseUrl: `${flow.service.baseUrl}/` } });
  assert.equal((await app.invoke("auth_status")).authenticated, true);

  await app.invoke("settings_update", { updates: { apiBaseUrl: "https://127.0.0.1:9" } });
  assert.equal((await app.invoke("auth_status")).authenticated, false);
  await app.page.getByRole("textbox", { name: "E-Mail-Adresse" }).waitFor();
  // The sign-in view says why.
  await app.page
    .getByRole("status")
    .filter({ hasText: "Die Adresse des Kalmora-Dienstes wurde geändert." })
    .waitFor({ timeout: 5_000 });
  await screenshot(app.page, "signin-address-changed");
});
