import assert from "node:assert/strict";
import { test } from "node:test";
import {
  RETENTION_DAY_CHOICES,
  SILENCE_MINUTE_CHOICES,
  type Settings,
  type Settled,
  deviceChoices,
  daysLabel,
  minutesLabel,
  numberChoices,
  serialSender,
  settingsUpdate,
} from "../src/rules/settings";

const STORED: Settings = {
  apiBaseUrl: "https://api.example.test",
  dashboardBaseUrl: "https://app.example.test",
  defaultInputDevice: "system_default",
  captureSystemAudio: true,
  autoDeleteLocalAfterUpload: false,
  localRetentionDays: 14,
  enableCalendarPrompts: true,
  autoStopOnSilence: true,
  autoStopSilenceMinutes: 5,
};

test("an update sends the eight keys of the shown settings and never the calendar prompts", () => {
  const sent = settingsUpdate(STORED);
  assert.deepEqual(Object.keys(sent), [
    "apiBaseUrl",
    "dashboardBaseUrl",
    "defaultInputDevice",
    "captureSystemAudio",
    "autoDeleteLocalAfterUpload",
    "localRetentionDays",
    "autoStopOnSilence",
    "autoStopSilenceMinutes",
  ]);
  const { enableCalendarPrompts: _, ...rest } = STORED;
  assert.deepEqual(sent, rest);
});

test("the microphone choices", async (t) => {
  const devices = [
    { id: "alsa_input.usb", name: "USB Mikrofon", isDefault: false },
    { id: "alsa_input.pci", name: "Eingebautes Mikrofon", isDefault: true },
  ];
  const cases = [
    {
      name: "the system's default first, the default device marked",
      devices,
      stored: "system_default",
      expected: [
        ["system_default", "System-Standard"],
        ["alsa_input.usb", "USB Mikrofon"],
        ["alsa_input.pci", "Eingebautes Mikrofon (Standard)"],
      ],
    },
    {
      name: "a stored device that is attached is not listed twice",
      devices,
      stored: "alsa_input.usb",
      expected: [
        ["system_default", "System-Standard"],
        ["alsa_input.usb", "USB Mikrofon"],
        ["alsa_input.pci", "Eingebautes Mikrofon (Standard)"],
      ],
    },
    {
      name: "a stored device that is gone stays listed under its id",
      devices: [],
      stored: "alsa_input.gone",
      expected: [
        ["system_default", "System-Standard"],
        ["alsa_input.gone", "alsa_input.gone"],
      ],
    },
  ];
  for (const { name, devices: listed, stored, expected } of cases) {
    await t.test(name, () => {
      const choices = deviceChoices(listed, stored).map((choice) => [choice.value, choice.label]);
      assert.deepEqual(choices, expected);
    });
  }
});

test("the number selectors", async (t) => {
  const cases = [
    {
      name: "retention offers one day to unlimited",
      choices: RETENTION_DAY_CHOICES,
      label: daysLabel,
      stored: 7,
      expected: [
        [1, "1 Tag"],
        [7, "7 Tage"],
        [14, "14 Tage"],
        [30, "30 Tage"],
        [3650, "Unbegrenzt"],
      ],
    },
    {
      name: "unlimited is 3650 days",
      choices: RETENTION_DAY_CHOICES,
      label: daysLabel,
      stored: 3650,
      expected: [
        [1, "1 Tag"],
        [7, "7 Tage"],
        [14, "14 Tage"],
        [30, "30 Tage"],
        [3650, "Unbegrenzt"],
      ],
    },
    {
      name: "a stored count outside the list joins it in order",
      choices: RETENTION_DAY_CHOICES,
      label: daysLabel,
      stored: 10,
      expected: [
        [1, "1 Tag"],
        [7, "7 Tage"],
        [10, "10 Tage"],
        [14, "14 Tage"],
        [30, "30 Tage"],
        [3650, "Unbegrenzt"],
      ],
    },
    {
      name: "silence lasts two, three or five minutes",
      choices: SILENCE_MINUTE_CHOICES,
      label: minutesLabel,
      stored: 3,
      expected: [
        [2, "2 Minuten"],
        [3, "3 Minuten"],
        [5, "5 Minuten"],
      ],
    },
    {
      name: "one minute stored is one Minute",
      choices: SILENCE_MINUTE_CHOICES,
      label: minutesLabel,
      stored: 1,
      expected: [
        [1, "1 Minute"],
        [2, "2 Minuten"],
        [3, "3 Minuten"],
        [5, "5 Minuten"],
      ],
    },
    {
      name: "zero minutes stored shows first",
      choices: SILENCE_MINUTE_CHOICES,
      label: minutesLabel,
      stored: 0,
      expected: [
        [0, "0 Minuten"],
        [2, "2 Minuten"],
        [3, "3 Minuten"],
        [5, "5 Minuten"],
      ],
    },
  ];
  for (const { name, choices, label, stored, expected } of cases) {
    await t.test(name, () => {
      assert.deepEqual(
        numberChoices(choices, stored, label).map((choice) => [choice.value, choice.label]),
        expected,
      );
    });
  }
});

/** A sender over a send whose answers the test releases by hand, noting what it reports. */
function manualSender() {
  const calls: { value: number; answer: (ok: boolean) => void }[] = [];
  const reported: Settled<number>[] = [];
  const send = (value: number) =>
    new Promise<number>((resolve, reject) => {
      calls.push({ value, answer: (ok) => (ok ? resolve(value * 10) : reject(`failed ${value}`)) });
    });
  return { calls, reported, push: serialSender(send, (answer) => reported.push(answer)) };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("updates reach the core one at a time and only the last answer counts", async (t) => {
  await t.test("values pushed while one is in flight collapse into the newest", async () => {
    const { calls, reported, push } = manualSender();
    push(1);
    push(2);
    push(3);
    assert.deepEqual(
      calls.map((call) => call.value),
      [1],
    );
    calls[0].answer(true);
    await settle();
    assert.deepEqual(
      calls.map((call) => call.value),
      [1, 3],
    );
    assert.deepEqual(reported, []);
    calls[1].answer(true);
    await settle();
    assert.deepEqual(reported, [{ ok: true, value: 30 }]);
  });

  await t.test("a failure superseded by a later update is not reported", async () => {
    const { calls, reported, push } = manualSender();
    push(1);
    push(2);
    calls[0].answer(false);
    await settle();
    calls[1].answer(true);
    await settle();
    assert.deepEqual(reported, [{ ok: true, value: 20 }]);
  });

  await t.test(
    "the last failure is reported, and the sender takes the next value at once",
    async () => {
      const { calls, reported, push } = manualSender();
      push(1);
      calls[0].answer(false);
      await settle();
      assert.deepEqual(reported, [{ ok: false, error: "failed 1" }]);
      push(2);
      assert.deepEqual(
        calls.map((call) => call.value),
        [1, 2],
      );
    },
  );
});
