// The tray's toggle item and Super+Shift+0 start and stop real recordings on the test audio
// server; the files and rows they leave are read back with Python's own WAV and SQLite readers.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { holdLock, locks, startApp } from "./app.mjs";
import { chooseTrayItem, display, trayItem, xdotool } from "./desktop.mjs";
import { noRecording, recordingWithAudio } from "./recordings.mjs";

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

const current = () => app.invoke("recording_current");

const READ_BACK = `
import json, os, sqlite3, sys, wave
database, recording_id = sys.argv[1], sys.argv[2]
row = sqlite3.connect(database).execute(
    "SELECT state, local_path, duration_seconds, audio_size_bytes FROM recordings WHERE id = ?",
    (recording_id,)).fetchone()
with wave.open(row[1], "rb") as audio:
    shape = [audio.getnchannels(), audio.getsampwidth(), audio.getframerate(), audio.getnframes()]
print(json.dumps({"state": row[0], "path": row[1], "duration": row[2], "size": row[3],
                  "wav": shape, "file_size": os.path.getsize(row[1])}))
`;

/** The row and the WAV of a stopped recording, checked against each other and the clock. */
function checkStopped(running, wallSeconds) {
  const found = JSON.parse(
    execFileSync("python3", ["-c", READ_BACK, join(app.dataDir, "kalmora.db"), running.id]).toString(),
  );
  assert.equal(found.path, running.localPath);
  assert.ok(["awaiting_consent", "recorded"].includes(found.state), found.state);
  const [channels, bytesPerSample, rate, frames] = found.wav;
  assert.ok(channels === 1 || channels === 2, `channels ${channels}`);
  assert.equal(bytesPerSample, 2);
  assert.equal(rate, 16000);
  const dataBytes = frames * channels * bytesPerSample;
  assert.equal(found.size, dataBytes);
  assert.equal(found.file_size, 44 + dataBytes);
  // It holds at least what was seen written, and no more than the test's watch allows.
  assert.ok(dataBytes >= running.sizeBytes, `${dataBytes} bytes after ${running.sizeBytes} seen`);
  const seconds = frames / rate;
  assert.ok(seconds <= wallSeconds + 1, `${seconds} s of ${wallSeconds} s`);
  // The row's duration is the time it ran, which the audio server may have lagged behind.
  assert.ok(
    found.duration >= Math.floor(seconds) - 1 && found.duration <= wallSeconds,
    `duration ${found.duration} for ${seconds} s of audio in ${wallSeconds} s`,
  );
}

test("the tray's toggle item starts a recording and Super+Shift+0 stops it", { skip }, async () => {
  assert.equal(await current(), null);
  const started = Date.now();
  await chooseTrayItem(trayItem.toggle);
  const running = await recordingWithAudio(app);
  xdotool("key", "super+shift+0");
  await noRecording(app);
  checkStopped(running, (Date.now() - started) / 1000);
  assert.match(app.output(), /INFO kalmora_desktop_lib::tray: tray\.toggle_recording\b/);
});

test("Super+Shift+0 starts one (its release does not toggle again) and the tray's item stops it", { skip }, async () => {
  const started = Date.now();
  xdotool("key", "super+shift+0");
  const running = await recordingWithAudio(app);
  // Long after the key's press and release, the same recording still runs.
  assert.equal((await current())?.id, running.id);
  await chooseTrayItem(trayItem.toggle);
  await noRecording(app);
  checkStopped(running, (Date.now() - started) / 1000);
  assert.doesNotMatch(app.output(), /toggle(_recording)?\.failed/);
});
