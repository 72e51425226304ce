// Updates of the real application from the test update server: the update bar offers a newer
// release, "Jetzt installieren" shows the download and the application comes back as a new process
// of the replaced executable; the manual check of the settings; no install while a recording runs.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { appendFile, copyFile, mkdir, readFile, readdir, readlink, rm } from "node:fs/promises";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import {
  appBinary,
  connectPage,
  holdLock,
  locks,
  newAppFolder,
  startApp,
  waitFor,
} from "./app.mjs";
import { screenshot } from "./page.mjs";
import { noRecording, recordingWithAudio } from "./recordings.mjs";
import { startFakeService } from "./service.mjs";
import { joinCertificates, startUpdateServer } from "./update_server.mjs";

let service;
let updates;
let folder;
let installed;
let releaseKeyring;
let releaseAudio;
let app;
let restarted;
before(async () => {
  // The audio server's turn before the keyring's, as every flow takes them, so none waits on another.
  releaseAudio = await holdLock(locks.audio);
  releaseKeyring = await holdLock(locks.keyring);
  service = await startFakeService();
  updates = await startUpdateServer();
  folder = await newAppFolder();
  // The application runs from a copy of its program that it may replace.
  installed = join(folder, "bin", "kalmora");
  await mkdir(dirname(installed));
  await copyFile(appBinary, installed);
});
after(async () => {
  await app?.invoke("auth_logout").catch(() => {});
  await app?.stop();
  await restarted?.stop();
  await updates?.remove();
  await service?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
  await releaseKeyring?.();
  await releaseAudio?.();
});

const start = async () =>
  startApp({
    display: null,
    folder,
    binary: installed,
    env: {
      ...updates.env,
      KALMORA_EXTRA_CA_FILE: await joinCertificates(
        join(folder, "ca.pem"),
        service.caFile,
        updates.caFile,
      ),
    },
  });

/** Signs in through the bridge unless the keychain still holds the session, then shows the page. */
async function signIn() {
  await app.invoke("settings_update", { updates: { apiBaseUrl: service.baseUrl } });
  if (!(await app.invoke("auth_status")).authenticated) {
    await app.invoke("auth_verify_magic_link", { token: service.magicLinkToken });
  }
  await app.page.reload();
  await app.page.getByRole("button", { name: "Einstellungen" }).waitFor({ timeout: 60_000 });
}

const sha256 = async (file) =>
  createHash("sha256")
    .update(await readFile(file))
    .digest("hex");

/** The processes whose program is `file`, as the kernel names it. */
async function processesOf(file) {
  const found = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const program = await readlink(`/proc/${entry}/exe`).catch(() => null);
    if (program === file) found.push(Number(entry));
  }
  return found;
}

const updateBar = () => app.page.getByRole("status").filter({ hasText: "Update" });

test("the update bar installs a newer release and the application restarts from the new program", async () => {
  // The release: the same program with a few bytes more, so the replaced file can be told apart.
  const release = join(folder, "release-kalmora");
  await copyFile(appBinary, release);
  await appendFile(release, "kalmora-release-0.1.120");
  await updates.offer("0.1.120", release, "Schnellere Uploads.");

  app = await start();
  await signIn();
  const bar = updateBar();
  await bar.getByText("Update verfügbar (0.1.120)").waitFor();
  assert.match(await bar.innerText(), /Update verfügbar \(0\.1\.120\)\s*— Schnellere Uploads\./);
  await screenshot(app.page, "update-bar");

  // Every text the bar shows from now on, reported as it appears: the page ends with its process.
  const seen = [];
  await app.page.exposeFunction("__updateBarText", (text) => seen.push(text));
  await app.page.evaluate(() => {
    const report = () => {
      for (const bar of document.querySelectorAll('[role="status"]'))
        window.__updateBarText(bar.textContent);
    };
    new MutationObserver(report).observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
    });
  });
  const oldPid = app.pid;
  await bar.getByRole("button", { name: "Jetzt installieren" }).click();
  await waitFor("the old process to end", async () => (app.exited() ? true : undefined), 120);
  await updates.withdraw();

  assert.ok(
    seen.some((text) => /^Update wird geladen …\s*Lädt [\d.]+ (B|KB|MB) \/ [\d.]+ MB$/.test(text)),
    seen.join("\n"),
  );
  assert.ok(seen.includes("Installiert … App startet gleich neu."), seen.join("\n"));
  assert.equal(await sha256(installed), await sha256(release));

  // A new process of the replaced file, not of the deleted one.
  const [pid] = await waitFor("the restarted process", async () => {
    const found = await processesOf(installed);
    return found.length > 0 ? found : undefined;
  });
  assert.notEqual(pid, oldPid);
  restarted = {
    async stop() {
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        return;
      }
      await waitFor("the restarted process to end", async () =>
        (await processesOf(installed)).includes(pid) ? undefined : true,
      );
    },
  };
  const answers = async () =>
    (await fetch(`${app.devtools}/json/version`, { signal: AbortSignal.timeout(2000) })).ok;
  await waitFor(
    "the restarted DevTools port",
    async () => ((await answers()) ? true : undefined),
    120,
  );
  const { browser, page } = await connectPage(app.devtools);
  await page.locator('main[data-ready="true"]').waitFor();
  assert.equal(await page.getByText("Update verfügbar").count(), 0);
  await browser.close();
  await restarted.stop();
  restarted = undefined;
  await app.stop();
  app = undefined;
});

test("the settings' manual check says the version is current, and why it failed with the server stopped", async () => {
  await updates.withdraw();
  app = await start();
  await signIn();
  await app.page.getByRole("button", { name: "Einstellungen" }).click();
  await app.page.getByRole("tab", { name: "Erweitert" }).click();
  const check = app.page.getByRole("button", { name: "Nach Updates suchen" });
  await check.click();
  await app.page.getByText("Sie verwenden die aktuelle Version.").waitFor();
  await screenshot(app.page, "settings-updates");

  await updates.stop();
  await check.click();
  const failure = app.page.getByText(/^Update-Prüfung fehlgeschlagen: /);
  await failure.waitFor();
  assert.match(
    await failure.innerText(),
    /^Update-Prüfung fehlgeschlagen: Der Update-Server ist nicht erreichbar\. Bitte prüfen Sie die Internetverbindung/,
  );
  assert.equal(await check.isDisabled(), false);
  await app.stop();
  app = undefined;
});

test("while a recording runs the update bar does not install", async () => {
  await updates.remove();
  updates = await startUpdateServer();
  // Never installed here: any signed file will do.
  await updates.offer("0.1.121", "/bin/true", "");
  const program = await sha256(installed);
  app = await start();
  await signIn();
  const install = updateBar().getByRole("button", { name: "Jetzt installieren" });
  await install.waitFor();
  assert.equal(await install.isDisabled(), false);

  await app.invoke("recording_start", { captureSystemAudio: false });
  await recordingWithAudio(app);
  await waitFor("the button to be disabled", async () =>
    (await install.isDisabled()) ? true : undefined,
  );
  assert.equal(await install.getAttribute("title"), "Update erst nach der Aufnahme installieren.");
  await screenshot(app.page, "update-bar-recording");

  await app.invoke("recording_stop");
  await noRecording(app);
  await waitFor("the button to be enabled", async () =>
    (await install.isDisabled()) ? undefined : true,
  );
  assert.equal(await sha256(installed), program);
});
