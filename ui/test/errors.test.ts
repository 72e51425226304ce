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

test("error text: a failed connection reads as a German sentence", () => {
  const unreachable =
    "Der Kalmora-Dienst ist nicht erreichbar. Bitte prüfen Sie die Internetverbindung und versuchen Sie es noch einmal.";
  const slow =
    "Der Kalmora-Dienst hat nicht rechtzeitig geantwortet. Bitte versuchen Sie es später noch einmal.";
  const noSound =
    "Der Audiodienst des Systems ist nicht erreichbar. Bitte prüfen Sie die Audioeinstellungen oder starten Sie den Computer neu.";
  const noBrowser =
    "Es ist kein Browser eingerichtet, der den Link öffnen kann. Bitte legen Sie einen Standardbrowser fest.";
  const noUpdates =
    "Der Update-Server ist nicht erreichbar. Bitte prüfen Sie die Internetverbindung und versuchen Sie es später noch einmal.";
  for (const [message, expected] of [
    [
      "send: error sending request for url (https://127.0.0.1:1/api/x): Connection refused",
      unreachable,
    ],
    [
      "send: error sending request for url (https://api.example/x): Could not resolve host",
      unreachable,
    ],
    ["send: Operation timed out after 30000 milliseconds with 0 bytes received", slow],
    ["send: Connection timed out after 30000 milliseconds", slow],
    ["input_devices: audio server: Connection refused", noSound],
    ["audio server: no answer within 10000 ms", noSound],
    ["open url: no handler opened https://app.example/r/1", noBrowser],
    ["Der Update-Server ist nicht erreichbar: Couldn't connect to server", noUpdates],
    [
      "Der Update-Server ist nicht erreichbar: Connection timed out after 30000 milliseconds",
      noUpdates,
    ],
    [
      "retry budget exhausted",
      "Der Upload ist 24 Stunden lang immer wieder gescheitert und wurde angehalten. Bitte versuchen Sie es erneut.",
    ],
    [
      "auth_expired",
      "Die Anmeldung war abgelaufen, der Upload wurde angehalten. Bitte versuchen Sie es erneut.",
    ],
    ["Upload abgelehnt: Datei zu groß", "Upload abgelehnt: Datei zu groß"],
    ["404 not found", "404 not found"],
  ] as const) {
    const warned: unknown[] = [];
    const warn = console.warn;
    console.warn = (...args: unknown[]) => warned.push(...args);
    try {
      assert.equal(errorText({ code: "Network", message }), expected, message);
    } finally {
      console.warn = warn;
    }
    assert.deepEqual(
      warned,
      expected === message ? [] : [message],
      "the core's text goes to the log",
    );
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
