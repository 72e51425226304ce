// The recordings list's data: its rows, reloaded every 4 s, on the recording events, after each
// action and when the service's rows come late, and what the list hands to the live view and the
// consent dialog.
import { signal } from "@preact/signals";
import { invoke, listen } from "../bridge";
import type { ListedRows, Suggestions } from "../commands";
import { errorText } from "../rules/errors";
import { type RecordingRow, sameRows } from "../rules/recordings";
import { createReloader } from "../rules/reload";
import { refreshRecording } from "./recording";

const RELOAD_MS = 4000;
/** How long an error stands at least: a reload that succeeds meanwhile leaves it. */
const ERROR_KEPT_MS = 10_000;
const NO_SUGGESTIONS: Suggestions = { mandanten: [], teilnehmer: [] };

export const list = {
  /** The rows last shown: coming back to the list shows them at once instead of waiting for a
   * service that may take its time. */
  rows: signal<RecordingRow[]>([]),
  /** Loads of the rows on their way while the list is shown. */
  loading: signal(0),
  error: signal<string | null>(null),
  suggestions: signal<Suggestions>(NO_SUGGESTIONS),
  voiceRecognition: signal(false),
  /** The row whose consent dialog is open. */
  consentRow: signal<RecordingRow | null>(null),
  /** The row whose action is under way, and what it does. */
  acting: signal<{ key: string; doing: string } | null>(null),
  /** The refusal the consent dialog shows. */
  consentError: signal<string | null>(null),
};

let errorShownAt = 0;

/** Shows an error under the list, or clears it (null); the user's next action replaces it. */
export function showListError(text: string | null): void {
  list.error.value = text;
  errorShownAt = performance.now();
}

/** Opens the consent dialog for `row`, or closes it (null). */
export function showConsentFor(row: RecordingRow | null): void {
  list.consentRow.value = row;
  list.consentError.value = null;
}

// A row deleted meanwhile takes its dialog along; a refusal the dialog showed stays under the list.
function closeConsentOfGoneRow(rows: readonly RecordingRow[]) {
  const open = list.consentRow.value;
  if (!open || rows.some((row) => row.localId === open.localId)) return;
  const refusal = list.consentError.value;
  showConsentFor(null);
  if (refusal) showListError(refusal);
}

// Start-up figure for diagnostics and benchmarks: the first rows painted. A task queued from the
// frame's callback runs once that frame has been painted.
let firstRowsMarked = false;
function markFirstRows(rows: RecordingRow[]) {
  if (firstRowsMarked || rows.length === 0) return;
  firstRowsMarked = true;
  requestAnimationFrame(() => setTimeout(() => performance.mark("kalmora:first-rows-painted")));
}

/** How long a list with no rows to show waits for the service before it shows the local ones;
 * the service's rows follow when they come ("recordings:service_rows"). */
const FIRST_SERVICE_WAIT_MS = 500;

// The hash the core gave for the rows in `list.rows`: the core answers a reload that would bring
// the same rows with the hash alone.
let shownHash = "";

const askRows = (serviceWaitMs?: number) =>
  invoke("recordings_list", { limit: 50, offset: 0, serviceWaitMs, shownHash });

// Rows asked before the list is shown, taken by its first load while they are fresh.
let early: { rows: Promise<ListedRows>; askedAt: number } | null = null;

/** Asks for the rows now, so that a list shown soon after need not wait a round trip for them. */
export function askRowsEarly(): void {
  const rows = askRows(FIRST_SERVICE_WAIT_MS);
  rows.catch(() => {}); // a refusal is the first load's to show, if the list is shown at all
  early = { rows, askedAt: performance.now() };
}

function takeEarlyRows(): Promise<ListedRows> | null {
  const taken = early;
  early = null;
  return taken && performance.now() - taken.askedAt < RELOAD_MS ? taken.rows : null;
}

/** Forgets the rows last shown: the next sign-in may be another user's. */
export function forgetShownRows(): void {
  list.rows.value = [];
  shownHash = "";
}

// Loads the rows of the list being shown; none while it is not.
let loadRows: () => Promise<void> = async () => {};

/** Loads the rows now; resolves once the answer was applied, dropped or reported. */
export const reloadList = (): Promise<void> => loadRows();

const loadSuggestions = () =>
  invoke("recordings_suggestions").then(
    (answer) => void (list.suggestions.value = answer),
    () => {},
  );

/** Opens the consent dialog for a row of the latest list, if it is there and `when` holds. */
function openConsentFor(localId: unknown, when: (row: RecordingRow) => boolean) {
  const row = list.rows.value.find((candidate) => candidate.localId === localId);
  if (row && when(row)) showConsentFor(row);
}

/** Starts what the shown list needs: its rows, suggestions and events. The answer ends it. */
export function showList(): () => void {
  let shown = true;
  list.loading.value = 0;
  showListError(null);
  list.suggestions.value = NO_SUGGESTIONS;
  list.voiceRecognition.value = false;
  showConsentFor(null);

  const reloader = createReloader<ListedRows>({
    load: () =>
      takeEarlyRows() ?? askRows(list.rows.value.length === 0 ? FIRST_SERVICE_WAIT_MS : undefined),
    apply: ({ hash, rows }) => {
      if (performance.now() - errorShownAt >= ERROR_KEPT_MS) list.error.value = null;
      if (!rows) {
        // Unchanged from rows asked about before newer ones were applied: ask for those again.
        if (hash !== shownHash) void reloader.reload(true);
        return;
      }
      shownHash = hash;
      closeConsentOfGoneRow(rows);
      if (sameRows(list.rows.value, rows)) return;
      list.rows.value = rows;
      markFirstRows(rows);
    },
    fail: (failure, silent) => {
      if (!silent) showListError(errorText(failure));
    },
    periodMs: RELOAD_MS,
  });
  const load = async () => {
    if (shown) list.loading.value++;
    await reloader.reload();
    if (shown) list.loading.value--;
  };
  loadRows = load;

  reloader.start();
  // Each answer applies on its own: a slow service holds up neither the rows nor the events.
  void load();
  void invoke("voice_recognition_enabled").then(
    (answer) => void (shown && (list.voiceRecognition.value = answer)),
    () => {},
  );
  void refreshRecording().catch(() => {});
  void loadSuggestions();
  const offs = [
    listen("recording:started", () => void load()),
    listen("recording:stopped", async ({ payload }) => {
      await load();
      if (shown) openConsentFor(payload, (row) => row.consentPending);
    }),
    listen("recording:awaiting_consent", async ({ payload }) => {
      await load();
      if (shown) openConsentFor(payload, () => true);
    }),
    listen("recording:processed", () => void loadSuggestions()),
    listen("recordings:service_rows", () => void reloader.reload(true)),
  ];
  return () => {
    shown = false;
    if (loadRows === load) loadRows = async () => {};
    reloader.stop();
    offs.forEach((off) => off());
  };
}
