import { useLayoutEffect, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { Badge } from "../components/badge";
import { Button, IconButton } from "../components/button";
import { ChevronIcon, ExternalIcon, GearIcon, TrashIcon } from "../components/icons";
import { Skeleton } from "../components/placeholders";
import { Row, RowList } from "../components/row";
import { TopBar } from "../components/topbar";
import { errorText } from "../rules/errors";
import { formatDate } from "../rules/format";
import {
  canDelete,
  deleteQuestion,
  isLocalOnly,
  rowAction,
  statusDisplay,
  type RecordingRow,
} from "../rules/recordings";
import { list, reloadList, showConsentFor, showList, showListError } from "../stores/list";
import { recording, startRecording } from "../stores/recording";
import { signIn } from "../stores/signin";
import { ConsentDialog } from "./consent";
import { LiveView } from "./live";
import { PermissionDialog, type PermissionStep, systemAudioOff } from "./permission";

export interface ListViewProps {
  onOpenSettings: () => void;
  onOpenRecording: (row: RecordingRow) => void;
}

export function ListView({ onOpenSettings, onOpenRecording }: ListViewProps) {
  const [permission, setPermission] = useState<PermissionStep | null>(null);
  const consentRow = list.consentRow.value;

  // Before the first paint, as effects run a frame later: the rows are the view's first need.
  useLayoutEffect(showList, []);

  const start = () =>
    act(async () => {
      const permissions = await invoke("check_audio_permissions");
      if (systemAudioOff(permissions)) {
        setPermission("needs_grant");
        return;
      }
      await startRecording({ captureSystemAudio: true });
    });

  const user = signIn.value.value.user;
  const tenant = signIn.value.value.tenant;

  return (
    <div class="list-view">
      {recording.running.value ? (
        <LiveView
          mandanten={list.suggestions.value.mandanten}
          teilnehmer={list.suggestions.value.teilnehmer}
          onStopped={reloadList}
        />
      ) : (
        <>
          <TopBar
            actions={
              <>
                <IconButton label="Einstellungen" onClick={onOpenSettings}>
                  <GearIcon />
                </IconButton>
                <Button variant="primary" disabled={recording.busy.value} onClick={start}>
                  Aufnahme starten
                </Button>
              </>
            }
          >
            <div class="wordmark">Kalmora</div>
            {user && (
              <div class="topbar-sub">
                {user.email} · {tenant?.name ?? "—"}
              </div>
            )}
            {!signIn.reachable.value && (
              <div class="topbar-sub">
                Der Kalmora-Dienst ist nicht erreichbar — Aufnahmen bleiben vorerst lokal.
              </div>
            )}
          </TopBar>
          <div class="content">
            <section class="box">
              <h2 class="label">Aufnahmen</h2>
              {list.rows.value.length > 0 ? (
                <RecordingRows onOpenRecording={onOpenRecording} />
              ) : list.loading.value > 0 ? (
                <Skeleton kind="rows" count={4} />
              ) : (
                <p class="empty">Noch keine Aufnahmen.</p>
              )}
            </section>
          </div>
        </>
      )}
      {list.error.value && (
        <p class="error-line" role="alert">
          {list.error.value}
        </p>
      )}
      {permission && (
        <PermissionDialog step={permission} onStep={setPermission} onError={showListError} />
      )}
      {consentRow && (
        <ConsentDialog
          key={consentRow.key}
          recording={consentRow}
          voiceRecognition={list.voiceRecognition.value}
          error={list.consentError.value}
          onClose={() => showConsentFor(null)}
          onConfirmed={() => {
            showConsentFor(null);
            void reloadList();
          }}
          onError={(text) => void (list.consentError.value = text)}
        />
      )}
    </div>
  );
}

/** Runs an action; its failure shows under the list. */
async function act(action: () => Promise<unknown>) {
  showListError(null);
  try {
    await action();
    await reloadList();
  } catch (failure) {
    showListError(errorText(failure));
  }
}

/** Runs an action on `row`, which says what it is doing meanwhile and takes no other. */
async function actOn(row: RecordingRow, doing: string, action: () => Promise<unknown>) {
  if (list.acting.value) return;
  list.acting.value = { key: row.key, doing };
  try {
    await act(action);
  } finally {
    list.acting.value = null;
  }
}

async function remove(row: RecordingRow) {
  const { ask } = await import("../dialog");
  if (!(await ask(deleteQuestion(row), { title: "Aufnahme löschen?", kind: "warning" }))) return;
  await actOn(row, "Wird gelöscht …", () =>
    invoke("recording_delete", { localId: row.localId, remoteId: row.remoteId }),
  );
}

/** The rows render again only when they change, not with the view around them (top bar, loading
 * count, the answers that come in at launch): fifty rows cost a frame's time to render. */
function RecordingRows({ onOpenRecording }: Pick<ListViewProps, "onOpenRecording">) {
  const acting = list.acting.value;
  return (
    <RowList label="Aufnahmen">
      {list.rows.value.map((row) => (
        <RecordingItem
          key={row.key}
          row={row}
          doing={acting?.key === row.key ? acting.doing : null}
          onConsent={() => showConsentFor(row)}
          onRetry={() =>
            actOn(row, "Wird erneut versucht …", () =>
              invoke("recording_retry_upload", { id: row.localId }),
            )
          }
          onOpen={() => onOpenRecording(row)}
          onDashboard={() =>
            act(() => invoke("recording_open_in_dashboard", { remoteId: row.remoteId, t: null }))
          }
          onDelete={() => void remove(row)}
        />
      ))}
    </RowList>
  );
}

interface RecordingItemProps {
  row: RecordingRow;
  /** What the row's action under way is doing, or null. */
  doing: string | null;
  onConsent: () => void;
  onRetry: () => void;
  onOpen: () => void;
  onDashboard: () => void;
  onDelete: () => void;
}

function RecordingItem({
  row,
  doing,
  onConsent,
  onRetry,
  onOpen,
  onDashboard,
  onDelete,
}: RecordingItemProps) {
  const status = statusDisplay(row.status);
  const action = rowAction(row);
  const failure = row.status === "failed" && row.errorMessage ? errorText(row.errorMessage) : null;
  // Buttons inside a row that opens must not open it as well.
  const only = (run: () => void) => (event: Event) => {
    event.stopPropagation();
    run();
  };
  return (
    <Row
      dot={status.dot}
      title={row.title || "Unbenannte Aufnahme"}
      meta={
        row.mandant ? `${formatDate(row.createdAt)} · ${row.mandant}` : formatDate(row.createdAt)
      }
      note={failure}
      busy={doing}
      onOpen={action === "open" ? onOpen : undefined}
      openLabel="Aufnahme öffnen"
      badges={
        <>
          <Badge tone={status.badge} title={failure ?? undefined}>
            {status.label}
          </Badge>
          {isLocalOnly(row) && (
            <Badge title="Diese Aufnahme wurde nicht zum Web-Dashboard hochgeladen.">
              Nur lokal
            </Badge>
          )}
        </>
      }
      actions={
        <>
          {action === "consent" && (
            <Button
              small
              variant="primary"
              title="Einwilligung dokumentieren, um die Aufnahme hochzuladen"
              onClick={onConsent}
            >
              Einwilligung dokumentieren
            </Button>
          )}
          {action === "retry" && (
            <Button small disabled={doing !== null} onClick={onRetry}>
              Erneut versuchen
            </Button>
          )}
          {action === "open" && (
            <span class="row-chevron">
              <ChevronIcon />
            </span>
          )}
          {action === "dashboard" && (
            <IconButton label="Im Dashboard öffnen" onClick={only(onDashboard)}>
              <ExternalIcon />
            </IconButton>
          )}
          {canDelete(row) && (
            <IconButton label="Aufnahme löschen" disabled={doing !== null} onClick={only(onDelete)}>
              <TrashIcon />
            </IconButton>
          )}
        </>
      }
    />
  );
}
