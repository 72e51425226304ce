import { Button } from "../components/button";
import { Dialog } from "../components/dialog";
import type { RecordingRow } from "../rules/recordings";

export interface ConsentDialogProps {
  recording: RecordingRow;
  voiceRecognition: boolean;
  onClose: () => void;
  /** Called after consent was documented, so the list reloads. */
  onConfirmed: () => void;
}

export function ConsentDialog({ onClose }: ConsentDialogProps) {
  return (
    <Dialog
      title="Einwilligung dokumentieren"
      onClose={onClose}
      actions={
        <Button small onClick={onClose}>
          Abbrechen
        </Button>
      }
    >
      {null}
    </Dialog>
  );
}
