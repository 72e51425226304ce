// Watching recordings through the page's bridge, and reading back what they left on disk with
// Python's own WAV and SQLite readers.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { waitFor } from "./app.mjs";

// Two seconds of one channel, or one of two: 16 000 samples a second, two bytes each.
const SOME_AUDIO_BYTES = 64_000;

/** The running recording once its file has some audio (a loaded audio server may lag behind). */
export function recordingWithAudio(app) {
  return waitFor(
    "a recording with audio",
    async () => {
      const running = await app.invoke("recording_current");
      return running && running.sizeBytes >= SOME_AUDIO_BYTES ? running : undefined;
    },
    180,
  );
}

export function noRecording(app) {
  return waitFor("the recording to stop", async () =>
    (await app.invoke("recording_current")) === null ? true : undefined,
  );
}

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
export function checkStopped(app, running, wallSeconds) {
  const found = JSON.parse(
    execFileSync("python3", [
      "-c",
      READ_BACK,
      join(app.dataDir, "kalmora.db"),
      running.id,
    ]).toString(),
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

/** The state of a recording's row, read beside the running application. */
export function rowState(app, recordingId) {
  const read = `
import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("SELECT state FROM recordings WHERE id = ?", (sys.argv[2],)).fetchone()[0])
`;
  return execFileSync("python3", ["-c", read, join(app.dataDir, "kalmora.db"), recordingId])
    .toString()
    .trim();
}
