// What the live view writes into the running recording's row, and how a form is taken back from
// a row that already holds it.
import { type ConsentRecord } from "./consent";
import { automaticSpeakerCount, MAX_SPEAKERS } from "./participants";

/** The fields of the live view that end up in the row. */
export interface LiveFields {
  title: string;
  client: string;
  participants: readonly string[];
  notes: string;
  consent: ConsentRecord | null;
  /** The count the user chose, or null to derive it from the participants. */
  speakerOverride: number | null;
}

/** The arguments of `recording_update_metadata`. */
export type MetadataArgs = {
  title: string | null;
  mandant: string | null;
  attendees: string[] | null;
  notes: string | null;
  consent: ConsentRecord | null;
  expectedSpeakers: number | null;
};

const textOrNull = (text: string) => text.trim() || null;

export function metadataArgs(fields: LiveFields, speakerCount: number | null): MetadataArgs {
  return {
    title: textOrNull(fields.title),
    mandant: textOrNull(fields.client),
    attendees: fields.participants.length > 0 ? [...fields.participants] : null,
    notes: textOrNull(fields.notes),
    consent: fields.consent,
    expectedSpeakers: speakerCount,
  };
}

/** The part of a `recording_get` answer a form is restored from. */
export interface StoredRecording {
  title: string | null;
  metadataJson: string | null;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

function storedObject(json: string | null): Record<string, unknown> {
  if (json === null) return {};
  try {
    const value: unknown = JSON.parse(json);
    return isObject(value) ? value : {};
  } catch {
    return {};
  }
}

/**
 * The fields a row holds, so that writing them back changes nothing: a stored speaker count that
 * the participants would not give by themselves comes back as the user's choice.
 */
export function fieldsFromRow(
  row: StoredRecording,
  ownName: string | null | undefined,
): LiveFields {
  const stored = storedObject(row.metadataJson);
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  const participants = Array.isArray(stored.attendees)
    ? stored.attendees.filter((name): name is string => typeof name === "string")
    : [];
  const speakers = stored.expected_speakers;
  const chosen =
    typeof speakers === "number" &&
    Number.isInteger(speakers) &&
    speakers >= 1 &&
    speakers <= MAX_SPEAKERS
      ? speakers
      : null;
  return {
    title: row.title ?? "",
    client: text(stored.mandant),
    participants,
    notes: text(stored.notes),
    // The core keeps the record as the page built it.
    consent: isObject(stored.consent) ? (stored.consent as unknown as ConsentRecord) : null,
    speakerOverride: chosen === automaticSpeakerCount(participants, ownName) ? null : chosen,
  };
}
