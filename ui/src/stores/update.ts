// The update state of the whole page: a silent check at start and every six hours, the manual
// check of the settings, and the install from the update bar, which restarts the application.
import { signal } from "@preact/signals";
import { checkUpdate, downloadAndInstallUpdate, restartApp, type UpdateSummary } from "../bridge";
import { errorText } from "../rules/errors";
import { applyDownloadEvent, type UpdateStatus } from "../rules/update";

const PERIOD_MS = 360 * 60 * 1000;

export const updates = {
  status: signal<UpdateStatus>({ kind: "idle" }),
  /** The release the last check offered; install installs it. */
  pending: signal<UpdateSummary | null>(null),
};

/** Asks for an update; a silent check's failure leaves the status `idle`. */
export async function checkForUpdates(silent: boolean): Promise<void> {
  updates.status.value = { kind: "checking" };
  try {
    const found = await checkUpdate();
    updates.pending.value = found;
    updates.status.value = found
      ? { kind: "available", version: found.version, notes: found.notes ?? null }
      : { kind: "uptodate" };
  } catch (error) {
    updates.pending.value = null;
    updates.status.value = silent ? { kind: "idle" } : { kind: "error", message: errorText(error) };
  }
}

let period: ReturnType<typeof setTimeout> | null = null;

/** Checks silently every six hours while nothing else is under way; starts the period anew. */
export function startUpdatePeriod(): void {
  stopUpdatePeriod();
  const tick = () => {
    const { kind } = updates.status.value;
    if (kind === "idle" || kind === "uptodate" || kind === "error") void checkForUpdates(true);
    period = setTimeout(tick, PERIOD_MS);
  };
  period = setTimeout(tick, PERIOD_MS);
}

export function stopUpdatePeriod(): void {
  if (period !== null) clearTimeout(period);
  period = null;
}

/** Downloads and installs the pending update with its progress, then restarts the application. */
export async function installUpdate(): Promise<void> {
  if (!updates.pending.value) return;
  updates.status.value = { kind: "downloading", downloaded: 0, total: null };
  try {
    await downloadAndInstallUpdate((event) => {
      updates.status.value = applyDownloadEvent(updates.status.value, event);
    });
    await restartApp();
  } catch (error) {
    updates.status.value = { kind: "error", message: errorText(error) };
  }
}
