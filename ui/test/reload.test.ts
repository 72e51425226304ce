import assert from "node:assert/strict";
import { test } from "node:test";
import { createReloader, type Timers } from "../src/rules/reload";

/** Timers run by hand: `fire` runs what is due. */
function manualTimers() {
  let next = 0;
  const due = new Map<number, () => void>();
  const timers: Timers = {
    set: (run) => {
      due.set(++next, run);
      return next;
    },
    clear: (handle) => void due.delete(handle as number),
  };
  return {
    timers,
    pending: () => due.size,
    fire() {
      const runs = [...due.values()];
      due.clear();
      runs.forEach((run) => run());
    },
  };
}

/** Loads whose answers the test hands out in any order. */
function manualLoads() {
  const calls: { resolve: (value: string) => void; reject: (error: unknown) => void }[] = [];
  return {
    calls,
    load: () => new Promise<string>((resolve, reject) => calls.push({ resolve, reject })),
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

function setUp() {
  const clock = manualTimers();
  const loads = manualLoads();
  const applied: string[] = [];
  const failed: [unknown, boolean][] = [];
  const reloader = createReloader({
    load: loads.load,
    apply: (value) => applied.push(value),
    fail: (error, silent) => failed.push([error, silent]),
    periodMs: 4000,
    timers: clock.timers,
  });
  return { clock, loads, applied, failed, reloader };
}

test("an answer older than one already applied is dropped, answers and failures alike", async () => {
  for (const [order, expectedApplied, expectedFailed] of [
    [[0, 1], ["a", "b"], []],
    [[1, 0], ["b"], []],
  ] as const) {
    const { loads, applied, failed, reloader } = setUp();
    reloader.start();
    const first = reloader.reload();
    const second = reloader.reload();
    const values = ["a", "b"];
    for (const index of order) loads.calls[index].resolve(values[index]);
    await Promise.all([first, second]);
    assert.deepEqual(applied, expectedApplied, JSON.stringify(order));
    assert.deepEqual(failed, expectedFailed);
  }
  const { loads, applied, failed, reloader } = setUp();
  reloader.start();
  const first = reloader.reload();
  const second = reloader.reload();
  loads.calls[1].resolve("new");
  loads.calls[0].reject("old failure");
  await Promise.all([first, second]);
  assert.deepEqual(applied, ["new"]);
  assert.deepEqual(failed, []);
});

test("the tick is chained after its answer and reports failures as silent", async () => {
  const { clock, loads, applied, failed, reloader } = setUp();
  reloader.start();
  assert.equal(clock.pending(), 1);
  clock.fire();
  assert.equal(loads.calls.length, 1);
  assert.equal(clock.pending(), 0, "no next tick while the answer is out");
  loads.calls[0].reject({ code: "Network" });
  await settle();
  assert.deepEqual(failed, [[{ code: "Network" }, true]]);
  assert.equal(clock.pending(), 1, "the next tick is set once the answer is in");
  clock.fire();
  loads.calls[1].resolve("rows");
  await settle();
  assert.deepEqual(applied, ["rows"]);
});

test("a tick while a load is in flight is skipped", async () => {
  const { clock, loads, applied, reloader } = setUp();
  reloader.start();
  const action = reloader.reload();
  clock.fire();
  assert.equal(loads.calls.length, 1, "the tick sent nothing");
  assert.equal(clock.pending(), 1, "and waits for the next period");
  loads.calls[0].resolve("after action");
  await action;
  clock.fire();
  assert.equal(loads.calls.length, 2);
  loads.calls[1].resolve("tick");
  await settle();
  assert.deepEqual(applied, ["after action", "tick"]);
});

test("after stop, no tick runs and answers on their way are dropped", async () => {
  const { clock, loads, applied, failed, reloader } = setUp();
  reloader.start();
  const pending = reloader.reload();
  reloader.stop();
  assert.equal(clock.pending(), 0);
  loads.calls[0].reject("gone");
  await pending;
  assert.deepEqual(applied, []);
  assert.deepEqual(failed, []);
});
