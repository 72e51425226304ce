// One instance per data folder: a second launch hands over to the running one and touches
// nothing.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { holdLock, locks, runToEnd, startApp, waitFor } from "./app.mjs";
import { closeMainWindow, display, mainWindowShown, xdotool } from "./desktop.mjs";
import { checkStopped, noRecording, recordingWithAudio, rowState } from "./recordings.mjs";

const skip = !display && "no X display";
let app;
let releaseAudio;
before(async () => {
  if (skip) return;
  releaseAudio = await holdLock(locks.audio);
  app = await startApp();
});
after(async () => {
  await app?.stop();
  await releaseAudio?.();
});

test("a second launch during a recording brings the first window forward and leaves the recording alone", { skip }, async () => {
  const started = Date.now();
  xdotool("key", "super+shift+0");
  const running = await recordingWithAudio(app);
  closeMainWindow();
  await waitFor("the window to hide", async () => (mainWindowShown() ? undefined : true));

  const env = { ...app.env };
  delete env.QTWEBENGINE_REMOTE_DEBUGGING;
  const second = await runToEnd([], env);
  assert.equal(second.code, 0, second.output);
  assert.match(second.output, /already runs on .*com\.kalmora\.desktop; its window is brought to the front/);
  // It never started the core: no log, no database, no maintenance.
  assert.doesNotMatch(second.output, /kalmora\.startup|recording\.|SQLite/);
  await waitFor("the first window to show again", async () => (mainWindowShown() ? true : undefined));

  const after = await app.invoke("recording_current");
  assert.equal(after?.id, running.id);
  assert.equal(rowState(app, running.id), "recording");
  await waitFor("the file to grow on", async () =>
    (await app.invoke("recording_current")).sizeBytes > after.sizeBytes ? true : undefined,
  );
  assert.doesNotMatch(app.output(), /recording\.(recovered|discarded_empty)|orphan/);

  xdotool("key", "super+shift+0");
  await noRecording(app);
  checkStopped(app, running, (Date.now() - started) / 1000);
});
