// The silence warning of the running recording: the seconds left until the automatic stop, shown
// above whatever view is open.
import { signal } from "@preact/signals";
import { invoke, listen } from "../bridge";

export const silence = {
  /** Seconds until the automatic stop, or null while no warning stands. */
  countdown: signal<number | null>(null),
};

let ticker: ReturnType<typeof setInterval> | null = null;

function end() {
  if (ticker !== null) clearInterval(ticker);
  ticker = null;
  silence.countdown.value = null;
}

function warn(graceSeconds: number) {
  end();
  silence.countdown.value = graceSeconds;
  ticker = setInterval(() => {
    // It stays at 0 until the core stops the recording or clears the warning.
    silence.countdown.value = Math.max(0, (silence.countdown.value ?? 0) - 1);
  }, 1000);
}

/** "Weiter aufnehmen": the warning goes and the core's silence clock starts again. */
export function keepRecording() {
  end();
  invoke("recording_keep_recording").catch(() => {});
}

/** Follows the core's warnings until the answer is called. */
export function watchSilence(): () => void {
  const stops = [
    listen("recording:silence_warning", ({ payload }) => {
      const grace = payload?.graceSeconds;
      warn(typeof grace === "number" && grace >= 0 ? Math.floor(grace) : 0);
    }),
    listen("recording:silence_cleared", end),
    // A recording stopped by the user leaves no warning behind.
    listen("recording:stopped", end),
  ];
  return () => {
    for (const stop of stops) stop();
    end();
  };
}
