// The live view: shown in place of the list while a recording runs. What is entered goes into
// the running recording's row (see stores/liveform).
import { type Signal, useComputed, useSignal, useSignalEffect } from "@preact/signals";
import { useEffect, useId, useMemo, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { Button } from "../components/button";
import { ConsentMethodSelect } from "../components/consent-method";
import { Dialog } from "../components/dialog";
import { SpeakerButtons } from "../components/speakers";
import { consentRecord } from "../rules/consent";
import { formatClock, formatSize } from "../rules/format";
import { meterValue } from "../rules/meter";
import { countedParticipants, participantSuggestions } from "../rules/participants";
import {
  editLiveForm,
  flushLiveForm,
  liveForm,
  type LiveFormRest,
  restoreLiveForm,
  speakerCount,
  takeParticipantDraft,
  writeLiveForm,
} from "../stores/liveform";
import { recording, stopRecording } from "../stores/recording";
import { signIn } from "../stores/signin";
import { ClientField, ParticipantField } from "./live-fields";
import { SystemAudioHint, systemAudioOff } from "./permission";

export interface LiveViewProps {
  /** Known clients and participants, offered as suggestions. */
  mandanten: string[];
  teilnehmer: string[];
  /** Reloads the list once the recording has stopped. */
  onStopped: () => void;
}

const RESTORE_RETRY_MS = 1000;

export function LiveView({ mandanten, teilnehmer, onStopped }: LiveViewProps) {
  const id = useComputed(() => recording.current.value?.id ?? null).value;
  const form = liveForm.id.value === id ? liveForm.form.value : null;
  const [screenDenied, setScreenDenied] = useState(false);
  const [voice, setVoice] = useState(false);
  const [standing, setStanding] = useState<string[]>([]);
  const [questionOpen, setQuestionOpen] = useState(false);
  const [questionAsked, setQuestionAsked] = useState(false);
  const meter = useMeter();

  useEffect(() => {
    invoke("check_audio_permissions").then(
      (answer) => setScreenDenied(systemAudioOff(answer)),
      () => {},
    );
    invoke("voice_recognition_enabled").then(
      (answer) => setVoice(answer === true),
      () => {},
    );
    invoke("consents_list").then(setStanding, () => {});
  }, []);

  useEffect(() => {
    if (id === null) return;
    let gone = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const attempt = () =>
      restoreLiveForm(id).catch(() => {
        if (!gone) retry = setTimeout(attempt, RESTORE_RETRY_MS);
      });
    void attempt();
    return () => {
      gone = true;
      clearTimeout(retry);
      flushLiveForm();
    };
  }, [id]);

  const suggestions = useMemo(
    () => participantSuggestions(standing, teilnehmer),
    [standing, teilnehmer],
  );

  const stop = async () => {
    if (recording.busy.value) return;
    takeParticipantDraft();
    const entered = liveForm.id.value === id ? liveForm.form.value : null;
    if (
      entered &&
      entered.consent &&
      entered.participants.length === 0 &&
      speakerCount(entered) === null &&
      !questionAsked
    ) {
      setQuestionAsked(true);
      setQuestionOpen(true);
      return;
    }
    await writeLiveForm();
    try {
      await stopRecording();
    } catch {
      // The poll of the running recording follows the core.
      return;
    }
    onStopped();
  };

  const answerQuestion = (count: number | null) => {
    if (count !== null) editLiveForm({ speakerOverride: count });
    setQuestionOpen(false);
    void stop();
  };

  return (
    <section class="live" aria-label="Aufnahme läuft">
      <div class="live-scroll">
        {form && (
          <FormFields
            form={form}
            mandanten={mandanten}
            suggestions={suggestions}
            standing={standing}
            voice={voice}
            screenDenied={screenDenied}
            onScreenAnswer={setScreenDenied}
            pulse={meter.pulse}
          />
        )}
      </div>
      <LiveFooter levels={meter.levels} onStop={stop} />
      {questionOpen && (
        <SpeakerQuestion onAnswer={answerQuestion} onClose={() => setQuestionOpen(false)} />
      )}
    </section>
  );
}

function FormFields({
  form,
  mandanten,
  suggestions,
  standing,
  voice,
  screenDenied,
  onScreenAnswer,
  pulse,
}: {
  form: LiveFormRest;
  mandanten: string[];
  suggestions: string[];
  standing: string[];
  voice: boolean;
  screenDenied: boolean;
  onScreenAnswer: (denied: boolean) => void;
  pulse: Signal<number>;
}) {
  const confirmConsent = () => {
    // As the form stands now: leaving a field for this button may just have added a name.
    const current = liveForm.form.value ?? form;
    editLiveForm({
      consent: consentRecord({
        method: current.method,
        participants: current.participants,
        standing,
        scriptShown: current.scriptShown,
        biometric: voice,
        now: new Date(),
      }),
    });
    void writeLiveForm();
  };

  return (
    <>
      <input
        class="live-title"
        aria-label="Titel"
        placeholder="Unbenannte Aufnahme"
        value={form.title}
        onInput={(event) => editLiveForm({ title: event.currentTarget.value })}
      />
      <div class="live-line">
        <RecordingPill pulse={pulse} />
        <ClientField
          value={form.client}
          clients={mandanten}
          onChange={(client) => editLiveForm({ client })}
        />
      </div>
      <DeviceLost />
      <div class="live-line live-people">
        <ParticipantField
          participants={form.participants}
          suggestions={suggestions}
          typed={liveForm.participantDraft.value}
          onType={(typed) => void (liveForm.participantDraft.value = typed)}
          onChange={(participants) => editLiveForm({ participants })}
          onLeave={takeParticipantDraft}
        />
        <SpeakerCount form={form} />
      </div>
      <section
        class={form.consent ? "consent-block is-done" : "consent-block"}
        aria-label="Einwilligung"
      >
        {form.consent ? (
          <p class="consent-done">
            <span>✓ Einwilligung dokumentiert</span>
            <button type="button" class="link" onClick={() => editLiveForm({ consent: null })}>
              Ändern
            </button>
          </p>
        ) : (
          <>
            <div class="consent-head">
              <h2 class="consent-title">Einwilligung (§ 201 StGB)</h2>
              <button
                type="button"
                class="link"
                onClick={() => editLiveForm({ scriptShown: !form.scriptShown })}
              >
                {form.scriptShown ? "Ansage ausblenden" : "Ansage vorlesen"}
              </button>
            </div>
            {form.scriptShown && (
              <p class="consent-script">
                „Ich weise darauf hin, dass ich dieses Gespräch zur Protokollierung aufzeichne und
                automatisch transkribieren lasse. Sind alle damit einverstanden?"
              </p>
            )}
            {voice && (
              <p class="consent-voice">
                Umfasst auch die automatische Sprechererkennung (Stimmprofil, Art. 9 DSGVO).
              </p>
            )}
            <div class="consent-actions">
              <ConsentMethodSelect
                value={form.method}
                labels="live"
                onChange={(method) => editLiveForm({ method })}
              />
              <Button variant="primary" small onClick={confirmConsent}>
                Einwilligung bestätigen
              </Button>
            </div>
          </>
        )}
      </section>
      {screenDenied && <SystemAudioHint onAnswer={onScreenAnswer} />}
      <Notes />
    </>
  );
}

// Renders only when the device goes or comes back, not at every poll.
function DeviceLost() {
  const lost = useComputed(() => recording.current.value?.deviceLost === true).value;
  if (!lost) return null;
  return (
    <p class="live-hint" role="status">
      Audiogerät nicht verfügbar: die Aufnahme läuft weiter und setzt fort, sobald es zurück ist.
    </p>
  );
}

// Reads the notes by itself, so that a key typed here renders this field only.
function Notes() {
  return (
    <textarea
      class="live-notes"
      aria-label="Notizen"
      placeholder="Notizen … (fließen als Kontext in die Zusammenfassung ein)"
      value={liveForm.notes.value}
      onInput={(event) => editLiveForm({ notes: event.currentTarget.value })}
    />
  );
}

function SpeakerCount({ form }: { form: LiveFormRest }) {
  const hasParticipants = form.participants.length > 0;
  const count = speakerCount(form);
  if (hasParticipants && !form.adjust && form.speakerOverride === null) {
    const counted = countedParticipants(form.participants, signIn.value.value.user?.displayName);
    return (
      <p class="speaker-summary">
        <strong>{count}</strong> Sprecher <span class="speaker-hint">(du + {counted})</span>{" "}
        <button type="button" class="link" onClick={() => editLiveForm({ adjust: true })}>
          anpassen
        </button>
      </p>
    );
  }
  if (!hasParticipants && form.speakerOverride === null) return null;
  return (
    <div class="speaker-picker" role="group" aria-label="Sprecher">
      <span class="label">Sprecher</span>
      <SpeakerButtons
        value={count}
        onPick={(picked) => editLiveForm({ speakerOverride: picked === count ? null : picked })}
      />
      {hasParticipants && (
        <Button
          small
          variant="ghost"
          title="Wieder automatisch aus den Teilnehmern ableiten"
          onClick={() => editLiveForm({ speakerOverride: null, adjust: false })}
        >
          Auto
        </Button>
      )}
    </div>
  );
}

const BAR_COUNT = 28;
const PULSE_PERIOD_MS = 2000;

/** The view's moving parts: each channel's last levels, and the recording dot's pulse from 0 to 1. */
interface Meter {
  levels: Signal<ChannelLevels>;
  pulse: Signal<number>;
}

/** The newest readings of each channel, oldest first, as bar values between 0 and 1. */
interface ChannelLevels {
  microphone: number[];
  system: number[];
}

const BARS_PER_CHANNEL = BAR_COUNT / 2;
const flat = () => Array<number>(BARS_PER_CHANNEL).fill(0);
const shifted = (bars: number[], next: number) => [...bars.slice(1), next];
const sameBars = (a: number[], b: number[]) => a.every((level, i) => level === b[i]);

// Quick at first, slow at the end, like the view's easing curve.
const easeOut = (x: number) => 1 - (1 - x) ** 3;

// The bars show the levels each poll of the running recording brings (every 500 ms), and the dot
// pulses on the same tick. Without a GPU every frame costs the engine about 20 ms of CPU, so the
// view makes no frames of its own between the polls; an endless CSS animation would make one at
// every refresh of the display. Bars that stay as they were (silence) are not set again, and
// nothing moves while the window is hidden or minimised.
function useMeter(): Meter {
  const levels = useSignal<ChannelLevels>({ microphone: flat(), system: flat() });
  const pulse = useSignal(0);
  useSignalEffect(() => {
    const heard = recording.current.value?.levels;
    if (document.visibilityState !== "visible") return;
    const was = levels.peek();
    const microphone = shifted(was.microphone, meterValue(heard?.microphone ?? 0));
    const system = shifted(was.system, meterValue(heard?.system ?? 0));
    if (!sameBars(microphone, was.microphone) || !sameBars(system, was.system)) {
      levels.value = { microphone, system };
    }
    const phase = 2 * ((Date.now() % PULSE_PERIOD_MS) / PULSE_PERIOD_MS);
    pulse.value = phase < 1 ? easeOut(phase) : 1 - easeOut(phase - 1);
  });
  return { levels, pulse };
}

function RecordingPill({ pulse }: { pulse: Signal<number> }) {
  // Bound to the dot's style itself: a tick renders no component.
  const style = useComputed(() => `--pulse: ${pulse.value.toFixed(2)}`);
  return (
    <span class="live-pill">
      <span class="live-dot" aria-hidden="true" style={style} />
      Nimmt auf
    </span>
  );
}

function LevelBars({ levels }: { levels: Signal<ChannelLevels> }) {
  const { microphone, system } = levels.value;
  return (
    <div class="level-bars">
      <ChannelBars name="Mikrofon" bars={microphone} />
      <ChannelBars name="Systemaudio" bars={system} />
    </div>
  );
}

function ChannelBars({ name, bars }: { name: string; bars: number[] }) {
  const labelId = useId();
  return (
    <div class="level-group">
      <div
        class="level-channel"
        role="meter"
        aria-labelledby={labelId}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(100 * bars[bars.length - 1])}
      >
        {bars.map((level, t) => (
          <span
            key={t}
            class={level > 0.34 ? "level-bar is-lit" : "level-bar"}
            style={{ height: `${5 + 22 * level}px` }}
          />
        ))}
      </div>
      <span class="level-label" id={labelId}>
        {name}
      </span>
    </div>
  );
}

