// The silence warning, above whatever view is open: the recording stops by itself when the
// countdown runs out, unless the user keeps it going.
import { useEffect, useState } from "preact/hooks";
import { Button } from "../components/button";
import { keepRecording, silence, watchSilence } from "../stores/silence";

export function SilenceBanner() {
  useEffect(() => watchSilence(), []);
  const seconds = silence.countdown.value;
  // A screen reader hears the sentence once, with the count it began at; the ticking count is
  // for the eyes. The live region stays in the page, so what enters it is announced.
  const [announced, setAnnounced] = useState<number | null>(null);
  useEffect(
    () => setAnnounced((began) => (seconds === null ? null : (began ?? seconds))),
    [seconds],
  );
  return (
    <>
      <p class="visually-hidden" role="status">
        {announced !== null &&
          `Stille erkannt. Die Aufnahme wird in ${announced}s automatisch beendet.`}
      </p>
      {seconds !== null && (
        <div class="silence-banner">
          <p class="silence-text">
            <strong>Stille erkannt.</strong> Die Aufnahme wird in{" "}
            <span class="mono">{seconds}</span>s automatisch beendet.
          </p>
          <Button small onClick={keepRecording}>
            Weiter aufnehmen
          </Button>
        </div>
      )}
    </>
  );
}
