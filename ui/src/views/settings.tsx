import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { appVersion, dataFolder, invoke } from "../bridge";
import { Button, IconButton } from "../components/button";
import { useEscapeBack } from "../components/escape";
import { useMounted } from "../components/mounted";
import { Select } from "../components/input";
import { SettingRow } from "../components/setting-row";
import { KeyCap } from "../components/keycap";
import { Skeleton } from "../components/placeholders";
import { Switch } from "../components/switch";
import { errorText } from "../rules/errors";
import {
  type Choice,
  type InputDevice,
  RETENTION_DAY_CHOICES,
  SHORTCUT_KEY_CAPS,
  SYSTEM_DEFAULT_DEVICE,
  SILENCE_MINUTE_CHOICES,
  type Settings,
  daysLabel,
  deviceChoices,
  minutesLabel,
  numberChoices,
  serialSender,
  settingsUpdate,
} from "../rules/settings";
import { initials } from "../rules/text";
import { refreshSignIn, signIn, signOut } from "../stores/signin";
import { UpdateRow } from "./update-row";

export interface SettingsViewProps {
  onBack: () => void;
}

const TABS = [
  { key: "aufnahme", label: "Aufnahme" },
  { key: "konto", label: "Konto" },
  { key: "kuerzel", label: "Kürzel" },
  { key: "erweitert", label: "Erweitert" },
] as const;

type TabKey = (typeof TABS)[number]["key"];

/**
 * The tabs as one stop of the Tab key: the arrows move between them and select the one they
 * reach. The first has the focus when the view opens, so the keyboard starts in the view.
 */
