// The update state as the page shows it: its kinds, the download's progress events and the
// texts of the settings' "Updates" row and of the update bar.
import { formatSize } from "./format";

export type UpdateStatus =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "available"; version: string; notes: string | null }
  | { kind: "uptodate" }
  | { kind: "downloading"; downloaded: number; total: number | null }
  | { kind: "installing" }
  | { kind: "error"; message: string };

/** What the core reports while it downloads and installs an update. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** The status after one download event; a download starts at 0 bytes of an unknown total. */
export function applyDownloadEvent(status: UpdateStatus, event: DownloadEvent): UpdateStatus {
  if (event.event === "Finished") return { kind: "installing" };
  const current = status.kind === "downloading" ? status : { downloaded: 0, total: null };
  if (event.event === "Started") {
    return {
      kind: "downloading",
      downloaded: current.downloaded,
      total: event.data.contentLength ?? null,
    };
  }
  return {
    kind: "downloading",
    downloaded: current.downloaded + event.data.chunkLength,
    total: current.total,
  };
}

/** The update bar's progress: "Lädt " and the size so far, " / " and the total once known. */
export function downloadProgressText(downloaded: number, total: number | null): string {
  return total === null
    ? `Lädt ${formatSize(downloaded)}`
    : `Lädt ${formatSize(downloaded)} / ${formatSize(total)}`;
}

/** The text of the settings' "Updates" row. */
export function updateStatusText(status: UpdateStatus): string {
  switch (status.kind) {
    case "idle":
      return "Kalmora prüft beim Start automatisch nach Updates.";
    case "checking":
      return "Wird geprüft …";
    case "available":
      return `Update auf ${status.version} verfügbar.`;
    case "downloading":
      return "Wird geladen …";
    case "installing":
      return "Wird installiert …";
    case "uptodate":
      return "Sie verwenden die aktuelle Version.";
    case "error":
      return `Update-Prüfung fehlgeschlagen: ${status.message}`;
  }
}

/** Whether the manual check is refused: something is already under way. */
export function updateBusy(status: UpdateStatus): boolean {
  return (
    status.kind === "checking" || status.kind === "downloading" || status.kind === "installing"
  );
}
