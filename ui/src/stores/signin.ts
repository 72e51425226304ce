// The sign-in state of the whole page. A failed status request other than a refused sign-in
// means a session is held that the service could not confirm: the user stays in the signed-in
// views, marked unreachable, with the account the service last confirmed, and the status is asked
// again every 30 s until it answers. With a session stored at start the signed-in views show at
// once; only a refusal leaves them.
import { signal } from "@preact/signals";
import { invoke, onSignedOut } from "../bridge";
import { isSignedOut } from "../rules/errors";

export interface AuthStatus {
  authenticated: boolean;
  user: { email: string; displayName: string | null } | null;
  tenant: { name: string } | null;
}

const SIGNED_OUT: AuthStatus = { authenticated: false, user: null, tenant: null };
const UNCONFIRMED: AuthStatus = { authenticated: true, user: null, tenant: null };
const RECHECK_MS = 30_000;
/** How long a held session's status may take before the service counts as unreachable. */
const UNREACHABLE_AFTER_MS = 3000;

export const signIn = {
  /** The last status answer; while the service is unreachable, the account it confirmed last
   * (absent when none is kept). */
  value: signal<AuthStatus>(SIGNED_OUT),
  /** Whether a status answer (or its failure) has arrived. */
  loaded: signal(false),
  /** False while a held session could not be confirmed by the service. */
  reachable: signal(true),
  /** Why the user was signed out, when the sign-in view has something to say about it. */
  signedOutBecause: signal<string | null>(null),
};

export const ADDRESS_CHANGED =
  "Die Adresse des Kalmora-Dienstes wurde geändert. Bitte melden Sie sich beim neuen Dienst an.";

/** Until the service confirms the session: the account it confirmed last, if one is kept. */
async function showLastAccount(): Promise<void> {
  const kept = await invoke("auth_last_account").catch(() => null);
  const status = signIn.value.value;
  if (kept?.user && status.authenticated && !status.user) {
    signIn.value.value = { authenticated: true, user: kept.user, tenant: kept.tenant };
  }
}

let running: Promise<void> | null = null;
let recheck: ReturnType<typeof setTimeout> | null = null;

async function askStatus(): Promise<void> {
  if (recheck !== null) clearTimeout(recheck);
  recheck = null;
  const slow = setTimeout(() => {
    if (signIn.value.value.authenticated) signIn.reachable.value = false;
  }, UNREACHABLE_AFTER_MS);
  try {
    signIn.value.value = await invoke("auth_status");
    signIn.reachable.value = true;
    if (signIn.value.value.authenticated) signIn.signedOutBecause.value = null;
  } catch (error) {
    if (isSignedOut(error)) {
      signIn.value.value = SIGNED_OUT;
      signIn.reachable.value = true;
    } else {
      if (!signIn.value.value.user) signIn.value.value = UNCONFIRMED;
      signIn.reachable.value = false;
      recheck = setTimeout(() => void refreshSignIn(), RECHECK_MS);
      void showLastAccount();
    }
  } finally {
    clearTimeout(slow);
  }
  signIn.loaded.value = true;
}

/** A session was stored at start: the signed-in views show while the service confirms it. */
export function assumeSignedIn(): void {
  if (signIn.loaded.value) return;
  signIn.value.value = UNCONFIRMED;
  signIn.loaded.value = true;
  void showLastAccount();
}

/** Asks the core for the sign-in state; calls while one runs share its answer. */
export function refreshSignIn(): Promise<void> {
  running ??= askStatus().finally(() => {
    running = null;
  });
  return running;
}

/** Ends the session here at once (the service hears of it later); a failure is the caller's to
 * show. */
export async function signOut(): Promise<void> {
  await invoke("auth_logout");
  signIn.value.value = SIGNED_OUT;
  signIn.reachable.value = true;
}

/** The session ended elsewhere; `reason` says why, when the core tells. */
export function sessionEnded(reason: unknown): void {
  if (reason === "service_address_changed") signIn.signedOutBecause.value = ADDRESS_CHANGED;
  void refreshSignIn();
}

// A command refused for a missing sign-in means the state shown is out of date. The sign-in
// commands' own refusals are answers to the user, not news about the session.
onSignedOut((command) => {
  if (!command.startsWith("auth_")) void refreshSignIn();
});
