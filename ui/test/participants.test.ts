import assert from "node:assert/strict";
import { test } from "node:test";
import {
  automaticSpeakerCount,
  countedParticipants,
  coveredByStanding,
  matching,
  participantSuggestions,
  withParticipant,
} from "../src/rules/participants";

const many = (count: number) => Array.from({ length: count }, (_, i) => `Person ${i + 1}`);

test("participants counted and the speakers they imply", () => {
  const cases: [string, string[], string | null | undefined, number, number | null][] = [
    ["none named", [], "Anna Berg", 0, null],
    [
      "case-insensitive duplicates and the user's own name",
      ["Jonas", "jonas", " anna berg "],
      "Anna Berg",
      1,
      2,
    ],
    ["only the user", ["Anna Berg"], "Anna Berg", 0, 1],
    ["blank names left out", ["  ", "Lea"], null, 1, 2],
    ["no display name known", ["Anna Berg", "Lea"], undefined, 2, 3],
    ["an empty display name removes nothing", ["Lea"], "", 1, 2],
    ["outer blanks of the same name", ["Lea ", " Lea"], null, 1, 2],
    ["98 others", many(98), null, 98, 99],
    ["150 others", many(150), "Anna", 150, 99],
  ];
  for (const [name, participants, own, counted, automatic] of cases) {
    assert.equal(countedParticipants(participants, own), counted, name);
    assert.equal(automaticSpeakerCount(participants, own), automatic, name);
  }
});

test("suggestions: each name once, in German order", () => {
  assert.deepEqual(
    participantSuggestions(["Zoë", "Ärne", "Lea"], ["Lea", "Anna", "Özil", "Oskar", "lea"]),
    ["Anna", "Ärne", "lea", "Lea", "Oskar", "Özil", "Zoë"],
  );
  assert.deepEqual(participantSuggestions([], []), []);
});

test("the candidates matching what is typed", () => {
  const clients = ["Müller GmbH", "Bäckerei Schmidt", "Schmidt & Söhne", "Kanzlei Weber"];
  const cases: [string, readonly string[], string, string[]][] = [
    ["nothing typed lists all", clients, "", clients],
    ["case-insensitive containment", clients, "SCHMIDT", ["Bäckerei Schmidt", "Schmidt & Söhne"]],
    ["outer blanks ignored", clients, "  weber ", ["Kanzlei Weber"]],
    ["umlauts compared as typed", clients, "mül", ["Müller GmbH"]],
    ["no match", clients, "Meier", []],
    ["at most eight", many(12), "person", many(8)],
  ];
  for (const [name, candidates, typed, expected] of cases)
    assert.deepEqual(matching(candidates, typed), expected, name);
});

test("adding a participant tag", () => {
  const tags = ["Anna", "Jonas"];
  const cases: [string, string, readonly string[]][] = [
    ["a new name, trimmed", "  Lea ", ["Anna", "Jonas", "Lea"]],
    ["an existing tag", "Anna", tags],
    ["an existing tag with blanks", " Jonas ", tags],
    ["only blanks", "   ", tags],
    ["nothing", "", tags],
    ["the same name in other case is another tag", "anna", ["Anna", "Jonas", "anna"]],
  ];
  for (const [name, typed, expected] of cases)
    assert.deepEqual(withParticipant(tags, typed), expected, name);
  assert.deepEqual(tags, ["Anna", "Jonas"], "the list given stays as it was");
});

test("participants covered by a standing consent", () => {
  assert.deepEqual(
    coveredByStanding(["Anna Berg", " jonas ", "Lea"], ["JONAS", "anna berg ", "Paul"]),
    ["Anna Berg", " jonas "],
  );
  assert.deepEqual(coveredByStanding(["Anna"], []), []);
});
