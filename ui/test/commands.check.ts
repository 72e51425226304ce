// Compiled by `npm run check`, never run: each command has one shape for its arguments and answer,
// and each event one payload, so a call that names another shape does not compile.
import type { invoke, listen } from "../src/bridge";

declare const run: typeof invoke;
declare const hear: typeof listen;

export async function calls(): Promise<void> {
  // Without arguments where the command takes none, with them where it needs them.
  const permissions = await run("check_audio_permissions");
  const listed = await run("recordings_list", { limit: 50, offset: 0, shownHash: "" });
  const denied: boolean = permissions.screenCapture === "denied" && (listed.rows ?? []).length > 0;
  void denied;

  // @ts-expect-error a command the core does not know
  await run("recordings_all");
  // @ts-expect-error the arguments a command needs
  await run("recording_get");
  // @ts-expect-error an argument of another type
  await run("recording_get", { id: 7 });
  // @ts-expect-error an argument the command does not take
  await run("check_audio_permissions", { screen: true });
  // @ts-expect-error an answer of another shape: it is never null
  const none: null = await run("request_screen_recording");
  void none;
  // @ts-expect-error a status the answer never holds
  void (permissions.screenCapture === "missing");
}

export function events(): void {
  hear("recording:stopped", ({ payload }) => payload.startsWith("0"));
  hear("recording:silence_warning", ({ payload }) => payload.graceSeconds + 1);
  // @ts-expect-error an event the core does not emit
  hear("recording:paused", () => {});
  // @ts-expect-error a payload of another shape: the id is text
  hear("recording:started", ({ payload }) => payload.graceSeconds);
  // @ts-expect-error a payload the event never carries
  hear("tray:open_settings", ({ payload }) => payload.length);
}
