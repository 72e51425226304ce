// What the recordings list shows for a row: its status display, its one action, its badges and
// the delete question.

/** An item of `recordings_list`, with the keys the page reads. */
export interface RecordingRow {
  key: string;
  localId: string | null;
  remoteId: string | null;
  title: string | null;
  status: string;
  createdAt: string;
  mandant: string | null;
  errorMessage: string | null;
  consentPending: boolean;
  canOpen: boolean;
}

export type Dot = "recording" | "warning" | "done" | "error" | "none";
export type Tone = "neutral" | "success" | "warning" | "error";

export interface StatusDisplay {
  label: string;
  dot: Dot;
  badge: Tone;
}

const STATUS = new Map<string, StatusDisplay>([
  ["recording", { label: "Nimmt auf", dot: "recording", badge: "neutral" }],
  ["awaiting_consent", { label: "Einwilligung ausstehend", dot: "warning", badge: "warning" }],
  ["uploading", { label: "Wird hochgeladen", dot: "recording", badge: "neutral" }],
  ["processing", { label: "Wird verarbeitet", dot: "warning", badge: "neutral" }],
  ["completed", { label: "Abgeschlossen", dot: "done", badge: "success" }],
  ["failed", { label: "Fehlgeschlagen", dot: "error", badge: "error" }],
]);

export function statusDisplay(status: string): StatusDisplay {
  return STATUS.get(status) ?? { label: status, dot: "none", badge: "neutral" };
}

export type RowAction = "consent" | "retry" | "open" | "dashboard" | null;

/** The one action a row offers: the first that applies. */
export function rowAction(row: RecordingRow): RowAction {
  if (row.consentPending) return "consent";
  if (row.localId && row.status === "failed") return "retry";
  if (row.canOpen && row.remoteId && row.status === "completed") return "open";
  if (row.canOpen && row.remoteId) return "dashboard";
  return null;
}

const inFlight = (status: string) => status === "recording" || status === "uploading";

/** Whether the row carries the "Nur lokal" badge: never uploaded and not on its way. */
export function isLocalOnly(row: RecordingRow): boolean {
  return !row.remoteId && !inFlight(row.status);
}

export function canDelete(row: RecordingRow): boolean {
  return !inFlight(row.status);
}

export function deleteQuestion(row: RecordingRow): string {
  return row.remoteId
    ? "Diese Aufnahme endgültig löschen? Sie wird auch aus dem Web-Dashboard entfernt."
    : "Diese Aufnahme löschen? Der lokale Eintrag und die Datei werden entfernt.";
}

const SHOWN_KEYS = [
  "key",
  "localId",
  "remoteId",
  "title",
  "status",
  "createdAt",
  "mandant",
  "errorMessage",
  "consentPending",
  "canOpen",
] as const satisfies readonly (keyof RecordingRow)[];

/** Whether two answers show the same rows, so a reload that changed nothing redraws nothing. */
export function sameRows(a: readonly RecordingRow[], b: readonly RecordingRow[]): boolean {
  return (
    a.length === b.length && a.every((row, i) => SHOWN_KEYS.every((key) => row[key] === b[i][key]))
  );
}
