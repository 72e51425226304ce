// The real window with a stored sign-in and a service that accepts connections and never answers
// (a network without a way out): the signed-in views show at once, the local rows with the note
// that the service cannot be reached and the account it confirmed last, every view opens at once,
// a summary says at once that it cannot be loaded and offers another try while the questions stay,
// a delete shows at once that it is under way, and a sign-out does not wait for the service. When
// such a service answers at last, its rows join the local ones as it answers.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { startApp, waitFor } from "./app.mjs";
import { answerDialog, display } from "./desktop.mjs";
import {
  beginSessionFlow,
  insertRecordings,
  screenshot,
  signInThroughBridge,
  storeServiceAddress,
} from "./page.mjs";
import { startFakeService, startSilentService } from "./service.mjs";

const skip = !display && "no X display";

/** The local row both launches wait for. */
const bergRow = (page) =>
  page
    .getByRole("list", { name: "Aufnahmen" })
    .locator("li")
    .filter({ hasText: "Jahresgespräch Berg" });

// From the page's own start, so that a loaded machine's slow process start does not count: the
// rows must not wait for the service's 3 s.
const LOCAL_ROWS_WITHIN_MS = 2_000;

let flow;
let silent;
let app;
let dataDir;
before(async () => {
  if (skip) return;
  flow = await beginSessionFlow();
  silent = await startSilentService();
  // A first start signs in at the answering service; the rows and the silent address go in while
  // the application is stopped.
  app = await startApp({ folder: flow.folder, env: flow.service.env });
  await signInThroughBridge(app, flow.service);
  ({ dataDir } = app);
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
    {
      id: "local-only",
      title: "Entwurf Kanzlei",
      state: "failed",
      startedAt: "2026-12-11T09:00:00Z",
      localPath: join(dataDir, "recordings", "local-only.wav"),
    },
  ]);
  storeServiceAddress(dataDir, silent.baseUrl);
});
after(async () => {
  await flow?.end();
  await silent?.stop();
});

test(
  "a silent service holds up neither the start, nor the list, nor any view",
  { skip },
  async () => {
    app = await startApp({ folder: flow.folder, env: flow.service.env });
    const { page } = app;
    const row = bergRow(page);
    await row.waitFor({ timeout: 20_000 });
    const toRows = await rowsPainted(app);
    await page.getByText("Der Kalmora-Dienst ist nicht erreichbar").waitFor({ timeout: 5_000 });
    assert.ok(
      toRows < LOCAL_ROWS_WITHIN_MS,
      `local rows painted ${toRows} ms after the page started`,
    );
    assert.ok(silent.connections() > 0, "the service was asked");
    await screenshot(page, "silent-service-list");

    // Every view opens within 3 s of its click while the service's calls hang.
    const views = [
      [
        () => page.getByRole("button", { name: "Einstellungen" }).click(),
        page.getByRole("tablist"),
      ],
      [() => page.getByRole("button", { name: "Schließen" }).click(), row],
      [() => row.click(), page.getByRole("heading", { name: "Jahresgespräch Berg" })],
    ];
    for (const [click, shown] of views) {
      await click();
      await shown.waitFor({ timeout: 3_000 });
    }

    // The service is known to be unreachable: the summary says so at once and offers another try,
    // which shows that it is under way; the questions stay.
    const retry = page.getByRole("button", { name: "Erneut versuchen" });
    await retry.waitFor({ timeout: 3_000 });
    await page
      .getByText("Der Kalmora-Dienst ist nicht erreichbar.", { exact: false })
      .first()
      .waitFor();
    await page.getByRole("region", { name: "Fragen" }).waitFor();
    await screenshot(page, "silent-service-summary-failed");
    await retry.click();
    await page.getByRole("button", { name: "Wird geladen …" }).waitFor({ timeout: 3_000 });
    assert.equal(await retry.count(), 0, "a second try is under way");
    await page.getByRole("button", { name: "Zurück" }).click();
    await row.waitFor({ timeout: 3_000 });
  },
);

