import assert from "node:assert/strict";
import { test } from "node:test";
import {
  enterInPoint,
  enterInTask,
  enterInTopic,
  hasSummary,
  neighbour,
  openingSections,
  OVERVIEW,
  partOrder,
  removePoint,
  removeRow,
  removeSection,
  safeSummary,
  summaryMissing,
  type SummaryDocument,
  type SummaryTexts,
  toDocument,
} from "../src/rules/summary";

test("the service's summary is made safe", () => {
  const cases: Array<[string, unknown, SummaryTexts]> = [
    ["nothing", null, { overview: "", sections: [], results: [] }],
    ["not an object", ["a"], { overview: "", sections: [], results: [] }],
    [
      "texts of the wrong type",
      { summary_markdown: 5, sections: "x", action_items: {} },
      { overview: "", sections: [], results: [] },
    ],
    [
      "a non-object section and one with a blank heading and blank points",
      { summary_markdown: "Kurz", sections: [7, { heading: "  ", points: ["", " \n"] }] },
      { overview: "Kurz", sections: [], results: [] },
    ],
    [
      "sections keep their non-blank points",
      {
        sections: [
          { heading: "Budget", points: ["mehr Geld", " ", 3, null, "**bald**"] },
          { heading: 12, points: ["ohne Thema"] },
          { heading: "Nur ein Thema" },
        ],
      },
      {
        overview: "",
        sections: [
          { topic: "Budget", points: ["mehr Geld", "**bald**"] },
          { topic: "", points: ["ohne Thema"] },
          { topic: "Nur ein Thema", points: [] },
        ],
        results: [],
      },
    ],
    [
      "action items need a text task",
      {
        action_items: [
          { task: 42, owner: "Ben" },
          { task: "  ", owner: "Ben" },
          { task: "Angebot", due_date: "15.09.2026" },
          { task: "Rechnung", owner: "Anna", due_date: 3 },
          "Aufgabe",
        ],
      },
      {
        overview: "",
        sections: [],
        results: [
          { task: "Angebot", owner: "", due: "15.09.2026" },
          { task: "Rechnung", owner: "Anna", due: "" },
        ],
      },
    ],
  ];
  for (const [name, input, expected] of cases) assert.deepEqual(safeSummary(input), expected, name);
});

test("a summary is there when it has text, a section or a result, or was edited", () => {
  const empty: SummaryTexts = { overview: " \n", sections: [], results: [] };
  const cases: Array<[SummaryTexts, boolean, boolean]> = [
    [empty, false, false],
    [empty, true, true],
    [{ ...empty, overview: "Kurz" }, false, true],
    [{ ...empty, sections: [{ topic: "", points: ["a"] }] }, false, true],
    [{ ...empty, results: [{ task: "a", owner: "", due: "" }] }, false, true],
  ];
  for (const [summary, edited, expected] of cases)
    assert.equal(hasSummary(summary, edited), expected);
});

const shape = (doc: SummaryDocument) => ({
  overview: doc.overview,
  sections: doc.sections.map((s) => [s.topic, ...s.points.map((p) => p.text)]),
  results: doc.results.map((r) => [r.task, r.owner, r.due]),
});

test("the document always has a section and a row to write in", () => {
  const empty = toDocument(
    safeSummary({ summary_markdown: "Kurz", sections: [7, { heading: " ", points: [" "] }] }),
  );
  assert.deepEqual(shape(empty), {
    overview: "Kurz",
    sections: [["", ""]],
    results: [["", "", ""]],
  });
  const full = toDocument(
    safeSummary({
      sections: [{ heading: "A", points: ["a1", "a2"] }],
      action_items: [{ task: "t", owner: "o", due_date: "d" }],
    }),
  );
  assert.deepEqual(shape(full), {
    overview: "",
    sections: [["A", "a1", "a2"]],
    results: [["t", "o", "d"]],
  });
  const ids = partOrder(full);
  assert.equal(new Set(ids).size, ids.length, "every part has its own identifier");
});