// The clock and the size are bound to their texts: a poll changes those two texts, when they
// change, and renders nothing.
function LiveFooter({ levels, onStop }: { levels: Signal<ChannelLevels>; onStop: () => void }) {
  const clock = useComputed(() => formatClock(recording.current.value?.elapsedSeconds ?? 0));
  const size = useComputed(() => formatSize(recording.current.value?.sizeBytes ?? 0));
  return (
    <footer class="live-footer">
      <span class="live-clock">{clock}</span>
      <LevelBars levels={levels} />
      <span class="live-size">{size}</span>
      <Button variant="danger" class="live-stop" disabled={recording.busy.value} onClick={onStop}>
        Aufnahme beenden
      </Button>
    </footer>
  );
}

function SpeakerQuestion({
  onAnswer,
  onClose,
}: {
  onAnswer: (count: number | null) => void;
  onClose: () => void;
}) {
  return (
    <Dialog
      title="Wie viele Sprecher waren zu hören?"
      label="Anzahl Sprecher"
      onClose={onClose}
      actions={
        <button type="button" class="link" onClick={() => onAnswer(null)}>
          Überspringen &amp; beenden
        </button>
      }
    >
      <p class="dialog-text">Inklusive dir — hilft bei der Sprechertrennung. Optional.</p>
      <div class="speaker-choice">
        <SpeakerButtons value={null} more onPick={onAnswer} />
      </div>
    </Dialog>
  );
}
