// On a desktop without a tray host the window is the application: closing it ends it, and a
// running recording is stopped first with the whole stop routine.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, test } from "node:test";
import { holdLock, locks, startApp } from "./app.mjs";
import { closeMainWindow, display } from "./desktop.mjs";
import { checkStopped, recordingWithAudio } from "./recordings.mjs";

const skip = !display && "no X display";

/** A display of its own with nothing on it but the application: no tray host. */
function startBareDisplay() {
  const server = spawn(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
    {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    },
  );
  return new Promise((resolveDisplay, reject) => {
    server.once("error", reject);
    server.stdio[3].once("data", (chunk) =>
      resolveDisplay({ name: `:${chunk.toString().trim()}`, server }),
    );
  });
}

let bare;
let app;
let releaseAudio;
before(async () => {
  if (skip) return;
  releaseAudio = await holdLock(locks.audio);
  bare = await startBareDisplay();
  app = await startApp({ display: bare.name });
});
after(async () => {
  await app?.stop();
  bare?.server.kill();
  await releaseAudio?.();
});

test(
  "closing the window during a recording stops it completely, then the application ends",
  { skip },
  async () => {
    const started = Date.now();
    await app.invoke("recording_start", { captureSystemAudio: true });
    const running = await recordingWithAudio(app);
    assert.match(app.output(), /tray\.host\.missing/);

    closeMainWindow(bare.name);
    const ended = await app.ended;
    assert.deepEqual(ended, { code: 0, signal: null }, app.output());
    assert.doesNotMatch(app.output(), /window\.close\.stop_failed/);
    // The row is finished and ready to upload; the file holds everything up to the stop.
    checkStopped(app, running, (Date.now() - started) / 1000);
  },
);