// A document of two sections (A: a1, a2; B: b1) and two rows (t1, t2), with its identifiers.
function sample() {
  const doc = toDocument(
    safeSummary({
      summary_markdown: "Überblick",
      sections: [
        { heading: "A", points: ["a1", "a2"] },
        { heading: "B", points: ["b1"] },
      ],
      action_items: [{ task: "t1" }, { task: "t2" }],
    }),
  );
  const [A, B] = doc.sections as [SummaryDocument["sections"][0], SummaryDocument["sections"][0]];
  const [t1, t2] = doc.results as [SummaryDocument["results"][0], SummaryDocument["results"][0]];
  return { doc, A, B, a1: A.points[0]!, a2: A.points[1]!, b1: B.points[0]!, t1, t2 };
}

test("the parts are in reading order, and arrows reach the neighbours", () => {
  const { doc, A, B, a1, a2, b1, t1, t2 } = sample();
  assert.deepEqual(partOrder(doc), [OVERVIEW, A.id, a1.id, a2.id, B.id, b1.id, t1.id, t2.id]);
  assert.equal(neighbour(doc, OVERVIEW, -1), undefined);
  assert.equal(neighbour(doc, OVERVIEW, 1), A.id);
  assert.equal(neighbour(doc, b1.id, 1), t1.id);
  assert.equal(neighbour(doc, t1.id, -1), b1.id);
  assert.equal(neighbour(doc, t2.id, 1), undefined);
  assert.equal(neighbour(doc, "gone", 1), undefined);
});

test("Enter and Backspace change the document's structure and place the caret", () => {
  const s = sample();
  const cases: Array<
    [
      string,
      () => ReturnType<typeof enterInTopic>,
      unknown,
      string | ((doc: SummaryDocument) => string),
      string,
    ]
  > = [
    [
      "Enter in a topic goes to its first point",
      () => enterInTopic(s.doc, s.A.id),
      shape(s.doc),
      s.a1.id,
      "start",
    ],
    [
      "Enter in a topic without points makes one",
      () => enterInTopic(removePoint(s.doc, s.B.id, s.b1.id, false).doc, s.B.id),
      {
        ...shape(s.doc),
        sections: [
          ["A", "a1", "a2"],
          ["B", ""],
        ],
      },
      (doc) => doc.sections[1]!.points[0]!.id,
      "start",
    ],
    [
      "Enter in a point adds an empty point after it",
      () => enterInPoint(s.doc, s.A.id, s.a1.id, false),
      {
        ...shape(s.doc),
        sections: [
          ["A", "a1", "", "a2"],
          ["B", "b1"],
        ],
      },
      (doc) => doc.sections[0]!.points[1]!.id,
      "start",
    ],
    [
      "Enter in an empty point that is not the last adds a point too",
      () => enterInPoint(s.doc, s.A.id, s.a1.id, true),
      {
        ...shape(s.doc),
        sections: [
          ["A", "a1", "", "a2"],
          ["B", "b1"],
        ],
      },
      (doc) => doc.sections[0]!.points[1]!.id,
      "start",
    ],
    [
      "Enter in an empty last point ends the section and starts a new one",
      () => enterInPoint(s.doc, s.A.id, s.a2.id, true),
      {
        ...shape(s.doc),
        sections: [
          ["A", "a1"],
          ["", ""],
          ["B", "b1"],
        ],
      },
      (doc) => doc.sections[1]!.id,
      "start",
    ],
    [
      "Backspace in an empty point removes it and goes to the end of the part before",
      () => removePoint(s.doc, s.A.id, s.a2.id, false),
      {
        ...shape(s.doc),
        sections: [
          ["A", "a1"],
          ["B", "b1"],
        ],
      },
      s.a1.id,
      "end",
    ],
    [
      "Backspace in the only point of a section with a topic keeps the section",
      () => removePoint(s.doc, s.B.id, s.b1.id, false),
      { ...shape(s.doc), sections: [["A", "a1", "a2"], ["B"]] },
      s.B.id,
      "end",
    ],
    [
      "Backspace in the only point of a section without topic removes the section",
      () => removePoint(s.doc, s.B.id, s.b1.id, true),
      { ...shape(s.doc), sections: [["A", "a1", "a2"]] },
      s.a2.id,
      "end",
    ],
    [
      "Backspace in an empty topic removes the section",
      () => removeSection(s.doc, s.B.id),
      { ...shape(s.doc), sections: [["A", "a1", "a2"]] },
      s.a2.id,
      "end",
    ],
    [
      "removing the first section goes to the overview",
      () => removeSection(s.doc, s.A.id),
      { ...shape(s.doc), sections: [["B", "b1"]] },
      OVERVIEW,
      "end",
    ],
    [
      "Enter in a task adds a row after it",
      () => enterInTask(s.doc, s.t1.id),
      {
        ...shape(s.doc),
        results: [
          ["t1", "", ""],
          ["", "", ""],
          ["t2", "", ""],
        ],
      },
      (doc) => doc.results[1]!.id,
      "start",
    ],
    [
      "Backspace in an empty task removes the row",
      () => removeRow(s.doc, s.t2.id),
      { ...shape(s.doc), results: [["t1", "", ""]] },
      s.t1.id,
      "end",
    ],
    [
      "the first row goes back to the last point",
      () => removeRow(s.doc, s.t1.id),
      { ...shape(s.doc), results: [["t2", "", ""]] },
      s.b1.id,
      "end",
    ],
  ];
  for (const [name, edit, expected, caretId, at] of cases) {
    const { doc, caret } = edit();
    assert.deepEqual(shape(doc), expected, name);
    assert.deepEqual(caret, { id: typeof caretId === "string" ? caretId : caretId(doc), at }, name);
  }
  assert.deepEqual(
    shape(s.doc).sections,
    [
      ["A", "a1", "a2"],
      ["B", "b1"],
    ],
    "the edits leave the original alone",
  );
});