function TabList({ selected, onSelect }: { selected: TabKey; onSelect: (key: TabKey) => void }) {
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => list.current?.querySelector<HTMLElement>("[role='tab']")?.focus(), []);

  const onKeyDown = (event: KeyboardEvent) => {
    const at = TABS.findIndex(({ key }) => key === selected);
    const next = {
      ArrowDown: at + 1,
      ArrowRight: at + 1,
      ArrowUp: at - 1,
      ArrowLeft: at - 1,
      Home: 0,
      End: TABS.length - 1,
    }[event.key];
    if (next === undefined) return;
    event.preventDefault();
    const index = (next + TABS.length) % TABS.length;
    onSelect(TABS[index].key);
    list.current?.querySelectorAll<HTMLElement>("[role='tab']")[index]?.focus();
  };

  return (
    <div
      role="tablist"
      aria-orientation="vertical"
      class="settings-tabs"
      ref={list}
      onKeyDown={onKeyDown}
    >
      {TABS.map(({ key, label }) => (
        <button
          key={key}
          type="button"
          role="tab"
          id={`settings-tab-${key}`}
          aria-selected={selected === key}
          aria-controls="settings-pane"
          tabIndex={selected === key ? 0 : -1}
          class="settings-tab"
          onClick={() => onSelect(key)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function SettingsView({ onBack }: SettingsViewProps) {
  const [tab, setTab] = useState<TabKey>("aufnahme");
  const [settings, setSettings] = useState<Settings | null>(null);
  // Null while unknown or when the audio server could not list them.
  const [devices, setDevices] = useState<InputDevice[] | null>(null);
  const [devicesFailed, setDevicesFailed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState("—");
  const [folder, setFolder] = useState("—");
  const shown = useMounted();
  useEscapeBack(onBack);

  useEffect(() => {
    // The settings do not wait for the audio server: without it only the microphone is unknown.
    invoke("settings_get_all").then(
      (loaded) => shown.current && setSettings(loaded),
      (failure) => shown.current && setError(errorText(failure)),
    );
    invoke("list_input_devices").then(
      (listed) => shown.current && setDevices(listed),
      () => shown.current && setDevicesFailed(true),
    );
    appVersion().then(
      (answer) => shown.current && setVersion(answer),
      () => {},
    );
    dataFolder().then(
      (answer) => shown.current && setFolder(answer),
      () => {},
    );
  }, [shown]);

  const sendUpdate = useMemo(
    () =>
      serialSender(
        (next: Settings) => invoke("settings_update", { updates: settingsUpdate(next) }),
        (answer) => {
          if (!shown.current) return;
          if (answer.ok) {
            setSettings(answer.value);
            setError(null);
          } else {
            setError(errorText(answer.error));
          }
        },
      ),
    [shown],
  );

  const change = (patch: Partial<Settings>) => {
    if (!settings) return;
    const next = { ...settings, ...patch };
    setSettings(next);
    sendUpdate(next);
  };

  return (
    <section class="view settings">
      <nav class="settings-nav" aria-label="Einstellungen">
        <div class="settings-nav-head">
          <span class="label">Einstellungen</span>
          <IconButton label="Schließen" onClick={onBack}>
            <span aria-hidden="true">×</span>
          </IconButton>
        </div>
        <TabList selected={tab} onSelect={setTab} />
      </nav>
      <div
        class="settings-pane"
        id="settings-pane"
        role="tabpanel"
        aria-labelledby={`settings-tab-${tab}`}
      >
        {settings ? (
          <TabContent
            tab={tab}
            settings={settings}
            devices={devices ?? []}
            devicesFailed={devicesFailed}
            version={version}
            folder={folder}
            change={change}
            onError={setError}
          />
        ) : (
          <Skeleton kind="lines" count={5} />
        )}
        {error && <ErrorBox text={error} />}
      </div>
    </section>
  );
}

/** The error below the tab, scrolled into sight: the control that caused it may sit far above. */
function ErrorBox({ text }: { text: string }) {
  const box = useRef<HTMLParagraphElement>(null);
  useEffect(() => box.current?.scrollIntoView({ block: "nearest" }), [text]);
  return (
    <p class="settings-error" role="alert" ref={box}>
      {text}
    </p>
  );
}

interface TabProps {
  tab: TabKey;
  settings: Settings;
  devices: InputDevice[];
  devicesFailed: boolean;
  version: string;
  folder: string;
  change: (patch: Partial<Settings>) => void;
  onError: (text: string) => void;
}

function TabContent({
  tab,
  settings,
  devices,
  devicesFailed,
  version,
  folder,
  change,
  onError,
}: TabProps) {
  switch (tab) {
    case "aufnahme":
      return (
        <RecordingTab
          settings={settings}
          devices={devices}
          devicesFailed={devicesFailed}
          change={change}
        />
      );
    case "konto":
      return <AccountTab onError={onError} />;
    case "kuerzel":
      return <ShortcutTab />;
    case "erweitert":
      return <AdvancedTab version={version} folder={folder} />;
  }
}

/** A row whose control is a selector of `choices`, named by the row's label. */
function SelectRow<T extends string | number>({
  label,
  value,
  choices,
  onChange,
  children,
}: {
  label: string;
  value: T;
  choices: readonly Choice<T>[];
  onChange: (value: T) => void;
  children: ComponentChildren;
}) {
  const select = (
    <Select
      aria-label={label}
      value={String(value)}
      onChange={(event) => {
        const picked = choices.find((choice) => String(choice.value) === event.currentTarget.value);
        if (picked) onChange(picked.value);
      }}
    >
      {choices.map((choice) => (
        <option key={String(choice.value)} value={String(choice.value)}>
          {choice.label}
        </option>
      ))}
    </Select>
  );
  return (
    <SettingRow label={label} control={select}>
      {children}
    </SettingRow>
  );
}

type Flag = { [K in keyof Settings]: Settings[K] extends boolean ? K : never }[keyof Settings];

/** A row whose switch shows and flips one of the settings' flags. */
function SwitchRow({
  label,
  flag,
  settings,
  change,
  children,
}: { label: string; flag: Flag; children: ComponentChildren } & Pick<
  TabProps,
  "settings" | "change"
>) {
  const control = (
    <Switch label={label} checked={settings[flag]} onChange={(on) => change({ [flag]: on })} />
  );
  return (
    <SettingRow label={label} control={control}>
      {children}
    </SettingRow>
  );
}

function RecordingTab({
  settings,
  devices,
  devicesFailed,
  change,
}: Pick<TabProps, "settings" | "devices" | "devicesFailed" | "change">) {
  return (
    <div class="settings-tab-content">
      <h2>Aufnahme</h2>
      <SelectRow
        label="Mikrofon"
        value={devicesFailed ? SYSTEM_DEFAULT_DEVICE : settings.defaultInputDevice}
        choices={
          devicesFailed
            ? deviceChoices([], SYSTEM_DEFAULT_DEVICE)
            : deviceChoices(devices, settings.defaultInputDevice)
        }
        onChange={(defaultInputDevice) => change({ defaultInputDevice })}
      >
        Eingangsgerät für gesprochenes Wort.
        {devicesFailed && (
          <> Die Geräte sind gerade nicht abrufbar — der Audiodienst des Systems antwortet nicht.</>
        )}
      </SelectRow>
      <SwitchRow
        label="Systemton aufnehmen"
        flag="captureSystemAudio"
        settings={settings}
        change={change}
      >
        {
          "Für Zoom, Teams & Meet. Nimmt den Ton des Standard-Audioausgangs über dessen Monitor auf."
        }
      </SwitchRow>
      <SwitchRow
        label="Bei Stille automatisch beenden"
        flag="autoStopOnSilence"
        settings={settings}
        change={change}
      >
        Beendet die Aufnahme nach einigen Minuten ohne Ton (Mikrofon und Systemton). Kurz vorher
        erscheint eine Warnung zum Weiteraufnehmen.
      </SwitchRow>
      {settings.autoStopOnSilence && (
        <SelectRow
          label="Stille-Dauer"
          value={settings.autoStopSilenceMinutes}
          choices={numberChoices(
            SILENCE_MINUTE_CHOICES,
            settings.autoStopSilenceMinutes,
            minutesLabel,
          )}
          onChange={(autoStopSilenceMinutes) => change({ autoStopSilenceMinutes })}
        >
          Wie lange Stille anhalten muss, bevor beendet wird.
        </SelectRow>
      )}
      <SwitchRow
        label="Lokale Kopie nach Upload löschen"
        flag="autoDeleteLocalAfterUpload"
        settings={settings}
        change={change}
      >
        Nach bestätigtem Upload wird die WAV-Datei vom Gerät entfernt.
      </SwitchRow>
      <SelectRow
        label="Lokale Aufbewahrung"
        value={settings.localRetentionDays}
        choices={numberChoices(RETENTION_DAY_CHOICES, settings.localRetentionDays, daysLabel)}
        onChange={(localRetentionDays) => change({ localRetentionDays })}
      >
        Wie lange nicht-hochgeladene Aufnahmen lokal verbleiben.
      </SelectRow>
    </div>
  );
}

function AccountTab({ onError }: { onError: (text: string) => void }) {
  const { user, tenant } = signIn.value.value;
  const [asking, setAsking] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const shown = useMounted();

  const leave = async () => {
    setLeaving(true);
    try {
      await signOut();
    } catch (failure) {
      onError(errorText(failure));
    } finally {
      if (shown.current) setLeaving(false);
    }
  };

  const wipe = async () => {
    setDeleting(true);
    try {
      await invoke("auth_logout_and_wipe");
    } catch (failure) {
      onError(errorText(failure));
    } finally {
      await refreshSignIn();
      if (shown.current) {
        setAsking(false);
        setDeleting(false);
      }
    }
  };

  return (
    <div class="settings-tab-content">
      <h2>Konto</h2>
      <div class="setting-row account">
        <div class="avatar" aria-hidden="true">
          {initials(user?.displayName, user?.email)}
        </div>
        <div class="setting-text">
          <div class="setting-label">{user?.displayName || user?.email || "—"}</div>
          {user?.email && <div class="setting-description mono">{user.email}</div>}
        </div>
        <div class="setting-control">
          <Button small disabled={leaving || deleting} onClick={() => void leave()}>
            {leaving ? "Melde ab …" : "Abmelden"}
          </Button>
        </div>
      </div>
      <SettingRow
        label="Abmelden und lokale Daten löschen"
        control={
          asking ? (
            <>
              <Button small variant="danger" disabled={deleting} onClick={() => void wipe()}>
                {deleting ? "Wird gelöscht …" : "Endgültig löschen"}
              </Button>
              <Button small variant="ghost" disabled={deleting} onClick={() => setAsking(false)}>
                Abbrechen
              </Button>
            </>
          ) : (
            <Button small onClick={() => setAsking(true)}>
              Daten löschen
            </Button>
          )
        }
      >
        Entfernt Aufnahmen, Notizen, Mandanten- und Teilnehmerdaten sowie Protokolle von diesem
        Gerät. Bereits hochgeladene Aufnahmen bleiben im Dashboard erhalten — noch nicht
        hochgeladene gehen verloren.
      </SettingRow>
      <SettingRow
        label="Workspace"
        control={<span class="setting-value">{tenant?.name || "—"}</span>}
      />
    </div>
  );
}

function ShortcutTab() {
  return (
    <div class="settings-tab-content">
      <h2>Kürzel</h2>
      <SettingRow
        label="Aufnahme starten / beenden"
        control={
          <span class="keycaps">
            {SHORTCUT_KEY_CAPS.map((cap) => (
              <KeyCap key={cap}>{cap}</KeyCap>
            ))}
          </span>
        }
      >
        Global — funktioniert in jeder App.
      </SettingRow>
    </div>
  );
}

function AdvancedTab({ version, folder }: Pick<TabProps, "version" | "folder">) {
  return (
    <div class="settings-tab-content">
      <h2>Erweitert</h2>
      <SettingRow label="Speicherort lokaler Aufnahmen">
        <span class="mono">{folder}</span>
      </SettingRow>
      <SettingRow
        label="Uploads nach Neustart fortsetzen"
        control={
          <Switch label="Uploads fortsetzen (immer aktiv)" checked disabled onChange={() => {}} />
        }
      >
        Aufnahmen aus früheren Sitzungen werden beim Start gesucht.
      </SettingRow>
      <UpdateRow />
      <SettingRow label="Version">{`${version} · Linux`}</SettingRow>
    </div>
  );
}
