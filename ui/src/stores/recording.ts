// The running recording, shared by every view. While one runs it is polled every 500 ms.
import { computed, signal } from "@preact/signals";
import { invoke, listen } from "../bridge";

export interface CurrentRecording {
  id: string;
  localPath: string;
  elapsedSeconds: number;
  sizeBytes: number;
  /** Each channel's loudest sample of the last moments, 0 to 1. */
  levels?: { microphone: number; system: number };
  /** A stream is without its device (or the sound server is gone) until its audio flows again. */
  deviceLost?: boolean;
}

export interface StartOptions {
  captureSystemAudio: boolean;
  title?: string | null;
  inputDeviceId?: string | null;
  mandant?: string | null;
  attendees?: string[] | null;
  expectedSpeakers?: number | null;
}

const POLL_MS = 500;

const current = signal<CurrentRecording | null>(null);

export const recording = {
  current,
  /** Whether one runs: a view that needs no more renders when that changes, not at every poll. */
  running: computed(() => current.value !== null),
  busy: signal(false),
};

// The running poll; a poll ended while its request is out never schedules again.
let poller: { timer: ReturnType<typeof setTimeout> } | null = null;

function endPolling() {
  if (poller) clearTimeout(poller.timer);
  poller = null;
}

function beginPolling() {
  if (poller) return;
  const self = { timer: setTimeout(tick, POLL_MS) };
  poller = self;
  async function tick() {
    try {
      const answer = await invoke("recording_current");
      // An answer that arrives after a stop must not bring the recording back.
      if (poller === self) recording.current.value = answer;
    } catch {
      // The next tick asks again.
    }
    if (poller !== self) return;
    if (recording.current.value) self.timer = setTimeout(tick, POLL_MS);
    else poller = null;
  }
}

/** Reads the running recording; polls while one runs. */
export async function refreshRecording(): Promise<void> {
  recording.current.value = await invoke("recording_current");
  if (recording.current.value) beginPolling();
  else endPolling();
}

/** Starts a recording; ignored while busy. A failure is the caller's to show. */
export async function startRecording(options: StartOptions): Promise<void> {
  if (recording.busy.value) return;
  recording.busy.value = true;
  try {
    await invoke("recording_start", {
      captureSystemAudio: options.captureSystemAudio,
      title: options.title ?? null,
      inputDeviceId: options.inputDeviceId ?? null,
      mandant: options.mandant ?? null,
      attendees: options.attendees ?? null,
      expectedSpeakers: options.expectedSpeakers ?? null,
    });
    recording.current.value = await invoke("recording_current");
    beginPolling();
  } finally {
    recording.busy.value = false;
  }
}

/** Stops the running recording; ignored while busy. A failure is the caller's to show. */
export async function stopRecording(): Promise<void> {
  if (recording.busy.value) return;
  recording.busy.value = true;
  try {
    await invoke("recording_stop");
    recording.current.value = null;
    endPolling();
  } finally {
    recording.busy.value = false;
  }
}

/**
 * Reads the running recording now and keeps the store current when a recording starts or stops
 * elsewhere (tray, shortcut, silence); answers the function that stops listening.
 */
export function followRecordingEvents(): () => void {
  const refresh = () => void refreshRecording().catch(() => {});
  const offs = [listen("recording:started", refresh), listen("recording:stopped", refresh)];
  refresh();
  return () => offs.forEach((off) => off());
}
