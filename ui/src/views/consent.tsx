// The list's dialog that documents consent for a recording that has already stopped, and so
// releases it for upload. It starts fresh each time it opens.
import { useState } from "preact/hooks";
import { invoke } from "../bridge";
import { Button } from "../components/button";
import { ConsentMethodSelect } from "../components/consent-method";
import { Dialog } from "../components/dialog";
import { SpeakerButtons } from "../components/speakers";
import { consentRecord, type ConsentMethod, DEFAULT_CONSENT_METHOD } from "../rules/consent";
import { errorText } from "../rules/errors";
import type { RecordingRow } from "../rules/recordings";

export interface ConsentDialogProps {
  recording: RecordingRow;
  voiceRecognition: boolean;
  onClose: () => void;
  /** The refusal shown, or null. */
  error: string | null;
  /** Called after consent was documented, so the list reloads. */
  onConfirmed: () => void;
  /** Sets the refusal shown (null clears it). */
  onError: (text: string | null) => void;
}

export function ConsentDialog({
  recording,
  voiceRecognition,
  error,
  onClose,
  onConfirmed,
  onError,
}: ConsentDialogProps) {
  const [method, setMethod] = useState<ConsentMethod>(DEFAULT_CONSENT_METHOD);
  const [speakers, setSpeakers] = useState<number | null>(null);
  const [saving, setSaving] = useState(false);

  const confirm = async () => {
    const id = recording.localId;
    if (!id || saving) return;
    onError(null);
    setSaving(true);
    try {
      await invoke("recording_confirm_consent", {
        id,
        consent: consentRecord({ method, biometric: voiceRecognition, now: new Date() }),
        expectedSpeakers: speakers,
      });
    } catch (failure) {
      // A row deleted meanwhile takes the dialog along with the list's next reload.
      onError(errorText(failure));
      setSaving(false);
      return;
    }
    onConfirmed();
  };

  return (
    <Dialog
      title="Einwilligung dokumentieren"
      onClose={onClose}
      actions={
        <>
          <Button small disabled={saving} onClick={onClose}>
            Abbrechen
          </Button>
          <Button small variant="primary" disabled={saving} onClick={confirm}>
            {saving ? "Speichert …" : "Bestätigen & hochladen"}
          </Button>
        </>
      }
    >
      <p class="dialog-text">
        Diese Aufnahme wird erst hochgeladen, wenn die Einwilligung der Teilnehmer dokumentiert ist
        (§ 201 StGB). Wie wurde die Einwilligung eingeholt?
      </p>
      {voiceRecognition && (
        <p class="dialog-text consent-voice">
          Umfasst auch die automatische Sprechererkennung (Stimmprofil, Art. 9 DSGVO).
        </p>
      )}
      <div class="speaker-choice" role="group" aria-label="Anzahl Sprecher insgesamt">
        <span class="label">Sprecher (inkl. dir)</span>
        <div class="speaker-buttons">
          <SpeakerButtons
            value={speakers}
            more
            onPick={(count) => setSpeakers(count === speakers ? null : count)}
          />
        </div>
      </div>
      <ConsentMethodSelect value={method} labels="dialog" disabled={saving} onChange={setMethod} />
      {error && (
        <p class="error-text" role="alert">
          {error}
        </p>
      )}
    </Dialog>
  );
}
