import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke, listen } from "../bridge";
import type { Suggestions } from "../commands";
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
  sameRows,
  statusDisplay,
  type RecordingRow,
} from "../rules/recordings";
import { createReloader } from "../rules/reload";
import { recording, refreshRecording, startRecording } from "../stores/recording";
import { signIn } from "../stores/signin";
import { ConsentDialog } from "./consent";
import { LiveView } from "./live";
import { PermissionDialog, type PermissionStep, systemAudioOff } from "./permission";

const RELOAD_MS = 4000;

// Start-up figure for diagnostics and benchmarks: the first rows painted. A task queued from the
// frame's callback runs once that frame has been painted.
let firstRowsMarked = false;
function markFirstRows(rows: RecordingRow[]) {
  if (firstRowsMarked || rows.length === 0) return;
  firstRowsMarked = true;
  requestAnimationFrame(() => setTimeout(() => performance.mark("kalmora:first-rows-painted")));
}

const askRows = () => invoke("recordings_list", { limit: 50, offset: 0 });

// Rows asked before the list is shown, taken by its first load while they are fresh.
let early: { rows: Promise<RecordingRow[]>; askedAt: number } | null = null;

/** Asks for the rows now, so that a list shown soon after need not wait a round trip for them. */
export function askRowsEarly(): void {
  const rows = askRows();
  rows.catch(() => {}); // a refusal is the first load's to show, if the list is shown at all
  early = { rows, askedAt: performance.now() };
}

// The rows last shown, so that coming back to the list shows them at once instead of waiting
// for a service that may take its time.
let shownRows: RecordingRow[] = [];

/** Forgets the rows last shown: the next sign-in may be another user's. */
export function forgetShownRows(): void {
  shownRows = [];
}

function takeEarlyRows(): Promise<RecordingRow[]> | null {
  const taken = early;
  early = null;
  return taken && performance.now() - taken.askedAt < RELOAD_MS ? taken.rows : null;
}

export interface ListViewProps {
  onOpenSettings: () => void;
  onOpenRecording: (row: RecordingRow) => void;
}

