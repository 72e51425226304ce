// Who takes part in a recording: the names typed as tags, the suggestions offered for them, and
// the number of speakers they imply.

/** Most speakers the core accepts as an expectation. */
export const MAX_SPEAKERS = 99;
/** Most suggestions a field lists at once. */
export const MAX_SUGGESTIONS = 8;

const folded = (name: string) => name.trim().toLowerCase();

/** Distinct participants besides the user: case and outer blanks ignored, blanks and the user's own name left out. */
export function countedParticipants(
  participants: readonly string[],
  ownName: string | null | undefined,
): number {
  const own = folded(ownName ?? "");
  const names = new Set(participants.map(folded));
  names.delete("");
  if (own !== "") names.delete(own);
  return names.size;
}

/** The participants plus the user, or null while no participant is named. */
export function automaticSpeakerCount(
  participants: readonly string[],
  ownName: string | null | undefined,
): number | null {
  if (participants.length === 0) return null;
  return Math.min(countedParticipants(participants, ownName) + 1, MAX_SPEAKERS);
}

const german = new Intl.Collator("de");

/** Standing consents and known participants as one list, each name once, in German order. */
export function participantSuggestions(
  standing: readonly string[],
  known: readonly string[],
): string[] {
  return [...new Set([...standing, ...known])].sort(german.compare);
}

/** The candidates that contain the typed text, ignoring case and outer blanks; at most eight. */
export function matching(candidates: readonly string[], typed: string): string[] {
  const needle = folded(typed);
  return candidates.filter((name) => name.toLowerCase().includes(needle)).slice(0, MAX_SUGGESTIONS);
}

/** The tags after adding `name`: its trimmed form, unless that is blank or already a tag. */
export function withParticipant(participants: readonly string[], name: string): readonly string[] {
  const trimmed = name.trim();
  if (trimmed === "" || participants.includes(trimmed)) return participants;
  return [...participants, trimmed];
}

/** The participants whose name a standing consent covers. */
export function coveredByStanding(
  participants: readonly string[],
  standing: readonly string[],
): string[] {
  const covered = new Set(standing.map(folded));
  return participants.filter((name) => covered.has(folded(name)));
}
