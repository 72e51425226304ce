import { formatClock } from "../rules/format";
import { recording } from "../stores/recording";

export interface LiveViewProps {
  /** Known clients and participants, offered as suggestions. */
  mandanten: string[];
  teilnehmer: string[];
  /** Reloads the list once the recording has stopped. */
  onStopped: () => void;
}

export function LiveView(_props: LiveViewProps) {
  const current = recording.current.value;
  return (
    <section class="content" aria-label="Aufnahme läuft">
      <h1>Aufnahme läuft</h1>
      <p class="mono">{formatClock(current?.elapsedSeconds ?? 0)}</p>
    </section>
  );
}
