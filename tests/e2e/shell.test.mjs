import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, waitFor } from "./app.mjs";
import {
  accessibleEnv,
  answerDialog,
  chooseTrayItem,
  closeMainWindow,
  display,
  mainWindowShown,
  trayItem,
  trayMenuTexts,
  visibleWindows,
  xdotool,
} from "./desktop.mjs";

let app;
before(async () => {
  // No audio server: a toggle's start is refused, so this file needs no share of the real one.
  app = await startApp({
    env: { ...accessibleEnv, PULSE_SERVER: "unix:/nonexistent/kalmora-e2e-no-audio-server" },
  });
});
after(async () => {
  await app?.stop();
});

test("the boot splash goes away and the page mounts its first view", async () => {
  const { page } = app;
  await page.locator("main.shell[data-ready]").waitFor({ timeout: 60_000 });
  assert.equal(await page.locator("#boot-splash").count(), 0);
  assert.equal(await page.title(), "Kalmora");
  // The sign-in view, or the list when another flow's session is in the shared keyring.
  const signIn = page.getByRole("heading", { name: "Mit Magic-Link anmelden." });
  const list = page.getByText("Kalmora", { exact: true });
  await assert.doesNotReject(signIn.or(list).first().waitFor());
});

test("app_version answers through the bridge", async () => {
  const version = await app.page.evaluate(() => window.kalmora.invoke("app_version"));
  assert.equal(version, "0.1.119");
});

test("an unknown command rejects with the framework's text", async () => {
  const rejection = await app.page.evaluate(() =>
    window.kalmora.invoke("App_version").then(
      () => "resolved",
      (error) => error,
    ),
  );
  assert.equal(rejection, "command App_version not found");
});

test("task commands answer with the core's data and errors", async () => {
  const { page } = app;
  const settings = await page.evaluate(() => window.kalmora.invoke("settings_get_all"));
  assert.equal(typeof settings.apiBaseUrl, "string");
  const refused = await page.evaluate(() =>
    window.kalmora
      .invoke("settings_update", { updates: { apiBaseUrl: "http://plain.example.test" } })
      .catch((e) => e),
  );
  assert.equal(refused.code, "InvalidInput");
  const diagnostics = await page.evaluate(() => window.kalmora.invoke("diagnostics_collect"));
  assert.equal(diagnostics.os, "linux");
});

test("after a reload, fonts come from the page's own origin and nothing from another host", async () => {
  const { page } = app;
  const cdp = await page.context().newCDPSession(page);
  const requested = [];
  cdp.on("Network.requestWillBeSent", ({ request }) => requested.push(request.url));
  await cdp.send("Network.enable");
  await page.reload();
  await page.locator("main.shell[data-ready]").waitFor({ timeout: 60_000 });
  const loaded = await page.evaluate(async () => {
    const families = ['16px "Schibsted Grotesk"', "16px Spectral", '16px "JetBrains Mono"'];
    const faces = await Promise.all(families.map((family) => document.fonts.load(family)));
    return faces.map((found) => found.length);
  });
  assert.deepEqual(loaded, [1, 1, 1]);
  await cdp.detach();
  assert.ok(
    requested.some((url) => /^kalmora:\/\/app\/fonts\/.+\.woff2$/.test(url)),
    requested.join("\n"),
  );
  assert.deepEqual(
    requested.filter((url) => !url.startsWith("kalmora://app/")),
    [],
  );
});

function count(text, needle) {
  return text.split(needle).length - 1;
}

// The audio server is out of reach here, so every toggle fails and is only logged.
test(
  "Super+Shift+0 reaches the handler once per press",
  { skip: !display && "no X display" },
  async () => {
    const toggled = () => count(app.output(), "shortcut.toggle.failed");
    assert.equal(count(app.output(), "shortcut.register.failed"), 0, app.output());
    assert.equal(toggled(), 0);
    xdotool("key", "super+shift+0");
    xdotool("key", "--clearmodifiers", "super+shift+0");
    await waitFor("two toggles", async () => (toggled() >= 2 ? true : undefined));
    // A round trip through the main thread, which has handled the key events by then.
    assert.equal(await app.page.evaluate(() => window.kalmora.invoke("app_version")), "0.1.119");
    assert.equal(toggled(), 2, "releases must not toggle");
    assert.match(app.output(), /WARN kalmora_desktop_lib: shortcut\.toggle\.failed error=\S/);
  },
);

// The shortcut reads as the desktop names its key, for a screen reader as on the screen.
test(
  "the tray icon's menu reads as the idle menu",
  { skip: !display && "no X display" },
  async () => {
    assert.deepEqual(await trayMenuTexts(), [
      "Aufnahme starten\tSuper+Shift+0",
      "Kalmora anzeigen",
      "Dashboard öffnen",
      "-",
      ["Letzte Aufnahmen", ["Noch keine Aufnahmen"]],
      "-",
      "Einstellungen …",
      "Kalmora beenden",
    ]);
  },
);

test(
  "the tray's toggle item logs a start the audio server refuses",
  { skip: !display && "no X display" },
  async () => {
    await chooseTrayItem(trayItem.toggle);
    await waitFor("the refused start", async () =>
      app.output().includes("tray.toggle_recording.failed") ? true : undefined,
    );
    assert.match(app.output(), /INFO kalmora_desktop_lib::tray: tray\.toggle_recording\b/);
    assert.match(
      app.output(),
      /WARN kalmora_desktop_lib::tray: tray\.toggle_recording\.failed error=\S/,
    );
    assert.equal(await app.invoke("recording_current"), null);
  },
);

test(
  "the tray icon's menu sends the settings event to the page",
  { skip: !display && "no X display" },
  async () => {
    const { page } = app;
    await page.evaluate(() => {
      window.__seen = [];
      window.kalmora.listen("tray:open_settings", (event) => window.__seen.push(event));
    });
    await chooseTrayItem(trayItem.settings);
    const seen = await waitFor("the settings event", async () => {
      const events = await page.evaluate(() => window.__seen);
      return events.length > 0 ? events : undefined;
    });
    assert.deepEqual(seen, [{ event: "tray:open_settings", payload: null }]);
  },
);

test(
  "closing the window hides it while the tray lives; the tray shows it again",
  { skip: !display && "no X display" },
  async () => {
    const { page } = app;
    closeMainWindow();
    await waitFor("the window to hide", async () => (mainWindowShown() ? undefined : true));
    // Still running: the page answers.
    assert.equal(await page.evaluate(() => window.kalmora.invoke("app_version")), "0.1.119");

    await chooseTrayItem(trayItem.mainWindow);
    await waitFor("the window to show again", async () => (mainWindowShown() ? true : undefined));
  },
);

test(
  "the native yes/no dialog answers false for its default Nein and when dismissed, true for Ja",
  { skip: !display && "no X display" },
  async () => {
    const { page } = app;
    for (const [keys, expected] of [
      [["Return"], false],
      [["Escape"], false],
      [["Tab", "space"], true],
    ]) {
      await page.evaluate(() => {
        window.__answer = undefined;
        import("/dialog.js")
          .then(({ ask }) => ask("Wirklich löschen?", { title: "Frage", kind: "warning" }))
          .then((answer) => (window.__answer = answer));
      });
      await answerDialog("^Frage", ...keys);
      const answer = await waitFor("the answer", async () => page.evaluate(() => window.__answer));
      assert.equal(answer, expected, keys.join(" "));
    }
  },
);
