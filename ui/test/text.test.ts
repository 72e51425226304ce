import assert from "node:assert/strict";
import { test } from "node:test";
import { initials, isEmail } from "../src/rules/text";

test("e-mail check", () => {
  for (const [text, expected] of [
    ["anna@kanzlei.de", true],
    ["  anna@kanzlei.de  ", true],
    ["a.b@sub.kanzlei.law", true],
    ["anna@kanzlei.d", false],
    ["anna kanzlei@x.de", false],
    ["anna@@kanzlei.de", false],
    ["@kanzlei.de", false],
    ["anna@", false],
    ["anna@kanzlei", false],
    ["", false],
  ] as const) {
    assert.equal(isEmail(text), expected, text);
  }
});

test("initials", () => {
  for (const [name, email, expected] of [
    ["Anna Berger", "a@x.de", "AB"],
    ["anna", "x@y.de", "A"],
    ["  Jörg  von Alt ", null, "JV"],
    [null, "max.muster@kanzlei.de", "MM"],
    ["", "mustermann@kanzlei.de", "MK"],
    ["   ", null, "K"],
    [null, null, "K"],
    ["Élodie", null, "É"],
  ] as const) {
    assert.equal(initials(name, email), expected, `${name} ${email}`);
  }
});
