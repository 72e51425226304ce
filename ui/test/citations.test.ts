import assert from "node:assert/strict";
import { test } from "node:test";
import { citationSecond, citationTime } from "../src/rules/citations";

test("a citation's place is shown and opened at whole seconds, never before the start", () => {
  const cases: Array<[number, string, number]> = [
    [3725.8, "1:02:05", 3725],
    [59.9, "00:59", 59],
    [60, "01:00", 60],
    [0, "00:00", 0],
    [-4.5, "00:00", 0],
    [3599.99, "59:59", 3599],
    [36000, "10:00:00", 36000],
    [Number.NaN, "00:00", 0],
  ];
  for (const [start, shown, opened] of cases) {
    assert.equal(citationTime(start), shown, String(start));
    assert.equal(citationSecond(start), opened, String(start));
  }
});
