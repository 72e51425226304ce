// The harness itself: a test file that fails with its application running still ends, and takes
// the application with it, so no other file waits for the display behind it; nor does a test of
// the same file.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFile, rm } from "node:fs/promises";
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

test("a file whose test fails with its application running ends, and the application with it", async () => {
  const folder = await newAppFolder();
  const pidFile = join(folder, "pid");
  const fixture = fileURLToPath(new URL("./fixtures/abandoned_app.mjs", import.meta.url));
  // A runner of its own, not one nested in this file's (which node would refuse).
  const env = { ...process.env, KALMORA_E2E_PID_FILE: pidFile };
  delete env.NODE_TEST_CONTEXT;
  const runner = spawn(process.execPath, ["--test", "--test-reporter=tap", fixture], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  runner.stdout.on("data", (chunk) => (output += chunk));
  runner.stderr.on("data", (chunk) => (output += chunk));
  let code;
  runner.once("exit", (exitCode) => (code = exitCode));
  const pid = () => readFile(pidFile, "utf8").then(Number);
  try {
    await waitFor(
      "the failed file to end",
      async () => (code === undefined ? undefined : true),
      120,
    );
    assert.notEqual(code, 0, output);
    assert.match(output, /failed on purpose/);
    assert.equal(alive(await pid()), false, "the application still runs");
  } finally {
    runner.kill("SIGKILL");
    const left = await pid().catch(() => undefined);
    if (left && alive(left)) process.kill(left, "SIGKILL");
    await rm(folder, { recursive: true, force: true });
  }
});

test(
  "a second application on the display while the file's first still runs is refused at once",
  { skip: !display && "no X display" },
  async () => {
    const first = await startApp();
    try {
      await assert.rejects(
        startApp(),
        new RegExp(
          `the application ${first.pid} this file started on ${display} is not stopped yet`,
        ),
      );
    } finally {
      await first.stop();
    }
  },
);
