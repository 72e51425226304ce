// The harness itself: a test file that fails with its application running still ends, and takes
// the application with it, so no other file waits for the display behind it; nor does the next
// test of the same file, whether the test before it failed or ran out of time.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { newAppFolder, startApp, waitFor } from "./app.mjs";
import { display } from "./desktop.mjs";

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

/**
 * Runs a test file of fixtures/ in a runner of its own (not one nested in this file's, which node
 * would refuse), with the file for the pid its application notes; its exit code and output.
 */
async function runFixture(name, env = {}) {
  const folder = await newAppFolder();
  const pidFile = join(folder, "pid");
  const fixture = fileURLToPath(new URL(`./fixtures/${name}`, import.meta.url));
  const runnerEnv = { ...process.env, ...env, KALMORA_E2E_PID_FILE: pidFile };
  delete runnerEnv.NODE_TEST_CONTEXT;
  // A group of its own, so that a runner stuck past its time goes with its file's process and
  // the applications that one started.
  const runner = spawn(process.execPath, ["--test", "--test-reporter=tap", fixture], {
    env: runnerEnv,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  let output = "";
  runner.stdout.on("data", (chunk) => (output += chunk));
  runner.stderr.on("data", (chunk) => (output += chunk));
  let code;
  runner.once("exit", (exitCode) => (code = exitCode));
  const pid = () => readFile(pidFile, "utf8").then(Number);
  try {
    await waitFor("the file to end", async () => (code === undefined ? undefined : true), 600);
    const noted = await pid().catch(() => undefined);
    return { code, output, appAlive: noted !== undefined && alive(noted) };
  } finally {
    try {
      process.kill(-runner.pid, "SIGKILL");
    } catch {
      // The group has ended.
    }
    await rm(folder, { recursive: true, force: true });
  }
}

test("a file whose test fails with its application running ends, and the application with it", async () => {
  const { code, output, appAlive } = await runFixture("abandoned_app.mjs");
  assert.notEqual(code, 0, output);
  assert.match(output, /failed on purpose/);
  assert.equal(appAlive, false, "the application still runs");
});

const onDisplay = !display && "no X display";
for (const [ending, what, outcome, skip] of [
  ["fails", "fails with its application running", "frees the display", onDisplay],
  ["times out", "runs out of time with its application running", "stops it", false],
  [
    "times out while starting",
    "runs out of time while its application starts",
    "frees the display",
    onDisplay,
  ],
]) {
  test(`a test that ${what} ${outcome} before the next test starts`, { skip }, async () => {
    const { output } = await runFixture("next_after_failure.mjs", { KALMORA_E2E_ENDING: ending });
    assert.match(output, /^not ok 1 - ends with its application running$/m, output);
    assert.match(output, /^ok 2 - the next test starts its application$/m, output);
  });
}

test(
  "a second application on the display while the file's first still runs is refused at once, leaving no folder",
  { skip: onDisplay },
  async () => {
    const first = await startApp();
    // Where the refused start would make its folder.
    const scratch = await mkdtemp(join(tmpdir(), "kalmora-e2e-refused-"));
    const { TMPDIR } = process.env;
    process.env.TMPDIR = scratch;
    try {
      await assert.rejects(
        startApp(),
        new RegExp(
          `the application ${first.pid} this file started on ${display} is not stopped yet`,
        ),
      );
      assert.deepEqual(await readdir(scratch), []);
    } finally {
      if (TMPDIR === undefined) delete process.env.TMPDIR;
      else process.env.TMPDIR = TMPDIR;
      await rm(scratch, { recursive: true, force: true });
    }
  },
);
