// How the page reads a command's rejection.

/** The core's own text of an error: its message, else its code, else the error itself. */
function rawText(error: unknown): string {
  if (error && typeof error === "object") {
    const { message, code } = error as { message?: unknown; code?: unknown };
    if (typeof message === "string" && message !== "") return message;
    if (typeof code === "string") return code;
  }
  return String(error);
}

export const SERVICE_UNREACHABLE =
  "Der Kalmora-Dienst ist nicht erreichbar. Bitte prüfen Sie die Internetverbindung und versuchen Sie es noch einmal.";

// Failures of the machine's connections, which say nothing to a user in the core's words; the
// first that matches gives the sentence. The sound server's and the update server's come first:
// their refusals read like the service's.
const PLAIN_FAILURES: [RegExp, string][] = [
  [
    /audio server/i,
    "Der Audiodienst des Systems ist nicht erreichbar. Bitte prüfen Sie die Audioeinstellungen oder starten Sie den Computer neu.",
  ],
  [
    /^Der Update-Server ist nicht erreichbar/,
    "Der Update-Server ist nicht erreichbar. Bitte prüfen Sie die Internetverbindung und versuchen Sie es später noch einmal.",
  ],
  [
    /timed out|timeout/i,
    "Der Kalmora-Dienst hat nicht rechtzeitig geantwortet. Bitte versuchen Sie es später noch einmal.",
  ],
  [
    /error sending request|error following redirect|connection refused|could not resolve host|couldn't connect/i,
    SERVICE_UNREACHABLE,
  ],
  // The upload's own reasons, as the core stores them with a failed recording.
  [
    /^retry budget exhausted$/,
    "Der Upload ist 24 Stunden lang immer wieder gescheitert und wurde angehalten. Bitte versuchen Sie es erneut.",
  ],
  [
    /^auth_expired$/,
    "Die Anmeldung war abgelaufen, der Upload wurde angehalten. Bitte versuchen Sie es erneut.",
  ],
  [
    /no handler opened/i,
    "Es ist kein Browser eingerichtet, der den Link öffnen kann. Bitte legen Sie einen Standardbrowser fest.",
  ],
];

/**
 * The text shown for an error: its message, else its code, else the error itself; a failure of a
 * connection as a German sentence instead, with the core's text written to the log.
 */
export function errorText(error: unknown): string {
  const raw = rawText(error);
  const plain = PLAIN_FAILURES.find(([pattern]) => pattern.test(raw));
  if (!plain) return raw;
  console.warn(raw);
  return plain[1];
}

/** Whether an error means the sign-in is no longer valid. */
export function isSignedOut(error: unknown): boolean {
  return (
    !!error &&
    typeof error === "object" &&
    (error as { code?: unknown }).code === "NotAuthenticated"
  );
}
