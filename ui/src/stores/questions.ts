// What was typed into a recording's question field and not asked yet. It outlives the detail view,
// which a recording started meanwhile takes off the screen until it stops.
const drafts = new Map<string, string>();

export const questionDraft = (remoteId: string): string => drafts.get(remoteId) ?? "";

export function keepQuestionDraft(remoteId: string, text: string): void {
  if (text === "") drafts.delete(remoteId);
  else drafts.set(remoteId, text);
}

/** The next sign-in may be another user's. */
export function forgetQuestionDrafts(): void {
  drafts.clear();
}
