// An expired sign-in during a recording leaves the recording running, and the tray goes on
// saying so: its menu offers "Aufnahme stoppen" until the recording ends.
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import { after, before, test } from "node:test";
import { holdLock, locks, newAppFolder, startApp, waitFor } from "./app.mjs";
import {
  accessibleEnv,
  chooseTrayItem,
  display,
  toggleItemName,
  trayItem,
  trayMenuStartingWith,
  trayMenuTexts,
  xdotool,
} from "./desktop.mjs";
import { noRecording, recordingWithAudio } from "./recordings.mjs";
import { startFakeService } from "./service.mjs";

const skip = !display && "no X display";
let service;
let folder;
let releaseAudio;
let releaseKeyring;
let app;
before(async () => {
  if (skip) return;
  releaseAudio = await holdLock(locks.audio);
  releaseKeyring = await holdLock(locks.keyring);
  // The service's next list answer says the sign-in has expired, and so does the refresh.
  service = await startFakeService({
    scriptedErrors: [
      "GET /v1/recordings=401:UNAUTHORIZED",
      "POST /v1/auth/refresh=401:UNAUTHORIZED",
    ],
  });
  folder = await newAppFolder();
  app = await startApp({ folder, env: { ...service.env, ...accessibleEnv } });
  await app.invoke("settings_update", { updates: { apiBaseUrl: service.baseUrl } });
});
after(async () => {
  await app?.invoke("auth_logout").catch(() => {});
  await app?.stop();
  await service?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
  await releaseKeyring?.();
  await releaseAudio?.();
});

test(
  '"auth:expired" during a recording keeps the tray\'s recording menu until the recording ends',
  { skip },
  async () => {
    xdotool("key", "super+shift+0");
    const running = await recordingWithAudio(app);
    await trayMenuStartingWith("Aufnahme stoppen");

    await app.page.evaluate(() => {
      window.__expired = 0;
      window.kalmora.listen("auth:expired", () => (window.__expired += 1));
    });
    await app.invoke("auth_verify_magic_link", { token: service.magicLinkToken });
    // The list asks the service, which answers that the sign-in has expired.
    await app.invoke("recordings_list").catch(() => {});
    await waitFor("the expiry", async () =>
      (await app.page.evaluate(() => window.__expired)) > 0 ? true : undefined,
    );
    // The tray hears the event on the same thread and before the page: any change it made would
    // be in the menu built after it.
    await new Promise((settle) => setTimeout(settle, 2000));

    assert.equal((await trayMenuTexts())[0], toggleItemName("Aufnahme stoppen"));
    assert.equal((await app.invoke("recording_current"))?.id, running.id, "the recording goes on");
    await chooseTrayItem(trayItem.toggle);
    await noRecording(app);
    await trayMenuStartingWith("Aufnahme starten");
  },
);