test("a service that answers late adds its rows as it answers", { skip }, async () => {
  const late = await startSilentService();
  try {
    storeServiceAddress(dataDir, late.baseUrl);
    app = await startApp({ folder: flow.folder, env: flow.service.env });
    const { page } = app;
    const rows = page.getByRole("list", { name: "Aufnahmen" }).locator("li");
    await rows.filter({ hasText: "Entwurf Kanzlei" }).waitFor({ timeout: 20_000 });
    const toRows = await rowsPainted(app);
    assert.ok(
      toRows < LOCAL_ROWS_WITHIN_MS,
      `local rows painted ${toRows} ms after the page started`,
    );
    const note = page.getByText("Der Kalmora-Dienst ist nicht erreichbar");
    await note.waitFor({ timeout: 5_000 });

    // The list's reloads come 4 s apart and each waits 3 s for the service: the answer comes
    // between two of them, when no reload is waiting for it.
    await sleep(toRows + 7_500 - (await page.evaluate(() => performance.now())));
    const answered = Date.now();
    late.answerFrom(flow.service);
    await rows.filter({ hasText: "Besprechung rec-seed" }).waitFor({ timeout: 10_000 });
    const toServiceRows = Date.now() - answered;
    assert.ok(toServiceRows < 2_000, `the service's rows ${toServiceRows} ms after its answer`);
    await rows.filter({ hasText: "Entwurf Kanzlei" }).waitFor({ timeout: 1_000 });
    await note.waitFor({ state: "detached", timeout: 5_000 });
    await screenshot(page, "late-service-list");
  } finally {
    // The session ends at a service that answers, so the next flow starts signed out.
    late.answerFrom(flow.service);
    await app?.invoke("auth_logout").catch(() => {});
    await late.stop();
  }
});

test(
  "the account last confirmed is named; a delete is under way at once; a sign-out does not wait for the service",
  { skip },
  async () => {
    // A sign-in at a service that answers confirms the account; then the service falls silent.
    const answering = await startFakeService();
    try {
      storeServiceAddress(dataDir, answering.baseUrl);
      app = await startApp({ folder: flow.folder, env: answering.env });
      await signInThroughBridge(app, answering);
      await app.stop();
      storeServiceAddress(dataDir, silent.baseUrl);
      app = await startApp({ folder: flow.folder, env: answering.env });
      const { page } = app;
      const row = bergRow(page);
      await row.waitFor({ timeout: 20_000 });
      await page.getByText("anna@example.com").first().waitFor({ timeout: 5_000 });

      await row.getByRole("button", { name: "Aufnahme löschen" }).click();
      await answerDialog("^Aufnahme löschen\\?$", "Tab", "space");
      await row.getByText("Wird gelöscht …").waitFor({ timeout: 3_000 });
      assert.equal(await row.getByRole("button", { name: "Aufnahme löschen" }).isDisabled(), true);
      await screenshot(page, "silent-service-deleting");

      await page.getByRole("button", { name: "Einstellungen" }).click();
      await page.getByRole("tab", { name: "Konto" }).click();
      await page.getByText("anna@example.com").first().waitFor({ timeout: 3_000 });
      await screenshot(page, "silent-service-account");
      await page.getByRole("button", { name: "Abmelden", exact: true }).click();
      // The revocation waits for the service's time limit, and the delete holds the client; the
      // sign-out waits for neither.
      await page.getByRole("textbox", { name: "E-Mail-Adresse" }).waitFor({ timeout: 5_000 });
      assert.equal(
        await app.invoke("auth_last_account"),
        null,
        "the account is forgotten with the session",
      );
      assert.equal((await app.invoke("auth_status")).authenticated, false);
    } finally {
      await answering.stop();
    }
  },
);

/** Milliseconds from the process start to the paint of the first rows. */
const rowsPainted = (app) =>
  waitFor("the rows' paint", () =>
    app.page.evaluate(
      () => performance.getEntriesByName("kalmora:first-rows-painted")[0]?.startTime,
    ),
  );
