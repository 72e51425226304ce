// Small checks and derivations of user text.

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/;

/** Whether the trimmed text looks like an e-mail address. */
export function isEmail(text: string): boolean {
  return EMAIL.test(text.trim());
}

/**
 * The avatar's initials: the display name, else the e-mail, split at blanks, "@" and "."; the
 * first letters of the first two parts in upper case, the product's initial when nothing is left.
 */
export function initials(
  displayName: string | null | undefined,
  email: string | null | undefined,
): string {
  const parts = (displayName?.trim() || email || "").split(/[\s@.]+/).filter(Boolean);
  const first = parts.length > 0 ? Array.from(parts[0])[0] : "K";
  const second = parts.length > 1 ? Array.from(parts[1])[0] : "";
  return (first + second).toUpperCase();
}
