import assert from "node:assert/strict";
import { test } from "node:test";
import { consentRecord, consentStatement } from "../src/rules/consent";

const PLAIN =
  "Alle Gesprächsteilnehmer wurden über die Aufzeichnung informiert und haben zugestimmt (§ 201 StGB).";
const WITH_VOICE =
  PLAIN +
  " Die Einwilligung umfasst auch die automatische Sprechererkennung der Stimme (Stimmprofil, Art. 9 DSGVO).";
const KEYS = [
  "status",
  "method",
  "participants",
  "covered_by_standing",
  "script_shown",
  "biometric",
  "statement",
  "confirmed_at",
];

test("the statement with and without voice recognition", () => {
  assert.equal(consentStatement(false), PLAIN);
  assert.equal(consentStatement(true), WITH_VOICE);
});

test("the record of the live view and of the list's dialog", () => {
  const now = new Date(Date.UTC(2026, 11, 14, 21, 5, 9, 7));
  const cases: [string, Parameters<typeof consentRecord>[0], Record<string, unknown>][] = [
    [
      "live view, script shown, one standing consent",
      {
        method: "written",
        participants: ["Anna", "Jonas Weber"],
        standing: ["jonas weber "],
        scriptShown: true,
        biometric: true,
        now,
      },
      {
        status: "confirmed",
        method: "written",
        participants: ["Anna", "Jonas Weber"],
        covered_by_standing: ["Jonas Weber"],
        script_shown: true,
        biometric: true,
        statement: WITH_VOICE,
        confirmed_at: "2026-12-14T21:05:09.007Z",
      },
    ],
    [
      "live view without participants",
      {
        method: "verbal_recorded",
        participants: [],
        standing: ["Anna"],
        scriptShown: false,
        biometric: false,
        now,
      },
      {
        status: "confirmed",
        method: "verbal_recorded",
        participants: [],
        covered_by_standing: [],
        script_shown: false,
        biometric: false,
        statement: PLAIN,
        confirmed_at: "2026-12-14T21:05:09.007Z",
      },
    ],
    [
      "the list's dialog",
      { method: "framework", biometric: false, now: new Date("2026-12-14T23:59:59.5+01:00") },
      {
        status: "confirmed",
        method: "framework",
        participants: [],
        covered_by_standing: [],
        script_shown: false,
        biometric: false,
        statement: PLAIN,
        confirmed_at: "2026-12-14T22:59:59.500Z",
      },
    ],
  ];
  for (const [name, input, expected] of cases) {
    const record = consentRecord(input);
    assert.deepEqual(record, expected, name);
    assert.deepEqual(Object.keys(record), KEYS, name);
  }
});

test("the record keeps its own copy of the participants", () => {
  const participants = ["Anna"];
  const record = consentRecord({
    method: "written",
    participants,
    biometric: false,
    now: new Date(0),
  });
  participants.push("Jonas");
  assert.deepEqual(record.participants, ["Anna"]);
});
