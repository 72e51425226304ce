// The recordings list in the real window: rows seeded in the fake core service and in the real
// database, their badges and actions, deletion through the native question, and the permission
// dialogs when the system's audio output cannot be recorded, and the faces and scripts the launch
// waits for.
import assert from "node:assert/strict";
import { mkdir, readFile, stat, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { appBinary, startApp, waitFor } from "./app.mjs";
import { ownAudioServer } from "./audio_server.mjs";
import { answerDialog, display, visibleWindows } from "./desktop.mjs";
import {
  beginSessionFlow,
  insertRecordings,
  recordingKept,
  screenshot,
  screenshotScreen,
  signInThroughBridge,
} from "./page.mjs";

const skip = !display && "no X display";
const LONG_CLIENT =
  "Huber, Maier & Partner Rechtsanwälte Steuerberater Wirtschaftsprüfer mbB, Niederlassung München-Schwabing";
const MARKUP_TITLE = '<b>Fett</b> & <img src=x onerror="window.__owned=1">';

let flow;
let service;
let folder;
let app;
before(async () => {
  if (skip) return;
  flow = await beginSessionFlow({ recordings: ["rec-proc,processing,2026-12-12T10:00:00Z"] });
  ({ service, folder } = flow);
  // A first start signs in and creates the database; the rows go in while it is stopped.
  app = await startApp({ folder, env: service.env });
  await signInThroughBridge(app, service);
  const { dataDir } = app;
  await app.stop();
  app = null;
  const recordings = join(dataDir, "recordings");
  await mkdir(recordings, { recursive: true });
  const rows = [
    {
      id: "local-consent",
      title: MARKUP_TITLE,
      state: "awaiting_consent",
      startedAt: "2026-12-13T15:30:00Z",
      metadata: { mandant: LONG_CLIENT },
    },
    {
      id: "local-failed",
      title: "Erstgespräch Weber",
      state: "failed",
      errorMessage: "Upload abgelehnt: Datei zu groß",
      startedAt: "2026-12-11T08:00:00Z",
    },
  ].map((row) => ({ ...row, localPath: join(recordings, `${row.id}.wav`) }));
  for (const row of rows) await writeFile(row.localPath, "RIFF");
  insertRecordings(dataDir, rows);
  // Dates show in local time: this one is an hour ahead of UTC in December.
  app = await startApp({ folder, env: { ...service.env, TZ: "Europe/Berlin" } });
});
after(async () => {
  await flow?.end(app);
});

const rowOf = (page, text) =>
  page.getByRole("list", { name: "Aufnahmen" }).locator("li").filter({ hasText: text });

test("rows show their state, badges and one action each", { skip }, async () => {
  const { page } = app;
  await page.getByText("anna@example.com · Kanzlei Beispiel").waitFor();
  await rowOf(page, "Erstgespräch Weber").waitFor();

  const consent = rowOf(page, "Einwilligung ausstehend");
  assert.equal(
    await consent.getByText(MARKUP_TITLE, { exact: true }).count(),
    1,
    "the title shows as text",
  );
  assert.equal(await page.locator("ul b, ul img").count(), 0, "no markup from a title");
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  // A long client is cut at the row's edge, before its action, and shows whole on hover.
  const meta = consent.getByText(`13. Dez. 2026 · 16:30 · ${LONG_CLIENT}`);
  await meta.waitFor();
  assert.equal(await meta.getAttribute("title"), `13. Dez. 2026 · 16:30 · ${LONG_CLIENT}`);
  const cut = await meta.evaluate((element) => ({
    cut: element.scrollWidth > element.clientWidth,
    ellipsis: getComputedStyle(element).textOverflow,
    right: element.getBoundingClientRect().right,
  }));
  assert.equal(cut.cut, true, "the line is cut");
  assert.equal(cut.ellipsis, "ellipsis");
  const action = await consent
    .getByRole("button", { name: "Einwilligung dokumentieren" })
    .boundingBox();
  assert.ok(
    cut.right <= action.x,
    `the line ends at ${cut.right}, the action starts at ${action.x}`,
  );
  await consent.getByText("Nur lokal").waitFor();
  await consent.getByRole("button", { name: "Einwilligung dokumentieren" }).waitFor();
  assert.equal(await consent.getByRole("button", { name: "Erneut versuchen" }).count(), 0);

  const failed = rowOf(page, "Erstgespräch Weber");
  await failed.getByText("Fehlgeschlagen").waitFor();
  await failed.getByText("Upload abgelehnt: Datei zu groß").first().waitFor();
  await failed.getByRole("button", { name: "Erneut versuchen" }).waitFor();
  await failed.getByRole("button", { name: "Aufnahme löschen" }).waitFor();

  const processing = rowOf(page, "Besprechung rec-proc");
  await processing.getByText("Wird verarbeitet").waitFor();
  await processing.getByRole("button", { name: "Im Dashboard öffnen" }).waitFor();
  assert.equal(await processing.getByText("Nur lokal").count(), 0);

  const completed = rowOf(page, "Besprechung rec-seed");
  await completed.getByText("Abgeschlossen").waitFor();
  assert.equal(await completed.getAttribute("role"), "button");
  assert.equal(await completed.getAttribute("title"), "Aufnahme öffnen");
  await screenshot(page, "list-rows");

  // A completed row opens on Enter; "Zurück" comes back to the list.
  await completed.focus();
  await completed.press("Enter");
  await page.getByRole("heading", { name: "Besprechung rec-seed" }).waitFor();
  await page.getByRole("button", { name: "Zurück" }).click();
  await page.getByRole("button", { name: "Einstellungen" }).click();
  await page.getByRole("heading", { name: "Aufnahme" }).waitFor();
  await page.getByRole("button", { name: "Schließen" }).click();
  await rowOf(page, "Erstgespräch Weber").waitFor();
});

// A face still loading when its text is first laid out sends the engine through the stack's
// fallback families, each a font lookup in another process, on the way to the first rows.
test(
  "every face the splash and the list draw is the page's own and comes with the document",
  { skip },
  async () => {
    const html = await readFile(
      join(dirname(fileURLToPath(import.meta.url)), "../../ui/index.html"),
      "utf8",
    );
    const faces = await app.page.evaluate((source) => {
      // The splash as the document brings it, beside the list that replaced it.
      const splash = new DOMParser()
        .parseFromString(source, "text/html")
        .getElementById("boot-splash");
      document.body.append(splash);
      const drawn = new Set();
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const element = node.parentElement;
        if (!node.textContent.trim() || element.getClientRects().length === 0) continue;
        const style = getComputedStyle(element);
        drawn.add(
          `${style.fontFamily.split(",")[0].replaceAll('"', "").trim()} ${style.fontWeight} ${style.fontStyle}`,
        );
      }
      splash.remove();
      const files = new Map();
      const visit = (sheet) => {
        for (const rule of sheet.cssRules) {
          if (rule instanceof CSSImportRule) visit(rule.styleSheet);
          if (!(rule instanceof CSSFontFaceRule)) continue;
          const face = rule.style;
          const file = /url\("?([^")]+\.woff2)/.exec(face.getPropertyValue("src"))[1];
          const name = face.getPropertyValue("font-family").replaceAll('"', "");
          const key = `${name} ${face.getPropertyValue("font-weight")} ${face.getPropertyValue("font-style")}`;
          files.set(key, new URL(file, sheet.href ?? document.baseURI).href);
        }
      };
      for (const sheet of document.styleSheets) visit(sheet);
      const preloaded = [...document.querySelectorAll('link[rel="preload"][as="font"]')].map(
        (link) => link.href,
      );
      return [...drawn].map((face) => ({
        face,
        own: files.has(face),
        preloaded: preloaded.includes(files.get(face)),
      }));
    }, html);
    assert.ok(
      faces.some(({ face }) => face.startsWith("Spectral ")),
      JSON.stringify(faces),
    );
    assert.deepEqual(
      faces.filter(({ own, preloaded }) => !own || !preloaded),
      [],
    );
  },
);

