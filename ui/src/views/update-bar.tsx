import { Button } from "../components/button";
import { downloadProgressText } from "../rules/update";
import { recording } from "../stores/recording";
import { installUpdate, updates } from "../stores/update";

/** The line above the signed-in views that offers and follows an update. */
export function UpdateBar() {
  const status = updates.status.value;
  if (status.kind === "available") {
    // A restart would end the recording: installing waits until it is stopped.
    const recordingRuns = recording.current.value !== null;
    return (
      <div class="update-bar" role="status">
        <p class="update-bar-text">
          <strong>Update verfügbar ({status.version})</strong>
          {status.notes ? ` — ${status.notes}` : null}
        </p>
        <Button
          variant="primary"
          small
          disabled={recordingRuns}
          title={recordingRuns ? "Update erst nach der Aufnahme installieren." : undefined}
          onClick={() => void installUpdate()}
        >
          Jetzt installieren
        </Button>
      </div>
    );
  }
  if (status.kind === "downloading") {
    return (
      <div class="update-bar" role="status">
        <p class="update-bar-text">
          <strong>Update wird geladen …</strong>{" "}
          <span class="update-bar-progress">{downloadProgressText(status.downloaded, status.total)}</span>
        </p>
      </div>
    );
  }
  if (status.kind === "installing") {
    return (
      <div class="update-bar" role="status">
        <p class="update-bar-text">
          <strong>Installiert … App startet gleich neu.</strong>
        </p>
      </div>
    );
  }
  return null;
}
