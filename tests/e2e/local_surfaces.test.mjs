// What the application opens locally trusts nothing: the lock of its data folder, the socket a
// second start talks to, and the opener of web addresses, whose output never carries a link.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { chmod, lstat, mkdir, rm, stat, symlink } from "node:fs/promises";
import { connect } from "node:net";
import { join } from "node:path";
import { test } from "node:test";
import { newAppFolder, startApp } from "./app.mjs";
import { beginSessionFlow, signInThroughBridge } from "./page.mjs";

test("a data folder open to all with a planted lock link: the link is replaced, nothing is made outside, the folder becomes private", async () => {
  const folder = await newAppFolder();
  const dataDir = join(folder, "data", "com.kalmora.desktop");
  await mkdir(dataDir, { recursive: true });
  await chmod(dataDir, 0o777);
  const outside = join(folder, "outside.lock");
  await symlink(outside, join(dataDir, "kalmora.lock"));

  const app = await startApp({ folder });
  try {
    assert.equal(existsSync(outside), false, "the lock was made through the link");
    const lock = await lstat(join(dataDir, "kalmora.lock"));
    assert.ok(lock.isFile(), "the lock is no plain file");
    assert.equal(lock.mode & 0o777, 0o600);
    assert.equal((await stat(dataDir)).mode & 0o777, 0o700);
  } finally {
    await app.stop();
    await rm(folder, { recursive: true, force: true });
  }
});

/** Connects to the running application's socket, again while its queue of new ones is full. */
async function connectTo(app) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await new Promise((resolveSocket, reject) => {
        const socket = connect(join(app.dataDir, "kalmora.sock"), () => resolveSocket(socket));
        socket.once("error", reject);
      });
    } catch (error) {
      if (error.code !== "EAGAIN" || attempt === 100) throw error;
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

const closed = (socket) => new Promise((resolveClose) => socket.once("close", resolveClose));

test(
  "the socket drops a line without end at 64 bytes and idle connections after a second",
  { timeout: 60_000 },
  async () => {
    const app = await startApp({ display: "" });
    try {
      // A line that never ends: sent as fast as the socket takes it, until the application hangs up.
      const endless = await connectTo(app);
      endless.on("error", () => {});
      const hungUp = closed(endless);
      const started = Date.now();
      let sent = 0;
      const piece = Buffer.alloc(1024, "x");
      const writing = setInterval(() => {
        if (!endless.destroyed && endless.write(piece)) sent += piece.length;
      }, 1);
      await hungUp;
      clearInterval(writing);
      const after = Date.now() - started;
      // Well before the deadline for a silent connection: the length ended it.
      assert.ok(after < 900, `hung up after ${after} ms and ${sent} bytes`);

      // One after another: the socket's queue of connections not yet taken is short.
      const count = 100;
      const idle = [];
      const ends = [];
      const since = Date.now();
      for (let i = 0; i < count; i++) {
        const socket = await connectTo(app);
        idle.push(socket);
        ends.push(closed(socket));
      }
      await Promise.all(ends);
      const waited = Date.now() - since;
      assert.ok(
        waited >= 500 && waited < 10_000,
        `the ${count} idle connections ended after ${waited} ms`,
      );
    } finally {
      await app.stop();
    }
  },
);

test("a link opened with no browser on the machine never reaches the output", async () => {
  const flow = await beginSessionFlow();
  let app;
  try {
    // A search path with no opener and no browser in it.
    const empty = join(flow.folder, "no-programs");
    await mkdir(empty);
    app = await startApp({
      display: "",
      folder: flow.folder,
      env: { ...flow.service.env, PATH: empty },
    });
    await signInThroughBridge(app, flow.service);
    await app.invoke("settings_update", {
      updates: { dashboardBaseUrl: "https://dashboard.example" },
    });
    // The answer comes after both tries, the hand-over link and the direct address, have failed.
    const answer = await app.refusal("open_dashboard");
    assert.notEqual(answer, "resolved");
    assert.doesNotMatch(app.output(), /handover|dashboard\.example/);
  } finally {
    await flow.end(app);
  }
});
