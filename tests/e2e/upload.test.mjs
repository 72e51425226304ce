// A recording from the test audio server goes to the fake core service once its consent is
// confirmed through the page's bridge: first the service refuses it for missing consent, then it
// reaches completed and its local files go (automatic deletion is on). Then the tray's recent
// recordings open it in the dashboard through the service's hand-over.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { rm } from "node:fs/promises";
import { after, before, test } from "node:test";
import { holdLock, locks, newAppFolder, notingOpener, startApp, waitFor } from "./app.mjs";
import { chooseTrayItem, closeMainWindow, display, mainWindowShown, trayItem } from "./desktop.mjs";
import { noRecording, recordingWithAudio } from "./recordings.mjs";
import { startFakeService } from "./service.mjs";

const noDisplay = !display && "no X display";
let service;
let folder;
let releaseAudio;
let releaseKeyring;
let app;
let opener;
/** The application with the system's opener of web addresses replaced by one that notes them. */
const start = () => startApp({ folder, env: { ...service.env, ...opener.env } });
before(async () => {
  releaseAudio = await holdLock(locks.audio);
  releaseKeyring = await holdLock(locks.keyring);
  service = await startFakeService({
    uploadStates: ["processing", "completed"],
    scriptedErrors: ["POST /v1/recordings=403:CONSENT_REQUIRED"],
  });
  folder = await newAppFolder();
  opener = await notingOpener(folder);
  app = await start();
  await app.invoke("settings_update", {
    updates: {
      apiBaseUrl: service.baseUrl,
      // Where the service's hand-over links lead.
      dashboardBaseUrl: "https://dashboard.example",
      autoDeleteLocalAfterUpload: true,
    },
  });
  // The upload worker takes the deletion choice when the application starts.
  await app.stop();
  app = await start();
  await app.invoke("auth_verify_magic_link", { token: service.magicLinkToken });
});
after(async () => {
  await app?.invoke("auth_logout").catch(() => {});
  await app?.stop();
  await service?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
  await releaseKeyring?.();
  await releaseAudio?.();
});

const rowOf = (id) => app.invoke("recording_get", { id });
const confirmConsent = (id) =>
  app.invoke("recording_confirm_consent", {
    id,
    consent: { status: "confirmed", method: "verbal" },
    expectedSpeakers: 2,
  });
let recorded;
let uploaded;

test("a recording whose consent the service refuses waits for consent again and shows the window", async () => {
  await app.invoke("recording_start", { captureSystemAudio: false });
  recorded = await recordingWithAudio(app);
  await app.invoke("recording_stop");
  await noRecording(app);
  assert.equal((await rowOf(recorded.id)).state, "awaiting_consent");
  assert.ok(existsSync(recorded.localPath));

  if (display) {
    closeMainWindow();
    await waitFor("the window to hide", async () => (mainWindowShown() ? undefined : true));
  }
  await app.page.evaluate(() => {
    window.__awaiting = [];
    window.kalmora.listen("recording:awaiting_consent", (event) =>
      window.__awaiting.push(event.payload),
    );
  });
  await confirmConsent(recorded.id);
  const awaiting = await waitFor("the refusal's event", async () => {
    const seen = await app.page.evaluate(() => window.__awaiting);
    return seen.length > 0 ? seen : undefined;
  });
  assert.deepEqual(awaiting, [recorded.id]);
  assert.equal((await rowOf(recorded.id)).state, "awaiting_consent");
  if (display)
    await waitFor("the window to show again", async () => (mainWindowShown() ? true : undefined));
});

test("confirmed again, it reaches completed and its local files are removed", async () => {
  assert.ok(recorded, "needs the recording above");
  await confirmConsent(recorded.id);
  const ended = await waitFor(
    "the upload to end",
    async () => {
      const row = await rowOf(recorded.id);
      return ["completed", "failed"].includes(row.state) ? row : undefined;
    },
    180,
  );
  assert.equal(ended.state, "completed", ended.errorMessage);
  assert.match(ended.remoteId, /^rec-\d+$/);
  assert.equal(ended.errorMessage, null);
  assert.equal(existsSync(recorded.localPath), false);
  assert.equal(existsSync(recorded.localPath.replace(/\.wav$/, ".ogg")), false);
  uploaded = ended;
});

test(
  "the tray's recent item opens the uploaded recording through the hand-over",
  { skip: noDisplay },
  async () => {
    assert.ok(uploaded, "needs the upload above");
    // Into the recent recordings, onto its one entry.
    await chooseTrayItem(trayItem.recent, ["Right", "Return"]);
    const address = await waitFor("the opened address", async () => (await opener.opened())[0]);
    const link = new URL(address);
    assert.equal(link.origin, "https://dashboard.example");
    assert.equal(link.pathname, "/auth/handover");
    assert.equal(link.searchParams.get("redirect_to"), `/app/aufnahmen/${uploaded.remoteId}`);
    assert.doesNotMatch(app.output(), /tray\.recent\.open\.failed|handover failed/);
  },
);