test("removing the last section or row leaves an empty one to write in", () => {
  const one = toDocument(
    safeSummary({ sections: [{ heading: "", points: ["x"] }], action_items: [{ task: "t" }] }),
  );
  const withoutSection = removeSection(one, one.sections[0]!.id).doc;
  assert.deepEqual(shape(withoutSection).sections, [["", ""]]);
  assert.notEqual(withoutSection.sections[0]!.id, one.sections[0]!.id);
  assert.deepEqual(shape(removeRow(one, one.results[0]!.id).doc).results, [["", "", ""]]);
});

test("a long document opens with the sections that fit the first points", () => {
  const doc = toDocument(
    safeSummary({
      sections: [3, 4, 0, 5].map((count, s) => ({
        heading: `S${s}`,
        points: Array.from({ length: count }, (_, p) => `p${p}`),
      })),
    }),
  );
  const cases: Array<[number, string[]]> = [
    [0, ["S0"]],
    [2, ["S0"]],
    [3, ["S0"]],
    [6, ["S0"]],
    [7, ["S0", "S1", "S2"]],
    [11, ["S0", "S1", "S2"]],
    [12, ["S0", "S1", "S2", "S3"]],
    [100, ["S0", "S1", "S2", "S3"]],
  ];
  for (const [points, topics] of cases) {
    assert.deepEqual(
      openingSections(doc.sections, points).map((s) => s.topic),
      topics,
      String(points),
    );
  }
});

test("a load failure that names a missing summary means there is none yet", () => {
  const cases: Array<[string, boolean]> = [
    ["HTTP 404: SUMMARY_NOT_READY: no summary yet", true],
    ["Summary Not Found", true],
    ["Zusammenfassung nicht gefunden", true],
    ["NICHT GEFUNDEN", true],
    ["HTTP 500: INTERNAL: boom", false],
    ["send: connection refused", false],
    ["", false],
  ];
  for (const [text, missing] of cases) assert.equal(summaryMissing(text), missing, text);
});