test(
  "every script the page script imports is named by the document, not found only once it has arrived",
  { skip },
  async () => {
    // The page as the executable embeds it (its build folder beside the binary).
    const script = await readFile(join(dirname(appBinary), "src/shell/page/main.js"), "utf8");
    const imported = [...script.matchAll(/\b(?:from|import)\s*"\.\/([^"]+\.js)"/g)].map(
      ([, file]) => file,
    );
    assert.ok(imported.length > 0, "the page script imports no chunk: nothing to check");
    const preloaded = await app.page.evaluate(() =>
      [...document.querySelectorAll('link[rel="modulepreload"]')].map(
        (link) => new URL(link.href).pathname,
      ),
    );
    assert.deepEqual(
      imported.filter((file) => !preloaded.includes(`/${file}`)),
      [],
    );
  },
);

test(
  "a reload that finds the rows unchanged brings and draws none of them, a changed one shows the change",
  { skip },
  async () => {
    const { page } = app;
    await rowOf(page, "Erstgespräch Weber").waitFor();
    // The list's answers as they come over the channel, and every change to the list's elements.
    await page.evaluate(async () => {
      window.__listAnswers = [];
      const { kalmora } = await window.kalmoraChannel;
      kalmora.reply.connect((id, ok, json) => {
        const answer = JSON.parse(json);
        if (answer && typeof answer === "object" && "hash" in answer)
          window.__listAnswers.push(answer);
      });
      window.__listChanges = 0;
      new MutationObserver((changes) => (window.__listChanges += changes.length)).observe(
        document.querySelector('[aria-label="Aufnahmen"]'),
        { subtree: true, childList: true, attributes: true, characterData: true },
      );
    });
    const answers = () => page.evaluate(() => window.__listAnswers);
    // Two reloads of the 4 s tick with nothing changed: the hash alone, and nothing drawn.
    const unchanged = await waitFor("two reloads", async () =>
      (await answers()).length >= 2 ? await answers() : undefined,
    );
    for (const answer of unchanged) assert.deepEqual(Object.keys(answer), ["hash"]);
    assert.equal(await page.evaluate(() => window.__listChanges), 0);

    insertRecordings(app.dataDir, [
      {
        id: "local-new",
        title: "Nachtrag Weber",
        state: "failed",
        startedAt: "2026-12-12T12:00:00Z",
        localPath: join(app.dataDir, "recordings", "local-new.wav"),
      },
    ]);
    await rowOf(page, "Nachtrag Weber").waitFor();
    const changed = (await answers()).slice(unchanged.length).filter((answer) => answer.rows);
    assert.equal(changed.length, 1);
    assert.ok(changed[0].rows.some((row) => row.title === "Nachtrag Weber"));
    assert.ok((await page.evaluate(() => window.__listChanges)) > 0);
    await rowOf(page, "Nachtrag Weber").getByRole("button", { name: "Aufnahme löschen" }).click();
    await answerDialog("^Aufnahme löschen\\?$", "Tab", "space");
    await rowOf(page, "Nachtrag Weber").waitFor({ state: "detached" });
  },
);

