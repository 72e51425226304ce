// The settings view's rules: the settings object as the core answers it, what an update sends,
// the choices of its selectors and the order in which updates reach the core.

/** The answer of `settings_get_all` and `settings_update`. */
export interface Settings {
  apiBaseUrl: string;
  dashboardBaseUrl: string;
  defaultInputDevice: string;
  captureSystemAudio: boolean;
  autoDeleteLocalAfterUpload: boolean;
  localRetentionDays: number;
  enableCalendarPrompts: boolean;
  autoStopOnSilence: boolean;
  autoStopSilenceMinutes: number;
}

/** One entry of `list_input_devices`. */
export interface InputDevice {
  id: string;
  name: string;
  isDefault: boolean;
}

/** The keys every update sends; `enableCalendarPrompts` is not the view's to change. */
export type SentSettings = Omit<Settings, "enableCalendarPrompts">;

/** The `updates` argument of `settings_update` for the settings shown. */
export function settingsUpdate(settings: Settings): SentSettings {
  return {
    apiBaseUrl: settings.apiBaseUrl,
    dashboardBaseUrl: settings.dashboardBaseUrl,
    defaultInputDevice: settings.defaultInputDevice,
    captureSystemAudio: settings.captureSystemAudio,
    autoDeleteLocalAfterUpload: settings.autoDeleteLocalAfterUpload,
    localRetentionDays: settings.localRetentionDays,
    autoStopOnSilence: settings.autoStopOnSilence,
    autoStopSilenceMinutes: settings.autoStopSilenceMinutes,
  };
}

export interface Choice<T> {
  value: T;
  label: string;
}

export const SYSTEM_DEFAULT_DEVICE = "system_default";

/**
 * The microphone selector: the system's default first, then each device, the default one
 * marked. A stored device that is no longer attached stays listed under its id, so the
 * selector never claims another device is chosen.
 */
export function deviceChoices(devices: readonly InputDevice[], stored: string): Choice<string>[] {
  const choices: Choice<string>[] = [
    { value: SYSTEM_DEFAULT_DEVICE, label: "System-Standard" },
    ...devices.map((device) => ({
      value: device.id,
      label: device.isDefault ? `${device.name} (Standard)` : device.name,
    })),
  ];
  if (!choices.some((choice) => choice.value === stored))
    choices.push({ value: stored, label: stored });
  return choices;
}

/** "1 Minute", "4 Minuten": how a count of minutes reads, offered or stored. */
export const minutesLabel = (minutes: number) =>
  minutes === 1 ? "1 Minute" : `${minutes} Minuten`;
/** "1 Tag", "10 Tage". */
export const daysLabel = (days: number) => (days === 1 ? "1 Tag" : `${days} Tage`);

const counted = (values: readonly number[], label: (value: number) => string): Choice<number>[] =>
  values.map((value) => ({ value, label: label(value) }));

export const SILENCE_MINUTE_CHOICES: readonly Choice<number>[] = counted([2, 3, 5], minutesLabel);

export const RETENTION_DAY_CHOICES: readonly Choice<number>[] = [
  ...counted([1, 7, 14, 30], daysLabel),
  { value: 3650, label: "Unbegrenzt" },
];

/**
 * The choices of a number selector holding `stored`: a value saved outside this view (the
 * database takes any count) is added under `label`, so the selector shows what is stored.
 */
export function numberChoices(
  choices: readonly Choice<number>[],
  stored: number,
  label: (value: number) => string,
): readonly Choice<number>[] {
  if (choices.some((choice) => choice.value === stored)) return choices;
  return [...choices, { value: stored, label: label(stored) }].sort((a, b) => a.value - b.value);
}

/** The global shortcut as the key caps show it. */
export const SHORTCUT_KEY_CAPS: readonly string[] = ["Super", "⇧", "0"];

export type Settled<R> = { ok: true; value: R } | { ok: false; error: unknown };

/**
 * Sends the updates one at a time, so the core stores them in the order they were made: a value
 * pushed while one is in flight waits and replaces any other waiting value (each carries the
 * whole state). Only the answer to the last value sent is reported; earlier ones are stale.
 */
export function serialSender<T, R>(
  send: (value: T) => Promise<R>,
  settled: (answer: Settled<R>) => void,
) {
  let inFlight = false;
  let waiting: { value: T } | null = null;

  function start(value: T) {
    inFlight = true;
    send(value).then(
      (answer) => finish({ ok: true, value: answer }),
      (error) => finish({ ok: false, error }),
    );
  }

  function finish(answer: Settled<R>) {
    if (waiting) {
      const next = waiting.value;
      waiting = null;
      start(next);
      return;
    }
    inFlight = false;
    settled(answer);
  }

  return (value: T) => {
    if (inFlight) waiting = { value };
    else start(value);
  };
}
