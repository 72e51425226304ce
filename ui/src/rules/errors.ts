// How the page reads a command's rejection.

/** The text shown for an error: its message, else its code, else the error itself. */
export function errorText(error: unknown): string {
  if (error && typeof error === "object") {
    const { message, code } = error as { message?: unknown; code?: unknown };
    if (typeof message === "string" && message !== "") return message;
    if (typeof code === "string") return code;
  }
  return String(error);
}

/** Whether an error means the sign-in is no longer valid. */
export function isSignedOut(error: unknown): boolean {
  return (
    !!error &&
    typeof error === "object" &&
    (error as { code?: unknown }).code === "NotAuthenticated"
  );
}
