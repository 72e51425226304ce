import assert from "node:assert/strict";
import { test } from "node:test";
import { formatClock, formatDate, formatSize } from "../src/rules/format";

test("clock", () => {
  for (const [seconds, expected] of [
    [0, "00:00:00"],
    [59, "00:00:59"],
    [3725, "01:02:05"],
    [3725.9, "01:02:05"],
    [86399, "23:59:59"],
    [360000, "100:00:00"],
  ] as const) {
    assert.equal(formatClock(seconds), expected, String(seconds));
  }
});

test("size", () => {
  for (const [bytes, expected] of [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [1572864, "1.5 MB"],
  ] as const) {
    assert.equal(formatSize(bytes), expected, String(bytes));
  }
});

test("date: the twelve months in local time (Europe/Berlin)", () => {
  const months = [
    "Jan.",
    "Feb.",
    "März",
    "Apr.",
    "Mai",
    "Juni",
    "Juli",
    "Aug.",
    "Sep.",
    "Okt.",
    "Nov.",
    "Dez.",
  ];
  months.forEach((name, index) => {
    const month = String(index + 1).padStart(2, "0");
    // 10:07 UTC is 11:07 in winter and 12:07 in summer time (April to October on the 5th).
    const summer = index >= 3 && index <= 9;
    assert.equal(
      formatDate(`2026-${month}-05T10:07:00Z`),
      `5. ${name} 2026 · ${summer ? "12" : "11"}:07`,
    );
  });
});

test("date: edges", () => {
  for (const [text, expected] of [
    ["2026-12-31T23:30:00Z", "1. Jan. 2027 · 00:30"],
    ["2026-12-14T08:05:00+01:00", "14. Dez. 2026 · 08:05"],
    ["2026-03-29T00:59:59.999Z", "29. März 2026 · 01:59"],
    ["", "—"],
    [null, "—"],
    ["kein Datum", "—"],
  ] as const) {
    assert.equal(formatDate(text), expected, String(text));
  }
});
