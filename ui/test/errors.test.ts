import assert from "node:assert/strict";
import { test } from "node:test";
import { errorText, isSignedOut } from "../src/rules/errors";

test("error text: message, else code, else the error itself", () => {
  for (const [error, expected] of [
    [{ code: "Network", message: "Keine Verbindung" }, "Keine Verbindung"],
    [{ code: "Network", message: "" }, "Network"],
    [{ code: "Network" }, "Network"],
    [{ message: 42, code: "Io" }, "Io"],
    ["command x not found", "command x not found"],
    [new Error("kaputt"), "kaputt"],
    [{}, "[object Object]"],
    [null, "null"],
    [undefined, "undefined"],
  ] as const) {
    assert.equal(errorText(error), expected, JSON.stringify(error));
  }
});

test("signed-out test", () => {
  for (const [error, expected] of [
    [{ code: "NotAuthenticated", message: "Bitte anmelden" }, true],
    [{ code: "Network" }, false],
    ["NotAuthenticated", false],
    [null, false],
  ] as const) {
    assert.equal(isSignedOut(error), expected, JSON.stringify(error));
  }
});
