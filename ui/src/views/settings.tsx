import { BackBar } from "./back-bar";

export interface SettingsViewProps {
  onBack: () => void;
}

export function SettingsView({ onBack }: SettingsViewProps) {
  return (
    <section class="view">
      <BackBar onBack={onBack} />
      <div class="content">
        <h1>Einstellungen</h1>
      </div>
    </section>
  );
}
