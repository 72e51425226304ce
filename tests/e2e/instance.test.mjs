// One instance per data folder: a second launch hands over to the running one and touches
// nothing; how the executable treats the web engine's sandbox when it runs as root.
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

test(
  "a second launch during a recording brings the first window forward and leaves the recording alone",
  { skip },
  async () => {
    // The shortcut exists once start-up has handed over its state, which an answer shows.
    assert.equal(await app.invoke("recording_current"), null);
    const started = Date.now();
    xdotool("key", "super+shift+0");
    const running = await recordingWithAudio(app);
    closeMainWindow();
    await waitFor("the window to hide", async () => (mainWindowShown() ? undefined : true));

    const env = { ...app.env };
    delete env.QTWEBENGINE_REMOTE_DEBUGGING;
    const second = await runToEnd([], env);
    assert.equal(second.code, 0, second.output);
    assert.match(
      second.output,
      /already runs on .*com\.kalmora\.desktop; its window is brought to the front/,
    );
    // It never started the core: no log, no database, no maintenance.
    assert.doesNotMatch(second.output, /kalmora\.startup|recording\.|SQLite/);
    await waitFor("the first window to show again", async () =>
      mainWindowShown() ? true : undefined,
    );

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
  },
);

test(
  "as root the executable refuses the web engine's sandbox in one line, and hands --no-sandbox on",
  { skip: (skip || process.getuid() !== 0) && "needs root and an X display" },
  async () => {
    const env = { ...app.env };
    delete env.QTWEBENGINE_CHROMIUM_FLAGS;
    delete env.QTWEBENGINE_DISABLE_SANDBOX;
    delete env.QTWEBENGINE_REMOTE_DEBUGGING;
    // A data folder of its own, so that the running instance does not answer instead.
    env.XDG_DATA_HOME = `${env.XDG_DATA_HOME}-root`;
    const refused = await runToEnd([], env);
    assert.equal(refused.code, 1);
    assert.deepEqual(refused.output.trim().split("\n"), [
      "Kalmora cannot run as root with the web engine's sandbox on: start it as the desktop's user, or with --no-sandbox (or QTWEBENGINE_DISABLE_SANDBOX=1)",
    ]);

    // With the switch on its own command line the page comes up (the engine would end the
    // process otherwise).
    await app.stop();
    app = await startApp({ args: ["--no-sandbox"], env: { QTWEBENGINE_CHROMIUM_FLAGS: "" } });
    await app.page.locator("main.shell[data-ready]").waitFor({ timeout: 60_000 });
    assert.equal(await app.invoke("app_version"), "0.1.119");
  },
);
