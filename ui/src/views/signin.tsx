import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { Button } from "../components/button";
import { Field, Input } from "../components/input";
import { errorText, isSignedOut } from "../rules/errors";
import { isEmail } from "../rules/text";
import { refreshSignIn, signIn } from "../stores/signin";

const EXAMPLE_ADDRESS = "m.berger@kanzlei-berger.de";

export function SignInView() {
  const [email, setEmail] = useState("");
  const [token, setToken] = useState("");
  const [linkSent, setLinkSent] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const form = useRef<HTMLFormElement>(null);

  // Each step starts in its field, so typing or pasting lands there.
  useEffect(() => form.current?.querySelector("input")?.focus(), [linkSent]);

  // Enter in a field submits its form, so the button's rules (busy, empty) hold for it too.
  const sendLink = async (event: Event) => {
    event.preventDefault();
    if (busy || email === "") return;
    setError(null);
    const address = email.trim();
    setEmail(address);
    if (!isEmail(address)) {
      setError(
        `Diese E-Mail-Adresse sieht nicht ganz richtig aus — bitte prüfen Sie die Schreibweise (z. B. ${EXAMPLE_ADDRESS}).`,
      );
      return;
    }
    setBusy(true);
    try {
      await invoke("auth_request_magic_link", { email: address });
      setLinkSent(true);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const redeem = async (event: Event) => {
    event.preventDefault();
    if (busy || token === "") return;
    setError(null);
    const code = token.trim();
    setToken(code);
    setBusy(true);
    try {
      await invoke("auth_verify_magic_link", { token: code });
      await refreshSignIn();
    } catch (failure) {
      setError(
        isSignedOut(failure)
          ? "Der Code ist ungültig, abgelaufen oder wurde bereits verwendet — etwa wenn der Anmelde-Link zuvor im Browser geöffnet wurde. Fordern Sie einen neuen Link an."
          : errorText(failure),
      );
    } finally {
      setBusy(false);
    }
  };

  const requestNewLink = () => {
    setLinkSent(false);
    setToken("");
    setError(null);
  };

  return (
    <section class="signin">
      <div class="signin-card">
        <div class="signin-step mono">01 — 01</div>
        <div class="logo" aria-hidden="true">
          K
        </div>
        {linkSent ? (
          <>
            <h1>Den Link einlösen.</h1>
            <p class="signin-subtitle">
              Wir haben einen Link an {email} geschickt. Öffnen Sie ihn im Browser und fügen Sie den
              Token aus der URL unten ein.
            </p>
          </>
        ) : (
          <>
            <h1>Mit Magic-Link anmelden.</h1>
            <p class="signin-subtitle">
              Wir senden Ihnen einen einmaligen Link an Ihre Kanzlei-Adresse. Kein Passwort, keine
              Drittanbieter.
            </p>
          </>
        )}
        {signIn.signedOutBecause.value && (
          <p class="signin-notice" role="status">
            {signIn.signedOutBecause.value}
          </p>
        )}
        <form ref={form} class="signin-form" onSubmit={linkSent ? redeem : sendLink} noValidate>
          {linkSent ? (
            <>
              <Field label="Token aus der E-Mail">
                <Input
                  class="mono"
                  type="text"
                  required
                  autoComplete="off"
                  spellcheck={false}
                  value={token}
                  onInput={(event) => setToken(event.currentTarget.value)}
                />
              </Field>
              <p class="hint">
                Keine E-Mail erhalten? Prüfen Sie den Spam-Ordner — oder es besteht für{" "}
                <strong>{email}</strong> noch kein Konto.
              </p>
            </>
          ) : (
            <Field label="E-Mail-Adresse">
              <Input
                type="email"
                required
                placeholder={EXAMPLE_ADDRESS}
                value={email}
                onInput={(event) => setEmail(event.currentTarget.value)}
              />
            </Field>
          )}
          <div class="signin-footer">
            <div class="signin-error">
              {error && (
                <p class="error-text" role="alert">
                  {error}
                </p>
              )}
              {error && linkSent && (
                <button type="button" class="link" onClick={requestNewLink}>
                  Neuen Link anfordern
                </button>
              )}
            </div>
            {linkSent ? (
              <Button variant="primary" type="submit" disabled={busy || token === ""}>
                {busy ? "Prüfe …" : "Anmelden"}
              </Button>
            ) : (
              <Button variant="primary" type="submit" disabled={busy || email === ""}>
                {busy ? "Sende …" : "Magic-Link senden"}
              </Button>
            )}
          </div>
        </form>
      </div>
    </section>
  );
}
