import assert from "node:assert/strict";
import { test } from "node:test";
import { summaryMarkdown } from "../src/rules/markdown";
import type { SummaryTexts } from "../src/rules/summary";

const row = (task: string, owner = "", due = "") => ({ task, owner, due });

test("the document is written back as Markdown", () => {
  const cases: Array<[string, SummaryTexts, string]> = [
    [
      "overview, a section and a result",
      {
        overview: "A",
        sections: [{ topic: "B", points: ["c", "d"] }],
        results: [row("e", "f", "g")],
      },
      "A\n\n## B\n\n- c\n- d\n\n## Ergebnisse\n\n- e – Verantwortlich: f – Frist: g\n",
    ],
    [
      "nothing at all",
      { overview: " ", sections: [{ topic: "", points: [""] }], results: [row("")] },
      "\n",
    ],
    [
      "texts are trimmed, blank points and empty sections left out",
      {
        overview: "  Kurz\nund gut \n",
        sections: [
          { topic: "  ", points: [" ", "\n"] },
          { topic: " Budget ", points: [" mehr **Geld** ", "  "] },
        ],
        results: [],
      },
      "Kurz\nund gut\n\n## Budget\n\n- mehr **Geld**\n",
    ],
    [
      "a section without topic gives its points only",
      { overview: "A", sections: [{ topic: "", points: ["x"] }], results: [] },
      "A\n- x\n",
    ],
    [
      "a topic without points stands alone",
      { overview: "", sections: [{ topic: "Offen", points: [] }], results: [] },
      "## Offen\n",
    ],
    [
      "a blank task is not written back, even with responsible and due date",
      {
        overview: "",
        sections: [],
        results: [row(" ", "Anna", "morgen"), row("Angebot"), row("Rechnung", " ", " 1.1. ")],
      },
      "## Ergebnisse\n\n- Angebot\n- Rechnung – Frist: 1.1.\n",
    ],
    [
      "responsible without due date",
      { overview: "", sections: [], results: [row("Angebot", " Ben ")] },
      "## Ergebnisse\n\n- Angebot – Verantwortlich: Ben\n",
    ],
  ];
  for (const [name, summary, expected] of cases)
    assert.equal(summaryMarkdown(summary), expected, name);
});