export function ListView({ onOpenSettings, onOpenRecording }: ListViewProps) {
  const [rows, setRows] = useState<RecordingRow[]>(shownRows);
  const [loading, setLoading] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [suggestions, setSuggestions] = useState<Suggestions>({ mandanten: [], teilnehmer: [] });
  const [voiceRecognition, setVoiceRecognition] = useState(false);
  const [permission, setPermission] = useState<PermissionStep | null>(null);
  const [consentRow, setConsentRow] = useState<RecordingRow | null>(null);
  const latestRows = useRef<RecordingRow[]>(shownRows);

  const reloader = useMemo(
    () =>
      createReloader<RecordingRow[]>({
        load: () => takeEarlyRows() ?? askRows(),
        apply: (answer) => {
          setError(null);
          if (sameRows(latestRows.current, answer)) return;
          latestRows.current = answer;
          shownRows = answer;
          setRows(answer);
          markFirstRows(answer);
        },
        fail: (failure, silent) => {
          if (!silent) setError(errorText(failure));
        },
        periodMs: RELOAD_MS,
      }),
    [],
  );

  const loadList = useCallback(async () => {
    setLoading((count) => count + 1);
    await reloader.reload();
    setLoading((count) => count - 1);
  }, [reloader]);

  const loadSuggestions = () => invoke("recordings_suggestions").then(setSuggestions, () => {});

  /** Opens the consent dialog for a row of the latest list, if it is there and `when` holds. */
  const openConsentFor = (localId: unknown, when: (row: RecordingRow) => boolean) => {
    const row = latestRows.current.find((candidate) => candidate.localId === localId);
    if (row && when(row)) setConsentRow(row);
  };

  // Before the first paint, as effects run a frame later: the rows are the view's first need.
  useLayoutEffect(() => {
    reloader.start();
    // Each answer applies on its own: a slow service holds up neither the rows nor the events.
    void loadList();
    void invoke("voice_recognition_enabled").then(setVoiceRecognition, () => {});
    void refreshRecording().catch(() => {});
    void loadSuggestions();
    const offs = [
      listen("recording:started", () => void loadList()),
      listen<string>("recording:stopped", async ({ payload }) => {
        await loadList();
        openConsentFor(payload, (row) => row.consentPending);
      }),
      listen<string>("recording:awaiting_consent", async ({ payload }) => {
        await loadList();
        openConsentFor(payload, () => true);
      }),
      listen("recording:processed", () => void loadSuggestions()),
    ];
    return () => {
      reloader.stop();
      offs.forEach((off) => off());
    };
  }, [reloader, loadList]);

  /** Runs a row action; its failure shows under the list. */
  const act = async (action: () => Promise<unknown>) => {
    setError(null);
    try {
      await action();
      await loadList();
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const start = () =>
    act(async () => {
      const permissions = await invoke("check_audio_permissions");
      if (systemAudioOff(permissions)) {
        setPermission("needs_grant");
        return;
      }
      await startRecording({ captureSystemAudio: true });
    });

  const remove = async (row: RecordingRow) => {
    const { ask } = await import("../dialog");
    if (!(await ask(deleteQuestion(row), { title: "Aufnahme löschen?", kind: "warning" }))) return;
    await act(() => invoke("recording_delete", { localId: row.localId, remoteId: row.remoteId }));
  };

  const user = signIn.value.value.user;
  const tenant = signIn.value.value.tenant;

  return (
    <div class="list-view">
      {recording.current.value ? (
        <LiveView
          mandanten={suggestions.mandanten}
          teilnehmer={suggestions.teilnehmer}
          onStopped={loadList}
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
              {rows.length > 0 ? (
                <RowList label="Aufnahmen">
                  {rows.map((row) => (
                    <RecordingItem
                      key={row.key}
                      row={row}
                      onConsent={() => setConsentRow(row)}
                      onRetry={() =>
                        act(() => invoke("recording_retry_upload", { id: row.localId }))
                      }
                      onOpen={() => onOpenRecording(row)}
                      onDashboard={() =>
                        act(() =>
                          invoke("recording_open_in_dashboard", {
                            remoteId: row.remoteId,
                            t: null,
                          }),
                        )
                      }
                      onDelete={() => void remove(row)}
                    />
                  ))}
                </RowList>
              ) : loading > 0 ? (
                <Skeleton kind="rows" count={4} />
              ) : (
                <p class="empty">Noch keine Aufnahmen.</p>
              )}
            </section>
          </div>
        </>
      )}
      {error && (
        <p class="error-line" role="alert">
          {error}
        </p>
      )}
      {permission && (
        <PermissionDialog step={permission} onStep={setPermission} onError={setError} />
      )}
      {consentRow && (
        <ConsentDialog
          key={consentRow.key}
          recording={consentRow}
          voiceRecognition={voiceRecognition}
          onClose={() => setConsentRow(null)}
          onConfirmed={() => {
            setConsentRow(null);
            void loadList();
          }}
          onError={setError}
        />
      )}
    </div>
  );
}

interface RecordingItemProps {
  row: RecordingRow;
  onConsent: () => void;
  onRetry: () => void;
  onOpen: () => void;
  onDashboard: () => void;
  onDelete: () => void;
}

function RecordingItem({
  row,
  onConsent,
  onRetry,
  onOpen,
  onDashboard,
  onDelete,
}: RecordingItemProps) {
  const status = statusDisplay(row.status);
  const action = rowAction(row);
  const failure = row.status === "failed" ? row.errorMessage : null;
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
            <Button small onClick={onRetry}>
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
            <IconButton label="Aufnahme löschen" onClick={only(onDelete)}>
              <TrashIcon />
            </IconButton>
          )}
        </>
      }
    />
  );
}
