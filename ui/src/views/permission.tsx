// The system's sound is recorded from the monitor of the default output. Where there is none,
// the list asks for one before a start, and the live view says that only the microphone is heard.
import { useState } from "preact/hooks";
import { invoke, restartApp } from "../bridge";
import type { Permissions } from "../commands";
import { Button } from "../components/button";
import { Dialog } from "../components/dialog";
import { errorText } from "../rules/errors";

/** Whether the system's sound can not be recorded (no monitor of the default output here). */
export const systemAudioOff = (answer: Permissions) => answer.screenCapture === "denied";

export type PermissionStep = "needs_grant" | "needs_restart";

export interface PermissionDialogProps {
  step: PermissionStep;
  /** The next step, or null once the dialog is closed. */
  onStep: (step: PermissionStep | null) => void;
  onError: (text: string) => void;
}

export function PermissionDialog({ step, onStep, onError }: PermissionDialogProps) {
  const [busy, setBusy] = useState(false);
  const close = () => onStep(null);

  const checkAgain = async () => {
    setBusy(true);
    try {
      const answer = await invoke("request_screen_recording");
      onStep(answer.screenCapture === "granted" ? null : "needs_restart");
    } catch (failure) {
      onError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  if (step === "needs_grant") {
    return (
      <Dialog
        title="Systemaudio-Berechtigung nötig"
        onClose={close}
        actions={
          <>
            <Button small disabled={busy} onClick={close}>
              Abbrechen
            </Button>
            <Button small variant="primary" disabled={busy} onClick={checkAgain}>
              {busy ? "Prüfe …" : "Berechtigung erteilen"}
            </Button>
          </>
        }
      >
        <p>
          Kalmora nimmt den Ton der Gegenseite über den Monitor des Standard-Audioausgangs auf. Es
          wurde kein solcher Monitor gefunden — so würde nur dein Mikrofon aufgezeichnet, nicht die
          Gegenseite. Wähle in den Toneinstellungen ein Ausgabegerät als Standard und prüfe dann
          erneut.
        </p>
      </Dialog>
    );
  }
  return (
    <Dialog
      title="Fast geschafft — App neu starten"
      onClose={close}
      actions={
        <>
          <Button small onClick={close}>
            Später
          </Button>
          <Button
            small
            variant="primary"
            onClick={() =>
              // Refused while a recording runs: say so instead of leaving the dialog mute.
              restartApp().catch((failure) => {
                close();
                onError(errorText(failure));
              })
            }
          >
            Jetzt neu starten
          </Button>
        </>
      }
    >
      <p>
        Noch immer ist kein Monitor des Standard-Audioausgangs zu finden. Lege in den
        Toneinstellungen des Systems ein Ausgabegerät als Standard fest, damit{" "}
        <strong>Kalmora</strong> dessen Ton aufnehmen kann, und starte die App einmal neu — ohne
        Neustart würde die Aufnahme nur das Mikrofon aufzeichnen.
      </p>
    </Dialog>
  );
}

/** The live view's line while the system's sound is off; "Aktivieren" asks again. */
export function SystemAudioHint({ onAnswer }: { onAnswer: (off: boolean) => void }) {
  const request = () =>
    invoke("request_screen_recording").then(
      (answer) => onAnswer(systemAudioOff(answer)),
      () => {},
    );
  return (
    <p class="live-hint">
      <span>
        System-Audio ist aus — die Aufnahme nutzt nur das Mikrofon. Für Online-Meetings in den
        Toneinstellungen ein Ausgabegerät als Standard wählen.
      </span>
      <Button small onClick={request}>
        Aktivieren
      </Button>
    </p>
  );
}
