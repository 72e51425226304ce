// The real window with a stored sign-in and a service that accepts connections and never answers
// (a network without a way out): the signed-in views show at once, the local rows with the note
// that the service cannot be reached, every view opens at once, and a summary that could not be
// loaded offers another try while the questions stay.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startApp } from "./app.mjs";
import { display } from "./desktop.mjs";
import { beginSessionFlow, insertRecordings, screenshot, signInThroughBridge, storeServiceAddress } from "./page.mjs";
import { startSilentService } from "./service.mjs";

const skip = !display && "no X display";

let flow;
let silent;
let app;
before(async () => {
  if (skip) return;
  flow = await beginSessionFlow();
  silent = await startSilentService();
  // A first start signs in at the answering service; the rows and the silent address go in while
  // the application is stopped.
  app = await startApp({ folder: flow.folder, env: flow.service.env });
  await signInThroughBridge(app, flow.service);
  const { dataDir } = app;
  await app.stop();
  app = null;
  insertRecordings(dataDir, [
    {
      id: "local-done",
      remoteId: "srv-done",
      title: "Jahresgespräch Berg",
      state: "completed",
      startedAt: "2026-12-12T09:00:00Z",
      localPath: join(dataDir, "recordings", "local-done.wav"),
    },
  ]);
  storeServiceAddress(dataDir, silent.baseUrl);
});
after(async () => {
  await flow?.end(app);
  await silent?.stop();
});

test("a silent service holds up neither the start, nor the list, nor any view", { skip }, async () => {
  app = await startApp({ folder: flow.folder, env: flow.service.env });
  // Counted from the page's connection: a start on a loaded machine is not the service's doing.
  const started = Date.now();
  const { page } = app;
  const row = page.getByRole("list", { name: "Aufnahmen" }).locator("li").filter({ hasText: "Jahresgespräch Berg" });
  await row.waitFor({ timeout: 20_000 });
  const toRows = Date.now() - started;
  await page.getByText("Der Kalmora-Dienst ist nicht erreichbar").waitFor({ timeout: 5_000 });
  // The service's own time limit is 30 s: the rows came well before any call could have failed.
  assert.ok(toRows < 15_000, `local rows after ${toRows} ms`);
  assert.ok(silent.connections() > 0, "the service was asked");
  await screenshot(page, "silent-service-list");

  // Every view opens within 3 s of its click while the service's calls hang.
  const views = [
    [() => page.getByRole("button", { name: "Einstellungen" }).click(), page.getByRole("tablist")],
    [() => page.getByRole("button", { name: "Schließen" }).click(), row],
    [() => row.click(), page.getByRole("heading", { name: "Jahresgespräch Berg" })],
  ];
  for (const [click, shown] of views) {
    await click();
    await shown.waitFor({ timeout: 3_000 });
  }

  // The summary's request fails at the service's time limit: another try is offered, and the
  // questions stay.
  const retry = page.getByRole("button", { name: "Erneut versuchen" });
  await retry.waitFor({ timeout: 45_000 });
  await page.getByRole("region", { name: "Fragen" }).waitFor();
  await screenshot(page, "silent-service-summary-failed");
  await retry.click();
  assert.equal(await retry.count(), 0, "a second try starts loading again");
  await page.getByRole("button", { name: "Zurück" }).click();
  await row.waitFor({ timeout: 3_000 });
});
