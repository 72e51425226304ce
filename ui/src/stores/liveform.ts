// What the user entered for the running recording. It lives as long as the page, so leaving the
// live view (settings from the tray, the detail view) and coming back keeps every field; a form
// the page does not hold yet (after a reload) is first read back from the recording's row, and
// nothing is written before that.
import { signal } from "@preact/signals";
import { invoke, listen } from "../bridge";
import { type ConsentMethod, DEFAULT_CONSENT_METHOD, isConsentMethod } from "../rules/consent";
import { fieldsFromRow, type LiveFields, metadataArgs } from "../rules/metadata";
import { automaticSpeakerCount, withParticipant } from "../rules/participants";
import { signIn } from "./signin";

export interface LiveForm extends LiveFields {
  /** The user asked to adjust the automatic speaker count. */
  adjust: boolean;
  method: ConsentMethod;
  scriptShown: boolean;
}

/** The form apart from its notes. */
export type LiveFormRest = Omit<LiveForm, "notes">;

const WRITE_DELAY_MS = 400;
const WRITTEN: readonly (keyof LiveFields)[] = [
  "title",
  "client",
  "participants",
  "notes",
  "consent",
  "speakerOverride",
];

// The notes change with every key typed into them and are shown by the notes field alone, so they
// are a signal of their own: a key there leaves the rest of the view as it is.
export const liveForm = {
  /** The recording the form belongs to. */
  id: signal<string | null>(null),
  /** The form without its notes, or null until it is restored. */
  form: signal<LiveFormRest | null>(null),
  notes: signal(""),
  /** A participant's name typed but not entered yet. */
  participantDraft: signal(""),
};

const ownName = () => signIn.value.value.user?.displayName;

/** The speaker count the form gives: the user's choice, else derived from the participants. */
export function speakerCount(
  form: Pick<LiveFields, "participants" | "speakerOverride">,
): number | null {
  return form.speakerOverride ?? automaticSpeakerCount(form.participants, ownName());
}

let timer: ReturnType<typeof setTimeout> | null = null;
// Writes go one after another, so an older one never lands after a newer one.
let writing: Promise<void> = Promise.resolve();

function cancelWrite() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

/**
 * Writes the form into its recording at once, also when that has just stopped: the core takes it
 * until the recording leaves for the service. Failures are ignored.
 */
export function writeLiveForm(): Promise<void> {
  cancelWrite();
  const id = liveForm.id.value;
  writing = writing.then(async () => {
    const form = liveForm.form.value;
    if (!form || id === null || id !== liveForm.id.value) return;
    const fields = { ...form, notes: liveForm.notes.value };
    await invoke("recording_update_metadata", {
      id,
      ...metadataArgs(fields, speakerCount(fields)),
    }).catch(() => {});
  });
  return writing;
}

/** Changes the form; a change of what the row holds is written 400 ms after the last one. */
export function editLiveForm(change: Partial<LiveForm>) {
  const form = liveForm.form.value;
  if (!form) return;
  const { notes, ...rest } = change;
  if (notes !== undefined) liveForm.notes.value = notes;
  if (Object.keys(rest).length > 0) liveForm.form.value = { ...form, ...rest };
  if (!WRITTEN.some((key) => key in change)) return;
  cancelWrite();
  timer = setTimeout(() => void writeLiveForm(), WRITE_DELAY_MS);
}

/**
 * Takes a participant's name left typed in its field as entered, as the user sees it there: when
 * the field is left and when the recording stops.
 */
export function takeParticipantDraft() {
  const form = liveForm.form.value;
  const typed = liveForm.participantDraft.value.trim();
  if (!form || typed === "") return;
  liveForm.participantDraft.value = "";
  editLiveForm({ participants: withParticipant(form.participants, typed) });
}

/** Writes a change waiting for its timer now (the view is going away). */
export function flushLiveForm() {
  if (timer !== null) void writeLiveForm();
}

/**
 * Writes what was typed just before a stop from outside (shortcut, tray, silence) into the
 * stopped recording; answers the function that stops listening.
 */
export function followLiveFormStops(): () => void {
  return listen("recording:stopped", ({ payload }) => {
    if (payload !== liveForm.id.value) return;
    takeParticipantDraft();
    flushLiveForm();
  });
}

/**
 * Makes the form of recording `id` available: kept if the page holds it, else read back from its
 * row. A failure is the caller's to retry; the form stays unavailable meanwhile.
 */
export async function restoreLiveForm(id: string): Promise<void> {
  if (liveForm.id.value === id && liveForm.form.value) return;
  if (liveForm.id.value !== id) {
    cancelWrite();
    liveForm.id.value = id;
    liveForm.form.value = null;
    liveForm.participantDraft.value = "";
  }
  const row = await invoke("recording_get", { id });
  if (liveForm.id.value !== id || liveForm.form.value) return;
  const { notes, ...fields } = fieldsFromRow(row, ownName());
  const method = fields.consent?.method;
  liveForm.notes.value = notes;
  liveForm.form.value = {
    ...fields,
    adjust: false,
    method: isConsentMethod(method) ? method : DEFAULT_CONSENT_METHOD,
    scriptShown: false,
  };
}
