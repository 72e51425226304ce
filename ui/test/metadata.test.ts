import assert from "node:assert/strict";
import { test } from "node:test";
import { consentRecord } from "../src/rules/consent";
import { fieldsFromRow, type LiveFields, metadataArgs } from "../src/rules/metadata";
import { automaticSpeakerCount } from "../src/rules/participants";

const consent = consentRecord({
  method: "written",
  participants: ["Lea"],
  biometric: false,
  now: new Date(0),
});
const empty: LiveFields = {
  title: "",
  client: "",
  participants: [],
  notes: "",
  consent: null,
  speakerOverride: null,
};

test("the fields as written into the running recording", () => {
  const cases: [string, LiveFields, number | null, Record<string, unknown>][] = [
    [
      "all blank",
      { ...empty, title: "  ", client: "\n", notes: " \t " },
      null,
      {
        title: null,
        mandant: null,
        attendees: null,
        notes: null,
        consent: null,
        expectedSpeakers: null,
      },
    ],
    [
      "all given, trimmed",
      {
        title: " Jahresgespräch ",
        client: " Müller GmbH",
        participants: ["Lea", "Jonas"],
        notes: "\nBudget klären\n",
        consent,
        speakerOverride: null,
      },
      3,
      {
        title: "Jahresgespräch",
        mandant: "Müller GmbH",
        attendees: ["Lea", "Jonas"],
        notes: "Budget klären",
        consent,
        expectedSpeakers: 3,
      },
    ],
  ];
  for (const [name, fields, speakers, expected] of cases)
    assert.deepEqual(metadataArgs(fields, speakers), expected, name);
});

test("a row's fields come back as the form that wrote them", () => {
  const meta = (value: unknown) => JSON.stringify(value);
  const cases: [string, { title: string | null; metadataJson: string | null }, LiveFields][] = [
    ["a new recording", { title: null, metadataJson: null }, empty],
    [
      "metadata that is not JSON",
      { title: "Runde", metadataJson: "{" },
      { ...empty, title: "Runde" },
    ],
    ["metadata that is no object", { title: null, metadataJson: "[1]" }, empty],
    [
      "all fields, the speaker count the participants give",
      {
        title: "Jahresgespräch",
        metadataJson: meta({
          attendees: ["Lea", "Jonas"],
          consent,
          expected_speakers: 3,
          mandant: "Müller GmbH",
          notes: "Budget",
        }),
      },
      {
        title: "Jahresgespräch",
        client: "Müller GmbH",
        participants: ["Lea", "Jonas"],
        notes: "Budget",
        consent,
        speakerOverride: null,
      },
    ],
    [
      "a count the participants would not give was chosen",
      { title: null, metadataJson: meta({ attendees: ["Lea"], expected_speakers: 5 }) },
      { ...empty, participants: ["Lea"], speakerOverride: 5 },
    ],
    [
      "a count without participants was chosen",
      { title: null, metadataJson: meta({ expected_speakers: 2 }) },
      { ...empty, speakerOverride: 2 },
    ],
    [
      "ill-typed values are left out",
      {
        title: null,
        metadataJson: meta({
          attendees: ["Lea", 7],
          consent: "yes",
          expected_speakers: 100,
          mandant: 1,
        }),
      },
      { ...empty, participants: ["Lea"] },
    ],
  ];
  for (const [name, row, expected] of cases)
    assert.deepEqual(fieldsFromRow(row, "Anna"), expected, name);
});

test("restored and written back, a row's metadata stays the same", () => {
  const stored = {
    attendees: ["Lea", "Anna"],
    consent,
    expected_speakers: 2,
    mandant: "Weber",
    notes: "Notiz",
  };
  const fields = fieldsFromRow({ title: "Runde", metadataJson: JSON.stringify(stored) }, "Anna");
  assert.deepEqual(
    metadataArgs(
      fields,
      fields.speakerOverride ?? automaticSpeakerCount(fields.participants, "Anna"),
    ),
    {
      title: "Runde",
      mandant: "Weber",
      attendees: ["Lea", "Anna"],
      notes: "Notiz",
      consent,
      expectedSpeakers: 2,
    },
  );
});
