import type { RecordingRow } from "../rules/recordings";
import { BackBar } from "./back-bar";

export interface DetailViewProps {
  recording: RecordingRow;
  onBack: () => void;
}

export function DetailView({ recording, onBack }: DetailViewProps) {
  return (
    <section class="view">
      <BackBar onBack={onBack} />
      <div class="content">
        <h1>{recording.title ?? "Unbenannte Aufnahme"}</h1>
      </div>
    </section>
  );
}
