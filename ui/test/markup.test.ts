import assert from "node:assert/strict";
import { test } from "node:test";
import { type NodeLike, readBack, type Segment, splitMarkup } from "../src/rules/markup";

const text = (value: string): Segment => ({ kind: "text", text: value });

test("a text is split into plain, bold, italic and highlighted segments", () => {
  const cases: Array<[string, Segment[]]> = [
    ["", []],
    ["ganz schlicht", [text("ganz schlicht")]],
    [
      "ein **fettes** und ein *schräges* Wort, a < b",
      [
        text("ein "),
        { kind: "bold", children: [text("fettes")] },
        text(" und ein "),
        { kind: "italic", children: [text("schräges")] },
        text(" Wort, a < b"),
      ],
    ],
    ["==wichtig==", [{ kind: "mark", children: [text("wichtig")] }]],
    [
      "==sehr **wichtig**==",
      [{ kind: "mark", children: [text("sehr "), { kind: "bold", children: [text("wichtig")] }] }],
    ],
    // Unclosed frames stay text; any piece framed by asterisks is italic, across lines too.
    ["2 * 3 = 6", [text("2 * 3 = 6")]],
    ["a ** b", [text("a ** b")]],
    ["**", [{ kind: "italic", children: [] }]],
    ["*a\nb*", [{ kind: "italic", children: [text("a\nb")] }]],
    ["==", [text("==")]],
    ["<img src=x onerror=alert(1)>", [text("<img src=x onerror=alert(1)>")]],
  ];
  for (const [input, expected] of cases)
    assert.deepEqual(splitMarkup(input), expected, JSON.stringify(input));
});

// Plain objects in the shape of DOM nodes, as an edited part holds them.
const t = (value: string): NodeLike => ({
  nodeType: 3,
  nodeName: "#text",
  nodeValue: value,
  childNodes: [],
});
const el = (name: string, ...children: NodeLike[]): NodeLike => ({
  nodeType: 1,
  nodeName: name,
  nodeValue: null,
  childNodes: children,
});
const comment: NodeLike = { nodeType: 8, nodeName: "#comment", nodeValue: "x", childNodes: [] };

test("an edited part is read back into the markup notation", () => {
  const cases: Array<[NodeLike, string]> = [
    [el("DIV"), ""],
    [el("DIV", t("a < b & c")), "a < b & c"],
    [
      el("DIV", t("ein "), el("B", t("fettes")), t(" und "), el("I", t("schräges")), t(" Wort")),
      "ein **fettes** und *schräges* Wort",
    ],
    [el("DIV", el("STRONG", t("x")), el("EM", t("y")), el("MARK", t("z"))), "**x***y*==z=="],
    [el("DIV", t("Zeile 1"), el("BR"), t("Zeile 2")), "Zeile 1\nZeile 2"],
    // Blocks the browser makes on its own start a new line, but never an empty first one.
    [el("DIV", t("eins"), el("DIV", t("zwei")), el("DIV", t("drei"))), "eins\nzwei\ndrei"],
    [el("DIV", el("DIV", t("eins"))), "eins"],
    [el("DIV", t("eins"), el("BR"), el("DIV", t("zwei"))), "eins\nzwei"],
    // Other elements give their text; formats around nothing leave nothing.
    [el("DIV", el("SPAN", t("a")), el("B"), el("I", el("B")), comment, t("b")), "ab"],
    [el("DIV", el("B", t("fett "), el("I", t("und schräg")))), "**fett *und schräg***"],
  ];
  for (const [node, expected] of cases) assert.equal(readBack(node), expected);
});

test("what is read back splits into the segments it was built from", () => {
  const segments = splitMarkup("ein **fettes** und ==markiertes== Wort");
  const build = (list: Segment[]): NodeLike[] =>
    list.map((s) =>
      s.kind === "text"
        ? t(s.text)
        : el({ bold: "B", italic: "I", mark: "MARK" }[s.kind], ...build(s.children)),
    );
  assert.equal(readBack(el("DIV", ...build(segments))), "ein **fettes** und ==markiertes== Wort");
});
