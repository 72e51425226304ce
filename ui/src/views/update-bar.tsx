import type { ComponentChildren } from "preact";
import { Button } from "../components/button";
import { downloadProgressText } from "../rules/update";
import { recording } from "../stores/recording";
import { installUpdate, updates } from "../stores/update";

function Bar({ children, action }: { children: ComponentChildren; action?: ComponentChildren }) {
  return (
    <div class="update-bar" role="status">
      <p class="update-bar-text">{children}</p>
      {action}
    </div>
  );
}

/** The line above the signed-in views that offers and follows an update. */
export function UpdateBar() {
  const status = updates.status.value;
  if (status.kind === "available") {
    // A restart would end the recording: installing waits until it is stopped.
    const recordingRuns = recording.running.value;
    return (
      <Bar
        action={
          <Button
            variant="primary"
            small
            disabled={recordingRuns}
            title={recordingRuns ? "Update erst nach der Aufnahme installieren." : undefined}
            onClick={() => void installUpdate()}
          >
            Jetzt installieren
          </Button>
        }
      >
        <strong>Update verfügbar ({status.version})</strong>
        {status.notes ? ` — ${status.notes}` : null}
      </Bar>
    );
  }
  if (status.kind === "downloading") {
    return (
      <Bar>
        <strong>Update wird geladen …</strong>{" "}
        <span class="update-bar-progress">
          {downloadProgressText(status.downloaded, status.total)}
        </span>
      </Bar>
    );
  }
  if (status.kind === "installing") {
    return (
      <Bar>
        <strong>Installiert … App startet gleich neu.</strong>
      </Bar>
    );
  }
  return null;
}