test(
  "delete asks first; Enter and Escape keep the row, only a chosen yes removes it and its file",
  { skip },
  async () => {
    const { page } = app;
    const failed = rowOf(page, "Erstgespräch Weber");
    for (const key of ["Escape", "Return"]) {
      await failed.getByRole("button", { name: "Aufnahme löschen" }).click();
      if (key === "Return") {
        await waitFor("the question", async () => visibleWindows("--name", "^Aufnahme löschen")[0]);
        screenshotScreen("delete-question");
      }
      await answerDialog("^Aufnahme löschen\\?$", key);
      await waitFor("the question to close", async () =>
        visibleWindows("--name", "^Aufnahme löschen").length === 0 ? true : undefined,
      );
      await app.invoke("app_version"); // the page has had the answer "Nein" by now
      assert.equal(recordingKept(app.dataDir, "local-failed"), true, key);
      await failed.waitFor();
    }

    await failed.getByRole("button", { name: "Aufnahme löschen" }).click();
    await answerDialog("^Aufnahme löschen\\?$", "Tab", "space");
    await failed.waitFor({ state: "detached" });
    assert.equal(recordingKept(app.dataDir, "local-failed"), false);
    await assert.rejects(stat(join(app.dataDir, "recordings", "local-failed.wav")));

    // The service's recordings go as well; then the list is empty.
    for (const title of [MARKUP_TITLE, "Besprechung rec-proc", "Besprechung rec-seed"]) {
      await rowOf(page, title).getByRole("button", { name: "Aufnahme löschen" }).click();
      await answerDialog("^Aufnahme löschen\\?$", "Tab", "space");
      await rowOf(page, title).waitFor({ state: "detached" });
    }
    await page.getByText("Noch keine Aufnahmen.").waitFor();
    await screenshot(page, "list-empty");
    await app.stop();
    app = null;
  },
);

test(
  "without a monitor of the default output, start opens the permission dialogs",
  { skip },
  async () => {
    // No output at all, so there is no monitor to record.
    const audio = await ownAudioServer(join(folder, "pulse-without-output"), []);
    after(() => audio.stop());
    app = await startApp({ folder, env: { ...service.env, PULSE_SERVER: audio.server } });
    const { page } = app;
    const start = page.getByRole("button", { name: "Aufnahme starten" });
    await page.getByText("Noch keine Aufnahmen.").waitFor();
    for (const close of ["Escape", "Abbrechen"]) {
      await start.click();
      const dialog = page.getByRole("dialog", { name: "Systemaudio-Berechtigung nötig" });
      await dialog.waitFor();
      await dialog.getByText("Monitor des Standard-Audioausgangs", { exact: false }).waitFor();
      if (close === "Escape") {
        // A click on the backdrop takes the focus out of the dialog; Escape closes it all the same.
        await page.mouse.click(4, 4);
        await page.keyboard.press("Escape");
      } else await dialog.getByRole("button", { name: "Abbrechen" }).click();
      await dialog.waitFor({ state: "detached" });
    }
    await start.click();
    await screenshot(page, "permission-needs-grant");
    await page.getByRole("button", { name: "Berechtigung erteilen" }).click();
    const restart = page.getByRole("dialog", { name: "Fast geschafft — App neu starten" });
    await restart.waitFor();
    await restart.getByRole("button", { name: "Jetzt neu starten" }).waitFor();
    await screenshot(page, "permission-needs-restart");
    await restart.getByRole("button", { name: "Später" }).click();
    await restart.waitFor({ state: "detached" });
    assert.equal(await app.invoke("recording_current"), null);
    await waitFor("a quiet list", async () =>
      (await page.getByRole("alert").count()) === 0 ? true : undefined,
    );
  },
);
