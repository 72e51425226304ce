import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { useMounted } from "../components/mounted";
import { invoke, listen } from "../bridge";
import { LoadState } from "../components/placeholders";
import type { RecordingRow } from "../rules/recordings";
import { followLiveFormStops } from "../stores/liveform";
import { followRecordingEvents, recording } from "../stores/recording";
import { refreshSignIn, sessionEnded, signIn } from "../stores/signin";
import { checkForUpdates, startUpdatePeriod, stopUpdatePeriod } from "../stores/update";
import { DetailView } from "./detail";
import { forgetShownRows } from "../stores/list";
import { forgetQuestionDrafts } from "../stores/questions";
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
  const running = recording.running.value;
  // The screen shown, and the one a running recording took the place of.
  const shown = useRef(screen);
  shown.current = screen;
  const before = useRef<Screen | null>(null);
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
        listen("auth:expired", ({ payload }) => sessionEnded(payload?.reason)),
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
    before.current = null;
    forgetShownRows();
    forgetQuestionDrafts();
  }, [authenticated]);

  // A recording that starts is brought into view (the list shows it live), however it was started
  // and whatever was open; the user may still leave it for the settings or a detail. Once it has
  // stopped, the view it was started from comes back, with what was typed there.
  useEffect(() => {
    if (running) {
      before.current = shown.current;
      setScreen(MAIN);
    } else if (before.current) {
      // Unless the user went elsewhere meanwhile.
      if (shown.current.kind === "main") setScreen(before.current);
      before.current = null;
    }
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
  const back = () => setScreen(MAIN);
  // The silence warning stands above whatever shows, signed in or out, and keeps its place when
  // the sign-in ends during a recording.
  return (
    <main class="shell" data-ready="true">
      {authenticated && <UpdateBar />}
      <SilenceBanner />
      {!authenticated ? (
        running ? (
          <LiveView mandanten={[]} teilnehmer={[]} onStopped={() => {}} />
        ) : (
          <SignInView />
        )
      ) : screen.kind === "settings" ? (
        <SettingsView onBack={back} />
      ) : screen.kind === "detail" ? (
        <DetailView recording={screen.recording} onBack={back} />
      ) : (
        <ListView onOpenSettings={openSettings} onOpenRecording={openRecording} />
      )}
    </main>
  );
}
