// The silence warning, above whatever view is open: the recording stops by itself when the
// countdown runs out, unless the user keeps it going.
import { useEffect } from "preact/hooks";
import { Button } from "../components/button";
import { keepRecording, silence, watchSilence } from "../stores/silence";

export function SilenceBanner() {
  useEffect(() => watchSilence(), []);
  const seconds = silence.countdown.value;
  if (seconds === null) return null;
  return (
    <div class="silence-banner" role="alert">
      <p class="silence-text">
        <strong>Stille erkannt.</strong> Die Aufnahme wird in <span class="mono">{seconds}</span>s
        automatisch beendet.
      </p>
      <Button small onClick={keepRecording}>
        Weiter aufnehmen
      </Button>
    </div>
  );
}
