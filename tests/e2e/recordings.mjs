// Watching recordings through the page's bridge.
import { waitFor } from "./app.mjs";

// Two seconds of one channel, or one of two: 16 000 samples a second, two bytes each.
const SOME_AUDIO_BYTES = 64_000;

/** The running recording once its file has some audio (a loaded audio server may lag behind). */
export function recordingWithAudio(app) {
  return waitFor(
    "a recording with audio",
    async () => {
      const running = await app.invoke("recording_current");
      return running && running.sizeBytes >= SOME_AUDIO_BYTES ? running : undefined;
    },
    180,
  );
}

export function noRecording(app) {
  return waitFor("the recording to stop", async () => ((await app.invoke("recording_current")) === null ? true : undefined));
}
