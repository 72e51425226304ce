// Helpers for the flows that use the page as a user does: their set-up, screenshots, a signed-in
// start and recordings placed in the database before a start.
import { execFileSync } from "node:child_process";
import { mkdir, rm } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { holdLock, locks, newAppFolder } from "./app.mjs";
import { startFakeService } from "./service.mjs";

const screenshots = resolve(dirname(fileURLToPath(import.meta.url)), "../../build/screenshots");

/**
 * Saves what the window shows as build/screenshots/<name>.png, for people to look at, once its
 * fades and transitions have ended (a dialog caught mid fade-in shows the view through it).
 */
export async function screenshot(page, name) {
  await mkdir(screenshots, { recursive: true });
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((animation) => animation.effect?.getComputedTiming().iterations !== Infinity)
        .map((animation) => animation.finished.catch(() => {})),
    ),
  );
  await page.screenshot({ path: join(screenshots, `${name}.png`) });
}

/** Saves the whole test display, native dialogs included, as build/screenshots/<name>.png. */
export function screenshotScreen(name) {
  execFileSync("mkdir", ["-p", screenshots]);
  execFileSync("import", ["-window", "root", join(screenshots, `${name}.png`)], {
    env: { ...process.env, DISPLAY: process.env.KALMORA_TEST_DISPLAY },
  });
}

/** Points the application at the service and signs in with the service's token. */
export async function signInThroughBridge(app, service) {
  await app.invoke("settings_update", { updates: { apiBaseUrl: service.baseUrl } });
  await app.invoke("auth_request_magic_link", { email: "anna@example.com" });
  await app.invoke("auth_verify_magic_link", { token: service.magicLinkToken });
}

const INSERT = `
import json, sqlite3, sys
rows = json.loads(sys.argv[2])
with sqlite3.connect(sys.argv[1]) as db:
    for row in rows:
        db.execute(
            "INSERT INTO recordings (id, remote_id, title, started_at, local_path, state, error_message,"
            " audio_size_bytes, metadata_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (row["id"], row.get("remoteId"), row.get("title"), row["startedAt"], row["localPath"],
             row["state"], row.get("errorMessage"), row.get("sizeBytes"),
             json.dumps(row["metadata"]) if "metadata" in row else None))
`;

/** Adds rows to the recordings table of a stopped application's data folder. */
export function insertRecordings(dataDir, rows) {
  execFileSync("python3", ["-c", INSERT, join(dataDir, "kalmora.db"), JSON.stringify(rows)]);
}

const SET_ADDRESS = `
import sqlite3, sys
with sqlite3.connect(sys.argv[1]) as db:
    db.execute("DELETE FROM settings WHERE key = 'api_base_url'")
    db.execute("INSERT INTO settings (key, value) VALUES ('api_base_url', ?)", (sys.argv[2],))
`;

/** Sets the service address of a stopped application's data folder, its session left as it is. */
export function storeServiceAddress(dataDir, baseUrl) {
  execFileSync("python3", ["-c", SET_ADDRESS, join(dataDir, "kalmora.db"), baseUrl]);
}

const COUNT = `
import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute(
    "SELECT count(*) FROM recordings WHERE id = ? AND state <> 'deleted'", (sys.argv[2],)).fetchone()[0])
`;

/** Whether the database still holds the recording (a deleted one leaves only a tombstone). */
export function recordingKept(dataDir, id) {
  return (
    execFileSync("python3", ["-c", COUNT, join(dataDir, "kalmora.db"), id])
      .toString()
      .trim() === "1"
  );
}

/**
 * What a flow with a session needs: the keyring's turn (and the audio server's with `audio`), a
 * fake core service started with `serviceOptions`, and a data folder. `end(app)` signs out, stops
 * the application if one is given, and undoes the rest.
 */
export async function beginSessionFlow({ audio = false, ...serviceOptions } = {}) {
  // The audio server's turn comes first, as in every flow that takes both: no two wait on each other.
  const releases = audio ? [await holdLock(locks.audio)] : [];
  releases.push(await holdLock(locks.keyring));
  const service = await startFakeService(serviceOptions);
  const folder = await newAppFolder();
  return {
    service,
    folder,
    async end(app) {
      await app?.invoke("auth_logout").catch(() => {});
      await app?.stop();
      await service.stop();
      await rm(folder, { recursive: true, force: true });
      for (const release of releases.reverse()) await release();
    },
  };
}
