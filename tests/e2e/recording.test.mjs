// The tray's toggle item and Super+Shift+0 start and stop real recordings on the test audio
// server; the files and rows they leave are read back with Python's own WAV and SQLite readers.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { holdLock, locks, startApp } from "./app.mjs";
import {
  accessibleEnv,
  chooseTrayItem,
  display,
  trayItem,
  trayMenuStartingWith,
  xdotool,
} from "./desktop.mjs";
import { checkStopped, noRecording, recordingWithAudio } from "./recordings.mjs";

const skip = !display && "no X display";
let app;
let releaseAudio;
before(async () => {
  if (skip) return;
  releaseAudio = await holdLock(locks.audio);
  app = await startApp({ env: accessibleEnv });
});
after(async () => {
  await app?.stop();
  await releaseAudio?.();
});

const current = () => app.invoke("recording_current");

test("the tray's toggle item starts a recording and Super+Shift+0 stops it", { skip }, async () => {
  assert.equal(await current(), null);
  const started = Date.now();
  await chooseTrayItem(trayItem.toggle);
  const running = await recordingWithAudio(app);
  // The menu follows: its first item now stops, and the recording is listed as running.
  const [, , , , [recentTitle, recent]] = await trayMenuStartingWith("Aufnahme stoppen");
  assert.equal(recentTitle, "Letzte Aufnahmen");
  assert.deepEqual(recent, ["Ohne Titel  ●", "-", "Alle im Dashboard öffnen…"]);
  xdotool("key", "super+shift+0");
  await noRecording(app);
  checkStopped(app, running, (Date.now() - started) / 1000);
  assert.match(app.output(), /INFO kalmora_desktop_lib::tray: tray\.toggle_recording\b/);
  await trayMenuStartingWith("Aufnahme starten");
});

test(
  "Super+Shift+0 starts one (its release does not toggle again) and the tray's item stops it",
  { skip },
  async () => {
    const started = Date.now();
    xdotool("key", "super+shift+0");
    const running = await recordingWithAudio(app);
    // Long after the key's press and release, the same recording still runs.
    assert.equal((await current())?.id, running.id);
    await chooseTrayItem(trayItem.toggle);
    await noRecording(app);
    checkStopped(app, running, (Date.now() - started) / 1000);
    assert.doesNotMatch(app.output(), /toggle(_recording)?\.failed/);
  },
);
