import assert from "node:assert/strict";
import { test } from "node:test";
import {
  canDelete,
  deleteQuestion,
  isLocalOnly,
  rowAction,
  statusDisplay,
  type RecordingRow,
} from "../src/rules/recordings";

function row(fields: Partial<RecordingRow>): RecordingRow {
  return {
    key: "k",
    localId: "l1",
    remoteId: null,
    title: null,
    status: "completed",
    createdAt: "2026-12-14T08:00:00Z",
    mandant: null,
    errorMessage: null,
    consentPending: false,
    canOpen: false,
    ...fields,
  };
}

test("status table", () => {
  for (const [status, label, dot, badge] of [
    ["recording", "Nimmt auf", "recording", "neutral"],
    ["awaiting_consent", "Einwilligung ausstehend", "warning", "warning"],
    ["uploading", "Wird hochgeladen", "recording", "neutral"],
    ["processing", "Wird verarbeitet", "warning", "neutral"],
    ["completed", "Abgeschlossen", "done", "success"],
    ["failed", "Fehlgeschlagen", "error", "error"],
    ["archived", "archived", "none", "neutral"],
    ["constructor", "constructor", "none", "neutral"],
  ] as const) {
    assert.deepEqual(statusDisplay(status), { label, dot, badge }, status);
  }
});

test("the one action of a row is the first that applies", () => {
  for (const [fields, expected] of [
    [{ status: "awaiting_consent", consentPending: true }, "consent"],
    [{ status: "failed", consentPending: true, remoteId: "r", canOpen: true }, "consent"],
    [{ status: "failed" }, "retry"],
    [{ status: "failed", localId: null, remoteId: "r", canOpen: true }, "dashboard"],
    [{ status: "completed", remoteId: "r", canOpen: true }, "open"],
    [{ status: "completed", remoteId: "r", canOpen: false }, null],
    [{ status: "completed", remoteId: null, canOpen: true }, null],
    [{ status: "processing", remoteId: "r", canOpen: true }, "dashboard"],
    [{ status: "uploading" }, null],
  ] as const) {
    assert.equal(rowAction(row(fields)), expected, JSON.stringify(fields));
  }
});

test("'Nur lokal' and delete depend on the status", () => {
  for (const [fields, localOnly, deletable] of [
    [{ status: "awaiting_consent" }, true, true],
    [{ status: "completed", remoteId: "r" }, false, true],
    [{ status: "failed" }, true, true],
    [{ status: "recording" }, false, false],
    [{ status: "uploading" }, false, false],
    [{ status: "processing", remoteId: "r" }, false, true],
  ] as const) {
    const item = row(fields);
    assert.equal(isLocalOnly(item), localOnly, JSON.stringify(fields));
    assert.equal(canDelete(item), deletable, JSON.stringify(fields));
  }
});

test("the delete question says whether the dashboard loses the recording too", () => {
  assert.match(deleteQuestion(row({ remoteId: "r" })), /auch aus dem Web-Dashboard entfernt/);
  assert.equal(
    deleteQuestion(row({ remoteId: null })),
    "Diese Aufnahme löschen? Der lokale Eintrag und die Datei werden entfernt.",
  );
});
