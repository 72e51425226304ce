// The style sheet's colours as people read them: text at least 4.5:1 against the ground it sits
// on, and a focus indicator of at least 3:1 on every focusable element.
import assert from "node:assert/strict";
import { test } from "node:test";
import css from "../src/style.css";

type Rgba = [number, number, number, number];

interface Rule {
  selector: string;
  declarations: Map<string, string>;
}

/** The innermost rules, so that those inside `@media` count as well. */
function rules(sheet: string): Rule[] {
  const text = sheet.replace(/\/\*[\s\S]*?\*\//g, "").replace(/@import[^;]*;/g, "");
  return [...text.matchAll(/([^{}]+)\{([^{}]*)\}/g)].map(([, selector, body]) => ({
    selector: selector.trim(),
    declarations: new Map(
      body
        .split(";")
        .map((part) => part.split(/:(.*)/s).map((piece) => piece.trim()))
        .filter(([name, value]) => name && value)
        .map(([name, value]) => [name, value]),
    ),
  }));
}

const sheet = rules(css);
const variables = sheet.find((rule) => rule.selector === ":root")!.declarations;

/** A colour value of the sheet, or null for one that is not a plain colour (inherit, gradients). */
function colour(value: string): Rgba | null {
  const named = /^var\((--[\w-]+)\)$/.exec(value);
  if (named) return colour(variables.get(named[1]) ?? "");
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(value);
  if (hex) {
    const digits = hex[1].length === 3 ? [...hex[1]].map((d) => d + d).join("") : hex[1];
    return [0, 2, 4].map((at) => parseInt(digits.slice(at, at + 2), 16)).concat(1) as Rgba;
  }
  const rgb = /^rgb\((\d+) (\d+) (\d+)(?: \/ ([\d.]+))?\)$/.exec(value);
  if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), Number(rgb[4] ?? 1)];
  return null;
}

const over = ([r, g, b, a]: Rgba, [R, G, B]: Rgba): Rgba => [
  r * a + R * (1 - a),
  g * a + G * (1 - a),
  b * a + B * (1 - a),
  1,
];

const luminance = ([r, g, b]: Rgba) => {
  const linear = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
};

function ratio(front: Rgba, ground: Rgba): number {
  const [a, b] = [luminance(over(front, ground)), luminance(ground)];
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

const named = (name: string) => colour(`var(--${name})`)!;
// The neutral grounds of the views; a tinted box sits on the paper or on a surface.
const GROUNDS = ["paper", "paper-sunk", "surface"];
const TINTED_ON = ["paper", "surface"];

/**
 * The grounds a rule's text or ring is seen on: its own background; else that of the box its
 * selector places it in ("box element"); else the views' grounds.
 */
function groundsOf(rule: Rule): { name: string; rgba: Rgba }[] {
  const own = rule.declarations.get("background") ?? rule.declarations.get("background-color");
  const background = own === undefined ? null : colour(own);
  if (background !== null && background[3] === 1) return [{ name: own!, rgba: background }];
  if (background !== null) {
    return TINTED_ON.map((name) => ({
      name: `${own} on ${name}`,
      rgba: over(background, named(name)),
    }));
  }
  const box = rule.selector.split(/\s+/).slice(0, -1).join(" ");
  const holder = sheet.find((each) => each.selector === box);
  if (holder) return groundsOf(holder);
  return GROUNDS.map((name) => ({ name, rgba: named(name) }));
}

test("every text colour of the sheet reads at least 4.5:1 on its ground", () => {
  const failures: string[] = [];
  let checked = 0;
  for (const rule of sheet) {
    const value = rule.declarations.get("color");
    const text = value === undefined ? null : colour(value);
    if (text === null) continue;
    for (const ground of groundsOf(rule)) {
      checked += 1;
      const measured = ratio(text, ground.rgba);
      if (measured < 4.5) {
        failures.push(`${rule.selector}: ${value} on ${ground.name} is ${measured.toFixed(2)}:1`);
      }
    }
  }
  assert.ok(checked > 50, `only ${checked} pairs found: the sheet was not read`);
  assert.deepEqual(failures, []);
});

test("the focus indicator stands at least 3:1 against the ground around it", () => {
  const failures: string[] = [];
  const outlines = sheet.filter((rule) => /:focus/.test(rule.selector));
  assert.ok(
    outlines.some((rule) => rule.selector === ":focus-visible" && rule.declarations.has("outline")),
    "no focus ring for every element",
  );
  for (const rule of outlines) {
    const outline = rule.declarations.get("outline") ?? rule.declarations.get("outline-color");
    if (outline === undefined || /^(none|0)$/.test(outline)) continue;
    const drawn = colour(outline.split(/ (?![^(]*\))/).at(-1)!);
    if (drawn === null) {
      failures.push(`${rule.selector}: outline ${outline} draws no ring`);
      continue;
    }
    for (const ground of groundsOf(rule)) {
      const measured = ratio(drawn, ground.rgba);
      if (measured < 3)
        failures.push(`${rule.selector}: ring on ${ground.name} is ${measured.toFixed(2)}:1`);
    }
  }
  assert.deepEqual(failures, []);
});

test("no focusable element hides its focus ring", () => {
  // A field drawn without a frame of its own shows the ring on the box that holds it.
  const framed = new Map([[".combo-input", ".combo:focus-within"]]);
  const hidden = sheet.filter((rule) => /^(none|0)$/.test(rule.declarations.get("outline") ?? ""));
  for (const rule of hidden) {
    for (const selector of rule.selector.split(",").map((part) => part.trim())) {
      const element = selector.replace(/:focus(-visible)?$/, "");
      const frame = framed.get(element);
      assert.ok(frame, `${selector} hides the focus ring`);
      const box = sheet.find((each) => each.selector.split(/,\s*/).includes(frame));
      assert.match(box?.declarations.get("outline") ?? "", /solid/, `${frame} draws no ring`);
    }
  }
});
