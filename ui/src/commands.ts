// Each command of the core with its arguments and its answer, as the core sends them: a command
// has one shape wherever the page calls it.

import type { ConsentRecord } from "./rules/consent";
import type { MetadataArgs, StoredRecording } from "./rules/metadata";
import type { RecordingRow } from "./rules/recordings";
import type { InputDevice, SentSettings, Settings } from "./rules/settings";
import type { CurrentRecording } from "./stores/recording";
import type { AuthStatus } from "./stores/signin";

type NoArgs = Record<string, never>;

/** What the audio server lets the page record; "denied" for the system's sound means no monitor. */
export type PermissionStatus = "unknown" | "granted" | "denied";
export interface Permissions {
  microphone: PermissionStatus;
  screenCapture: PermissionStatus;
}

/** The list's rows and their hash; without `rows` when they hash to the `shownHash` asked with. */
export interface ListedRows {
  hash: string;
  rows?: RecordingRow[];
}

/** Known clients and participants, offered as suggestions. */
export interface Suggestions {
  mandanten: string[];
  teilnehmer: string[];
}

export interface SummaryView {
  contentMarkdown: string;
  contentStructured: unknown;
  isEdited: boolean;
}

export interface Citation {
  speaker: string | null;
  start: number;
  quote: string;
}

export interface AskAnswer {
  answer: string;
  citations: Citation[];
  retrieved: number;
}

/** The user a sign-in with a code gives. */
interface SignedInUser {
  id: string;
  email: string;
  displayName: string | null;
  tenant: { id: string; name: string };
}

/** The id of the recording a start or stop concerns. */
interface RecordingId {
  recordingId: string;
}

interface Command<A, R> {
  args: A;
  result: R;
}

export interface Commands {
  app_version: Command<NoArgs, string>;
  diagnostics_collect: Command<
    NoArgs,
    { appVersion: string; os: string; arch: string; recentErrors: unknown[] }
  >;
  request_audio_permissions: Command<NoArgs, Permissions>;
  check_audio_permissions: Command<NoArgs, Permissions>;
  request_screen_recording: Command<NoArgs, Permissions>;
  list_input_devices: Command<NoArgs, InputDevice[]>;
  open_dashboard: Command<NoArgs, null>;
  settings_get_all: Command<NoArgs, Settings>;
  settings_update: Command<{ updates: SentSettings }, Settings>;
  recording_start: Command<
    {
      captureSystemAudio: boolean;
      title: string | null;
      inputDeviceId: string | null;
      mandant: string | null;
      attendees: string[] | null;
      expectedSpeakers: number | null;
    },
    RecordingId
  >;
  recording_stop: Command<NoArgs, RecordingId>;
  recording_current: Command<NoArgs, CurrentRecording | null>;
  recording_keep_recording: Command<NoArgs, null>;
  recording_update_metadata: Command<{ id: string } & MetadataArgs, null>;
  recording_confirm_consent: Command<
    { id: string; consent: ConsentRecord; expectedSpeakers: number | null },
    null
  >;
  auth_status: Command<NoArgs, AuthStatus>;
  auth_request_magic_link: Command<{ email: string }, null>;
  auth_verify_magic_link: Command<{ token: string }, SignedInUser>;
  auth_last_account: Command<NoArgs, AuthStatus | null>;
  auth_logout: Command<NoArgs, null>;
  auth_logout_and_wipe: Command<NoArgs, { recordingsRemoved: number; filesRemoved: number }>;
  recordings_list: Command<
    { limit: number; offset: number; serviceWaitMs?: number; shownHash: string },
    ListedRows
  >;
  recordings_suggestions: Command<NoArgs, Suggestions>;
  recording_get: Command<{ id: string }, StoredRecording>;
  recording_delete: Command<{ localId: string | null; remoteId: string | null }, null>;
  recording_delete_local: Command<{ id: string }, null>;
  recording_retry_upload: Command<{ id: string | null }, null>;
  recording_summary: Command<{ remoteId: string }, SummaryView>;
  recording_update_summary: Command<{ remoteId: string; contentMarkdown: string }, SummaryView>;
  recording_ask: Command<
    { remoteId: string; question: string; history: { question: string; answer: string }[] },
    AskAnswer
  >;
  recording_open_in_dashboard: Command<{ remoteId: string | null; t: number | null }, null>;
  consents_list: Command<NoArgs, string[]>;
  consents_add: Command<{ name: string; method: string }, null>;
  voice_recognition_enabled: Command<NoArgs, boolean>;
}
