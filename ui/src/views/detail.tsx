// One completed recording: its summary as an editable document, questions about it, and the way
// to the web dashboard.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { Button, IconButton } from "../components/button";
import { showWholeWhenCut } from "../components/cut";
import { useEscapeBack } from "../components/escape";
import { BackIcon } from "../components/icons";
import { Skeleton } from "../components/placeholders";
import { TopBar } from "../components/topbar";
import { errorText, SERVICE_UNREACHABLE } from "../rules/errors";
import type { RecordingRow } from "../rules/recordings";
import {
  hasSummary,
  safeSummary,
  summaryMissing,
  type SummaryDocument,
  toDocument,
} from "../rules/summary";
import { signIn } from "../stores/signin";
import { Questions } from "./questions";
import { SummaryEditor } from "./summary-editor";

export interface DetailViewProps {
  recording: RecordingRow;
  onBack: () => void;
}

type Body =
  | { kind: "loading" }
  /** `retrying` while another try is under way. */
  | { kind: "error"; text: string; retrying?: boolean }
  | { kind: "none" }
  | { kind: "document"; document: SummaryDocument; edited: boolean };

export function DetailView({ recording, onBack }: DetailViewProps) {
  const { remoteId } = recording;
  // A service known to be unreachable is named at once, while the request tries it all the same.
  const [body, setBody] = useState<Body>(() =>
    !remoteId
      ? { kind: "none" }
      : signIn.reachable.value
        ? { kind: "loading" }
        : { kind: "error", text: SERVICE_UNREACHABLE },
  );
  const [opening, setOpening] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  // Each retry of a failed load asks again.
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    if (!remoteId) return;
    let current = true;
    invoke("recording_summary", { remoteId }).then(
      (answer) => {
        if (!current) return;
        const summary = safeSummary(answer.contentStructured);
        setBody(
          hasSummary(summary, answer.isEdited)
            ? { kind: "document", document: toDocument(summary), edited: answer.isEdited }
            : { kind: "none" },
        );
      },
      (error) => {
        if (!current) return;
        const text = errorText(error);
        // A recording the service has no summary for yet is not a failure.
        setBody(summaryMissing(text) ? { kind: "none" } : { kind: "error", text });
      },
    );
    return () => {
      current = false;
    };
  }, [remoteId, attempt]);

  const retry = () => {
    if (body.kind === "error") setBody({ ...body, retrying: true });
    setAttempt((count) => count + 1);
  };

  useEscapeBack(onBack);

  const openDashboard = async () => {
    if (!remoteId) return;
    setOpening(true);
    setFailure(null);
    try {
      await invoke("recording_open_in_dashboard", { remoteId, t: null });
    } catch (error) {
      setFailure(errorText(error));
    } finally {
      setOpening(false);
    }
  };

  return (
    <section class="view detail">
      <TopBar>
        <div class="detail-head">
          <IconButton label="Zurück" onClick={onBack}>
            <BackIcon />
          </IconButton>
          <div class="detail-title">
            <h1 class="detail-name" onMouseEnter={showWholeWhenCut}>
              {recording.title || "Unbenannte Aufnahme"}
            </h1>
            {recording.mandant && <div class="topbar-sub">{recording.mandant}</div>}
          </div>
        </div>
      </TopBar>
      <div class="content">
        <div class="detail-page">
          {failure && (
            <p class="error-line" role="alert">
              {failure}
            </p>
          )}
          {body.kind === "loading" && <Skeleton kind="lines" count={7} />}
          {body.kind === "error" && (
            <div class="summary-failed">
              <p class="error-line" role="alert">
                {body.text}
              </p>
              <Button small disabled={body.retrying} onClick={retry}>
                {body.retrying ? "Wird geladen …" : "Erneut versuchen"}
              </Button>
            </div>
          )}
          {body.kind === "none" && (
            <div class="empty summary-missing">
              <p>Für diese Aufnahme liegt noch keine Zusammenfassung vor.</p>
              <p class="hint">Sobald die Verarbeitung abgeschlossen ist, erscheint sie hier.</p>
            </div>
          )}
          {body.kind === "document" && remoteId && (
            <div class="sheet">
              <SummaryEditor remoteId={remoteId} document={body.document} edited={body.edited} />
            </div>
          )}
          {body.kind !== "loading" && (
            <div class="sheet">
              <Questions remoteId={remoteId} />
            </div>
          )}
        </div>
      </div>
      <footer class="detail-footer">
        <span>Transkript, Export und Audio findest du im Web-Dashboard.</span>
        <Button
          variant="secondary"
          small
          disabled={opening || !remoteId}
          onClick={() => void openDashboard()}
        >
          {opening ? "Öffne …" : "Im Dashboard öffnen"}
        </Button>
      </footer>
    </section>
  );
}
