import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, waitFor } from "./app.mjs";

let app;
before(async () => {
  app = await startApp({ display: null });
});
after(async () => {
  await app?.stop();
});

test("without X11 and a tray host the start goes on with warnings and the window as the control", async () => {
  const { page } = app;
  await page.locator("main.shell[data-ready]").waitFor({ timeout: 60_000 });
  await waitFor("the shortcut warning", async () =>
    app.output().includes("shortcut.register.failed error=no X11 display") ? true : undefined,
  );
  assert.match(app.output(), /INFO kalmora_desktop_lib::tray: tray\.host\.missing/);
  assert.equal(await page.evaluate(() => window.kalmora.invoke("app_version")), "0.1.119");
});
