// What the executable answers on its command line before any window or data folder exists.
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { newAppFolder, runToEnd } from "./app.mjs";

/** Runs the executable with `args` on a data folder of its own and no display at all. */
async function runWithoutDisplay(args, extraEnv = {}) {
  const folder = await newAppFolder();
  const env = { ...process.env, XDG_DATA_HOME: join(folder, "data"), ...extraEnv };
  for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"]) {
    if (!(name in extraEnv)) delete env[name];
  }
  try {
    return await runToEnd(args, env);
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
}

const lines = (text) => text.split("\n").filter(Boolean);

test(
  "--help and --version answer and end; any other argument is refused with the usage",
  { timeout: 60_000 },
  async () => {
    const cases = [
      { args: ["--help"], code: 0, output: /^Usage: kalmora \[--no-sandbox\]\n[^]*--version/ },
      { args: ["--no-sandbox", "--help"], code: 0, output: /^Usage: kalmora/ },
      { args: ["--version"], code: 0, output: /^kalmora 0\.1\.119\n$/ },
      {
        args: ["--bogus"],
        code: 2,
        output: /^kalmora: unknown argument '--bogus'\nUsage: kalmora/,
      },
      {
        args: ["--no-sandbox", "-platform", "offscreen"],
        code: 2,
        output: /^kalmora: unknown argument '-platform'\n/,
      },
    ];
    for (const { args, code, output } of cases) {
      const answer = await runWithoutDisplay(args);
      assert.equal(answer.code, code, `${args.join(" ")}: ${answer.output}`);
      assert.match(answer.output, output, args.join(" "));
    }
  },
);

test("without a display to show the window on, one line says so", { timeout: 60_000 }, async () => {
  for (const env of [{}, { DISPLAY: ":65000" }, { QT_QPA_PLATFORM: "xcb", DISPLAY: ":65000" }]) {
    const answer = await runWithoutDisplay([], env);
    assert.equal(answer.code, 1, answer.output);
    assert.deepEqual(lines(answer.output), [
      `kalmora: no display to show the window on (DISPLAY is ${env.DISPLAY ? "unreachable" : "not set"})`,
    ]);
  }
});
