// Each event of the core with its payload, as the core sends it: the page listens by these names
// only. The test command's contract check holds them equal to the core's list.

/** The local recording id. */
type RecordingIdText = string;

/** Which stream a device change concerns. */
export interface DeviceChange {
  recordingId: string;
  device: "microphone" | "system";
}

export interface Events {
  "recording:started": RecordingIdText;
  "recording:stopped": RecordingIdText;
  "recording:awaiting_consent": RecordingIdText;
  "recording:uploaded": RecordingIdText;
  "recording:processed": RecordingIdText;
  "recording:failed": RecordingIdText;
  "recording:silence_cleared": RecordingIdText;
  "recording:silence_warning": { id: string; graceSeconds: number };
  "recording:device_lost": DeviceChange;
  "recording:device_found": DeviceChange;
  "recording:deleted": null;
  /** The service's rows came in after the list answered without them. */
  "recordings:service_rows": null;
  /** With a reason when the sign-in was given up on purpose. */
  "auth:expired": { reason: "service_address_changed" } | null;
  "tray:open_settings": null;
  "tray:open_dashboard": null;
}
