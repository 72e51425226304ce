// The settings view in the real window: its controls store the settings in the core, the tray
// opens it, and its two ways of signing out reach the keychain and the database.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { holdLock, locks, newAppFolder, startApp, waitFor } from "./app.mjs";
import { chooseTrayItem, display, trayItem } from "./desktop.mjs";
import { insertRecordings, screenshot, signInThroughBridge } from "./page.mjs";
import { startFakeService } from "./service.mjs";

let folder;
let releaseKeyring;
let service;
let app;
before(async () => {
  releaseKeyring = await holdLock(locks.keyring);
  folder = await newAppFolder();
});
after(async () => {
  await app?.invoke("auth_logout").catch(() => {});
  await app?.stop();
  await service?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
  await releaseKeyring?.();
});

const start = (env = {}) => startApp({ folder, env: { ...service.env, ...env } });

/** Signs in with the service's one token, then shows the page signed in. */
async function signIn() {
  await signInThroughBridge(app, service);
  await app.page.reload();
  await app.page.getByRole("button", { name: "Einstellungen" }).waitFor({ timeout: 60_000 });
}

async function openSettings() {
  await app.page.getByRole("button", { name: "Einstellungen" }).click();
  await app.page.getByRole("heading", { name: "Aufnahme" }).waitFor();
}

const tab = (name) => app.page.getByRole("tab", { name });
const selector = (name) => app.page.getByRole("combobox", { name });
const toggle = (name) => app.page.getByRole("switch", { name });
const pressed = async (name) => (await toggle(name).getAttribute("aria-checked")) === "true";
const shoot = (name) => screenshot(app.page, `settings-${name}`);

/** Runs SQL on the application's database file (Python's own SQLite), answering the rows. */
function sql(statement, ...values) {
  const script =
    "import json, sqlite3, sys\n" +
    "db = sqlite3.connect(sys.argv[1], timeout=10)\n" +
    "rows = db.execute(sys.argv[2], sys.argv[3:]).fetchall()\n" +
    "db.commit()\n" +
    "print(json.dumps(rows))\n";
  const output = execFileSync("python3", [
    "-c",
    script,
    join(app.dataDir, "kalmora.db"),
    statement,
    ...values,
  ]);
  return JSON.parse(output.toString());
}

/** A local recording with its file, as a finished recording waiting for consent leaves it. */
async function addLocalRecording(id) {
  const localPath = join(app.dataDir, "recordings", `${id}.wav`);
  await writeFile(localPath, Buffer.alloc(44 + 32_000));
  const startedAt = new Date(Date.now() - 120_000).toISOString();
  insertRecordings(app.dataDir, [
    {
      id,
      title: `Gespräch ${id}`,
      startedAt,
      localPath,
      state: "awaiting_consent",
      sizeBytes: 32_000,
    },
  ]);
  return localPath;
}

const rowCount = () => sql("SELECT COUNT(*) FROM recordings")[0][0];

/** The session secret of the keychain item, or null when there is none. */
function keychainItem() {
  try {
    return execFileSync("secret-tool", [
      "lookup",
      "service",
      "com.kalmora.desktop",
      "account",
      "session",
    ]).toString();
  } catch (error) {
    if (error.status === 1) return null;
    throw error;
  }
}

