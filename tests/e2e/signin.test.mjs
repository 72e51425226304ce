// Sign-in through the page's bridge against the fake core service; the session is kept in the
// real Secret Service of the test D-Bus session, so a restarted application is still signed in.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { rm } from "node:fs/promises";
import { promisify } from "node:util";
import { after, before, test } from "node:test";
import { holdLock, locks, newAppFolder, startApp } from "./app.mjs";
import { startFakeService } from "./service.mjs";

let service;
let folder;
let releaseKeyring;
let app;
before(async () => {
  releaseKeyring = await holdLock(locks.keyring);
  service = await startFakeService();
  folder = await newAppFolder();
});
after(async () => {
  await app?.stop();
  await service?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
  await releaseKeyring?.();
});

const invoke = (name, args) => app.invoke(name, args);

// The session's keychain item as the desktop's own tool reads it: its members, or null when the
// item does not exist (secret-tool then ends with status 1 and prints nothing).
async function keychainItem() {
  try {
    const { stdout } = await promisify(execFile)("secret-tool", [
      "lookup",
      "service",
      "com.kalmora.desktop",
      "account",
      "session",
    ]);
    return JSON.parse(stdout);
  } catch (error) {
    if (error.code === 1 && error.stdout === "") return null;
    throw error;
  }
}
const start = () => startApp({ display: null, folder, env: service.env });

const SIGNED_IN = {
  authenticated: true,
  user: {
    id: "user-1",
    email: "anna@example.com",
    displayName: "Anna Beispiel",
    tenant: { id: "tenant-1", name: "Kanzlei Beispiel" },
  },
  tenant: { id: "tenant-1", name: "Kanzlei Beispiel" },
};
const SIGNED_OUT = { authenticated: false, user: null, tenant: null };

test("a sign-in through the bridge outlives a restart of the application", async () => {
  app = await start();
  await invoke("settings_update", { updates: { apiBaseUrl: service.baseUrl } });
  // Whatever an earlier run left in the keychain, this service knows none of it.
  assert.deepEqual(await invoke("auth_status"), SIGNED_OUT);

  assert.equal(await invoke("auth_request_magic_link", { email: "anna@example.com" }), null);
  const refused = await app.refusal("auth_verify_magic_link", { token: "magic-unknown" });
  assert.equal(refused.code, "ApiError");
  assert.deepEqual(await invoke("auth_status"), SIGNED_OUT);

  assert.deepEqual(
    await invoke("auth_verify_magic_link", { token: service.magicLinkToken }),
    SIGNED_IN.user,
  );
  assert.deepEqual(await invoke("auth_status"), SIGNED_IN);
  const stored = await keychainItem();
  assert.equal(typeof stored?.jwt, "string");
  assert.equal(typeof stored?.refresh_token, "string");

  await app.stop();
  app = await start();
  assert.equal((await invoke("settings_get_all")).apiBaseUrl, service.baseUrl);
  assert.deepEqual(await invoke("auth_status"), SIGNED_IN);

  // Leaves the keychain as it found it, and shows that signing out sticks as well.
  assert.equal(await invoke("auth_logout"), null);
  assert.deepEqual(await invoke("auth_status"), SIGNED_OUT);
  // Both tokens are gone from the keychain (an api_key of its own would stay).
  const left = await keychainItem();
  assert.equal(left?.jwt, undefined);
  assert.equal(left?.refresh_token, undefined);
  await app.stop();
  app = await start();
  assert.deepEqual(await invoke("auth_status"), SIGNED_OUT);
});
