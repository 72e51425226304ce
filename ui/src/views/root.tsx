import { useCallback, useEffect, useState } from "preact/hooks";
import { useMounted } from "../components/mounted";
import { invoke, listen } from "../bridge";
import { LoadState } from "../components/placeholders";
import type { RecordingRow } from "../rules/recordings";
import { followLiveFormStops } from "../stores/liveform";
import { followRecordingEvents, recording } from "../stores/recording";
import { refreshSignIn, signIn } from "../stores/signin";
import { checkForUpdates, startUpdatePeriod, stopUpdatePeriod } from "../stores/update";
import { DetailView } from "./detail";
import { forgetShownRows } from "../stores/list";
import { ListView } from "./list";
import { LiveView } from "./live";
import { SettingsView } from "./settings";
import { SignInView } from "./signin";
import { SilenceBanner } from "./silence-banner";
import { UpdateBar } from "./update-bar";

/** The signed-in views; splash and sign-in follow the sign-in state. */
type Screen = { kind: "main" } | { kind: "detail"; recording: RecordingRow } | { kind: "settings" };

const MAIN: Screen = { kind: "main" };

export function Root() {
  const [screen, setScreen] = useState<Screen>(MAIN);
  const mounted = useMounted();
  const loaded = signIn.loaded.value;
  const authenticated = signIn.value.value.authenticated;

  useEffect(() => {
    let offs: (() => void)[] = [];
    void refreshSignIn().then(() => {
      performance.mark("kalmora:first-command"); // start-up figure for diagnostics and benchmarks
      if (!mounted.current) return;
      offs = [
        listen("tray:open_settings", () => setScreen({ kind: "settings" })),
        listen("tray:open_dashboard", () => void invoke("open_dashboard").catch(() => {})),
        listen("auth:expired", () => void refreshSignIn()),
        followRecordingEvents(),
        followLiveFormStops(),
      ];
      void checkForUpdates(true);
      startUpdatePeriod();
    });
    return () => {
      offs.forEach((off) => off());
      stopUpdatePeriod();
    };
  }, [mounted]);

  // A new sign-in starts at the list, whatever was open when the last one ended.
  useEffect(() => {
    if (authenticated) return;
    setScreen(MAIN);
    forgetShownRows();
  }, [authenticated]);

  // A recording that starts is brought into view (the list shows it live), however it was started
  // and whatever was open; the user may still leave it for the settings or a detail.
  const running = recording.current.value !== null;
  useEffect(() => {
    if (running) setScreen(MAIN);
  }, [running]);

  // The same functions on every render: the list's rows then need not render again with the root.
  const openSettings = useCallback(() => setScreen({ kind: "settings" }), []);
  const openRecording = useCallback(
    (recording: RecordingRow) => setScreen({ kind: "detail", recording }),
    [],
  );

  if (!loaded) {
    return (
      <main class="shell">
        <LoadState variant="splash" title="Kalmora" subtitle="Wird geladen …" />
      </main>
    );
  }
  if (!authenticated) {
    return (
      <main class="shell" data-ready="true">
        {running ? (
          <LiveView mandanten={[]} teilnehmer={[]} onStopped={() => {}} />
        ) : (
          <SignInView />
        )}
      </main>
    );
  }
  const back = () => setScreen(MAIN);
  return (
    <main class="shell" data-ready="true">
      <UpdateBar />
      <SilenceBanner />
      {screen.kind === "settings" ? (
        <SettingsView onBack={back} />
      ) : screen.kind === "detail" ? (
        <DetailView recording={screen.recording} onBack={back} />
      ) : (
        <ListView onOpenSettings={openSettings} onOpenRecording={openRecording} />
      )}
    </main>
  );
}