test("changes in the settings view are stored and shown again after a restart", async () => {
  service = await startFakeService();
  app = await start();
  await signIn();
  const stored = await app.invoke("settings_get_all");
  await openSettings();
  const { page } = app;

  assert.deepEqual(await page.getByRole("tab").allTextContents(), [
    "Aufnahme",
    "Konto",
    "Kürzel",
    "Erweitert",
  ]);
  assert.equal(await tab("Aufnahme").getAttribute("aria-selected"), "true");
  // The audio server's own list: the test server's microphone is its default input.
  const microphone = (await app.invoke("list_input_devices")).find((device) => device.isDefault);
  const choices = await selector("Mikrofon").locator("option").allTextContents();
  assert.equal(choices[0], "System-Standard");
  assert.ok(choices.includes(`${microphone.name} (Standard)`), choices.join(", "));

  await selector("Mikrofon").selectOption({ label: `${microphone.name} (Standard)` });
  await toggle("Systemton aufnehmen").click();
  await toggle("Lokale Kopie nach Upload löschen").click();
  await toggle("Bei Stille automatisch beenden").click();
  await selector("Stille-Dauer").waitFor({ state: "detached" });
  await toggle("Bei Stille automatisch beenden").click();
  assert.equal(await selector("Stille-Dauer").inputValue(), String(stored.autoStopSilenceMinutes));
  await selector("Stille-Dauer").selectOption({ label: "5 Minuten" });
  await selector("Lokale Aufbewahrung").selectOption({ label: "Unbegrenzt" });

  const expected = {
    ...stored,
    defaultInputDevice: microphone.id,
    captureSystemAudio: !stored.captureSystemAudio,
    autoDeleteLocalAfterUpload: !stored.autoDeleteLocalAfterUpload,
    autoStopOnSilence: stored.autoStopOnSilence,
    autoStopSilenceMinutes: 5,
    localRetentionDays: 3650,
  };
  await waitFor(
    "the changes in the core",
    async () => {
      assert.deepEqual(await app.invoke("settings_get_all"), expected);
      return true;
    },
    20,
  );
  await shoot("aufnahme");

  await tab("Konto").click();
  await page.getByRole("heading", { name: "Konto" }).waitFor();
  for (const text of ["AB", "Anna Beispiel", "anna@example.com", "Kanzlei Beispiel"]) {
    await page.getByText(text, { exact: true }).waitFor();
  }
  await shoot("konto");

  await tab("Kürzel").click();
  await page.getByText("Aufnahme starten / beenden").waitFor();
  assert.deepEqual(await page.locator("kbd").allTextContents(), ["Super", "⇧", "0"]);
  // The mono font has no "⇧": it is drawn as tall as the caps' text, in caps of one height.
  const caps = await page.locator("kbd").evaluateAll((kbds) =>
    kbds.map((kbd) => ({
      height: kbd.getBoundingClientRect().height,
      fontSize: parseFloat(getComputedStyle(kbd).fontSize),
      glyph: kbd.querySelector("svg")?.getBoundingClientRect().height ?? 0,
    })),
  );
  assert.equal(new Set(caps.map((cap) => cap.height)).size, 1, JSON.stringify(caps));
  assert.ok(caps[1].glyph >= 0.9 * caps[1].fontSize, JSON.stringify(caps[1]));
  await shoot("kuerzel");

  await tab("Erweitert").click();
  await page.getByText(app.dataDir, { exact: true }).waitFor();
  await page.getByText("0.1.119 · Linux", { exact: true }).waitFor();
  const keepUploading = toggle("Uploads fortsetzen (immer aktiv)");
  assert.ok(
    (await pressed("Uploads fortsetzen (immer aktiv)")) && (await keepUploading.isDisabled()),
  );
  await shoot("erweitert");

  await app.stop();
  app = await start();
  assert.deepEqual(await app.invoke("settings_get_all"), expected);
  await app.page.getByRole("button", { name: "Einstellungen" }).waitFor({ timeout: 60_000 });
  await openSettings();
  assert.equal(await selector("Mikrofon").inputValue(), microphone.id);
  assert.equal(await pressed("Systemton aufnehmen"), expected.captureSystemAudio);
  assert.equal(
    await pressed("Lokale Kopie nach Upload löschen"),
    expected.autoDeleteLocalAfterUpload,
  );
  assert.equal(await pressed("Bei Stille automatisch beenden"), true);
  assert.equal(await selector("Stille-Dauer").inputValue(), "5");
  assert.equal(await selector("Lokale Aufbewahrung").inputValue(), "3650");

  await app.page.getByRole("button", { name: "Schließen" }).click();
  await app.page.getByRole("button", { name: "Einstellungen" }).waitFor();
});

