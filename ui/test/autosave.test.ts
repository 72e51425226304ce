import assert from "node:assert/strict";
import { test } from "node:test";
import { Autosave, type SaveState } from "../src/rules/autosave";
import type { Timers } from "../src/rules/timers";

/** Timers on a clock that moves only when told. */
class VirtualTimers implements Timers {
  now = 0;
  private queue = new Map<number, { at: number; run: () => void }>();
  private next = 0;
  set(run: () => void, ms: number): unknown {
    this.queue.set(++this.next, { at: this.now + ms, run });
    return this.next;
  }
  clear(handle: unknown): void {
    this.queue.delete(handle as number);
  }
  async advance(ms: number): Promise<void> {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.queue]
        .filter(([, t]) => t.at <= end)
        .sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.queue.delete(due[0]);
      this.now = due[1].at;
      due[1].run();
      await settle();
    }
    this.now = end;
  }
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

/** An autosave whose sends wait until the test answers them. */
function harness() {
  const timers = new VirtualTimers();
  const states: string[] = [];
  const sent: Array<{ at: number; payload: string }> = [];
  const answers: Array<(ok: boolean) => void> = [];
  let text = "v0";
  const autosave = new Autosave<string>({
    snapshot: () => text,
    send: (payload) => {
      sent.push({ at: timers.now, payload });
      return new Promise<void>((resolve, reject) =>
        answers.push((ok) => (ok ? resolve() : reject(new Error("HTTP 500")))),
      );
    },
    onState: (state: SaveState) => states.push(`${timers.now}:${state}`),
    timers,
  });
  return {
    timers,
    states,
    sent,
    autosave,
    edit(value: string, restart = true) {
      text = value;
      autosave.change(restart);
    },
    async answer(ok: boolean) {
      answers.shift()!(ok);
      await settle();
    },
  };
}

test("a change is saved 1200 ms after the last one; the saved state goes after 2400 ms", async () => {
  const h = harness();
  h.edit("v1");
  await h.timers.advance(1000);
  h.edit("v2");
  await h.timers.advance(1199);
  assert.deepEqual(h.sent, []);
  await h.timers.advance(1);
  assert.deepEqual(h.sent, [{ at: 2200, payload: "v2" }]);
  await h.timers.advance(300);
  await h.answer(true);
  await h.timers.advance(5000);
  assert.deepEqual(h.states, ["2200:saving", "2500:saved", "4900:idle"]);
  assert.equal(h.sent.length, 1, "nothing changed since");
});

test("a failing save is retried every 1200 ms until it succeeds", async () => {
  const h = harness();
  h.edit("v1");
  await h.timers.advance(1200);
  await h.answer(false);
  await h.timers.advance(1200);
  await h.answer(false);
  await h.timers.advance(1200);
  await h.answer(true);
  await h.timers.advance(2400);
  assert.deepEqual(h.states, [
    "1200:saving",
    "1200:error",
    "2400:saving",
    "2400:error",
    "3600:saving",
    "3600:saved",
    "6000:idle",
  ]);
  assert.deepEqual(
    h.sent.map((s) => s.payload),
    ["v1", "v1", "v1"],
  );
});

test("an added part marks the change without starting the timer; leaving the focus saves at once", async () => {
  const h = harness();
  h.edit("v1", false);
  await h.timers.advance(10_000);
  assert.deepEqual(h.sent, []);
  h.autosave.flush();
  assert.deepEqual(h.sent, [{ at: 10_000, payload: "v1" }]);
  await h.answer(true);
  h.autosave.flush();
  assert.equal(h.sent.length, 1, "nothing left to save");
});

test("changes during a running save are saved after it; a second save never overlaps", async () => {
  const h = harness();
  h.edit("v1");
  await h.timers.advance(1200);
  h.edit("v2");
  h.autosave.flush();
  await h.timers.advance(1200);
  assert.equal(h.sent.length, 1, "skipped while a save runs");
  await h.answer(true);
  await h.timers.advance(1199);
  assert.equal(h.sent.length, 1);
  await h.timers.advance(1);
  assert.deepEqual(h.sent, [
    { at: 1200, payload: "v1" },
    { at: 3600, payload: "v2" },
  ]);
  await h.answer(true);
  assert.deepEqual(h.states, ["1200:saving", "2400:saved", "3600:saving", "3600:saved"]);
});

test("leaving the view saves what is unsaved once, after a running save if need be", async () => {
  const cases: Array<{
    name: string;
    editDuringSave: boolean;
    runningSaveOk: boolean;
    expected: string[];
  }> = [
    {
      name: "edits during the save are sent after it",
      editDuringSave: true,
      runningSaveOk: true,
      expected: ["v1", "v2"],
    },
    {
      name: "nothing new: no further save",
      editDuringSave: false,
      runningSaveOk: true,
      expected: ["v1"],
    },
    {
      name: "the running save failed: sent once more",
      editDuringSave: false,
      runningSaveOk: false,
      expected: ["v1", "v1"],
    },
    {
      name: "failed, with edits: the last edits once",
      editDuringSave: true,
      runningSaveOk: false,
      expected: ["v1", "v2"],
    },
  ];
  for (const { name, editDuringSave, runningSaveOk, expected } of cases) {
    const h = harness();
    h.edit("v1");
    await h.timers.advance(1200);
    if (editDuringSave) h.edit("v2");
    h.autosave.leave();
    h.edit("after leaving");
    await h.answer(runningSaveOk);
    if (h.sent.length > 1) await h.answer(false);
    await h.timers.advance(10_000);
    assert.deepEqual(
      h.sent.map((s) => s.payload),
      expected,
      name,
    );
    assert.deepEqual(h.states, ["1200:saving"], `${name}: a view that is gone shows nothing`);
  }
});

test("leaving with unsaved changes saves at once; without, nothing is sent", async () => {
  const h = harness();
  h.autosave.leave();
  assert.deepEqual(h.sent, []);
  const g = harness();
  g.edit("v1");
  g.autosave.leave();
  assert.deepEqual(g.sent, [{ at: 0, payload: "v1" }]);
  await g.answer(false);
  await g.timers.advance(10_000);
  assert.equal(g.sent.length, 1, "no retries once the view is gone");
});
