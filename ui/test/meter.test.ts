import assert from "node:assert/strict";
import { test } from "node:test";
import { meterValue } from "../src/rules/meter";

test("a level shows on a decibel scale, silence and room noise flat", () => {
  for (const [level, expected] of [
    [0, 0],
    [-0.5, 0],
    [Number.NaN, 0],
    [0.001, 0], // -60 dB: below the floor
    [0.002, 0.0004],
    [0.1, 0.6296],
    [0.5, 0.8885],
    [1, 1],
    [1.5, 1],
  ] as const) {
    assert.equal(Number(meterValue(level).toFixed(4)), expected, String(level));
  }
});