test("an update the core refuses shows its text and the control keeps the new value", async () => {
  app = await start();
  await app.page.getByRole("button", { name: "Einstellungen" }).waitFor({ timeout: 60_000 });
  // An address stored by hand that the core's checks refuse: each update sends it back.
  sql(
    "INSERT OR REPLACE INTO settings (key, value) VALUES ('dashboard_base_url', 'http://dashboard.example.test')",
  );
  await openSettings();
  const before = await pressed("Systemton aufnehmen");
  await toggle("Systemton aufnehmen").click();
  const alert = app.page.getByRole("alert");
  await alert.waitFor();
  assert.equal(
    await alert.textContent(),
    "Dashboard-URL muss HTTPS verwenden. Unverschlüsselte Verbindungen sind nur für localhost in Entwicklungs-Builds erlaubt.",
  );
  assert.equal(await pressed("Systemton aufnehmen"), !before);
  assert.equal((await app.invoke("settings_get_all")).captureSystemAudio, before);
  await shoot("fehler");
  sql("DELETE FROM settings WHERE key = 'dashboard_base_url'");
  await app.page.getByRole("button", { name: "Schließen" }).click();
});

test(
  "the tray's settings item shows the settings view, which loads also when the audio server is gone",
  { skip: !display && "no X display" },
  async () => {
    await app.stop();
    app = await start({ PULSE_SERVER: "unix:/nonexistent/kalmora-e2e-no-audio-server" });
    await app.page.getByRole("button", { name: "Einstellungen" }).waitFor({ timeout: 60_000 });
    await chooseTrayItem(trayItem.settings);
    await app.page.getByRole("tablist").waitFor();
    await app.page.getByRole("heading", { name: "Aufnahme" }).waitFor();
    await app.page.getByText("Audiodienst des Systems").waitFor();
    assert.equal(await app.page.getByRole("alert").count(), 0);
    await shoot("ohne-audiodienst");
    await app.page.getByRole("button", { name: "Schließen" }).click();
    await app.page.getByRole("button", { name: "Einstellungen" }).waitFor();

    // A start says in German why it cannot record; the core's words go to the log.
    await app.page.getByRole("button", { name: "Aufnahme starten" }).click();
    await app.page
      .getByText(
        "Der Audiodienst des Systems ist nicht erreichbar. Bitte prüfen Sie die Audioeinstellungen",
        {
          exact: false,
        },
      )
      .waitFor();
    assert.equal(await app.page.getByText("audio server", { exact: false }).count(), 0);
    await shoot("start-ohne-audiodienst");
  },
);

test("Abmelden shows the sign-in view and keeps the local recordings", async () => {
  await app.stop();
  app = await start();
  await app.page.getByRole("button", { name: "Einstellungen" }).waitFor({ timeout: 60_000 });
  const path = await addLocalRecording("rec-kept");
  await openSettings();
  await tab("Konto").click();
  await app.page.getByRole("button", { name: "Abmelden", exact: true }).click();
  await app.page.getByRole("heading", { name: "Mit Magic-Link anmelden." }).waitFor();
  assert.equal(rowCount(), 1);
  assert.ok(existsSync(path));
});

test("Endgültig löschen signs out, leaves no local rows or files and removes the keychain item", async () => {
  // The first service's only sign-in token is used; a new service gives a new one.
  await app.stop();
  await service.stop();
  service = await startFakeService();
  app = await start();
  await signIn();
  const paths = [await addLocalRecording("rec-one"), await addLocalRecording("rec-two")];
  assert.equal(rowCount(), 3);
  assert.notEqual(keychainItem(), null);

  await openSettings();
  await tab("Konto").click();
  await app.page.getByRole("button", { name: "Daten löschen" }).click();
  await app.page.getByRole("button", { name: "Abbrechen" }).click();
  await app.page.getByRole("button", { name: "Daten löschen" }).click();
  await shoot("loeschen");
  assert.equal(rowCount(), 3);

  await app.page.getByRole("button", { name: "Endgültig löschen" }).click();
  await app.page.getByRole("heading", { name: "Mit Magic-Link anmelden." }).waitFor();
  assert.equal(rowCount(), 0);
  for (const path of paths) assert.ok(!existsSync(path), path);
  assert.equal(keychainItem(), null);
});
