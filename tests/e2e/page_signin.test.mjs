// The sign-in view in the real window, against the fake core service and the real keyring.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, waitFor } from "./app.mjs";
import { beginSessionFlow, screenshot } from "./page.mjs";

let flow;
let service;
let app;
before(async () => {
  // The first verification is refused the way the service refuses a link already used.
  flow = await beginSessionFlow({
    scriptedErrors: ["POST /v1/auth/magic-link/verify=401:INVALID_TOKEN"],
  });
  ({ service } = flow);
  app = await startApp({ display: null, folder: flow.folder, env: service.env });
});
after(async () => {
  await flow?.end(app);
});

/** Waits until `field` holds the focus. */
async function focused(field, what) {
  await waitFor(
    what,
    async () =>
      (await field.evaluate((element) => element === document.activeElement)) ? true : undefined,
    10,
  );
}

const USED =
  "Der Code ist ungültig, abgelaufen oder wurde bereits verwendet — etwa wenn der Anmelde-Link zuvor im Browser geöffnet wurde. Fordern Sie einen neuen Link an.";

test("signing in with both steps, through a used link and a new one", async () => {
  const { page } = app;
  await app.invoke("settings_update", { updates: { apiBaseUrl: service.baseUrl } });
  await app.invoke("auth_logout");

  await page.getByRole("heading", { name: "Mit Magic-Link anmelden." }).waitFor();
  const address = page.getByLabel("E-Mail-Adresse");
  await focused(address, "the address field at the start");
  const send = page.getByRole("button", { name: "Magic-Link senden" });
  assert.equal(await send.isDisabled(), true, "disabled while the field is empty");
  await screenshot(page, "signin-email");

  await address.fill("anna@kanzlei.d");
  await address.press("Enter");
  await page
    .getByText("Diese E-Mail-Adresse sieht nicht ganz richtig aus", { exact: false })
    .waitFor();
  assert.equal(await page.getByRole("heading", { name: "Mit Magic-Link anmelden." }).count(), 1);

  await address.fill("  anna@example.com  ");
  await send.click();
  await page.getByRole("heading", { name: "Den Link einlösen." }).waitFor();
  await page
    .getByText("Wir haben einen Link an anna@example.com geschickt.", { exact: false })
    .waitFor();
  const token = page.getByLabel("Token aus der E-Mail");
  await focused(token, "the token field once the link is sent");
  const signIn = page.getByRole("button", { name: "Anmelden" });
  assert.equal(await signIn.isDisabled(), true);

  await token.fill(service.magicLinkToken);
  await token.press("Enter");
  await page.getByText(USED).waitFor();
  await screenshot(page, "signin-token-used");
  await page.getByRole("button", { name: "Neuen Link anfordern" }).click();
  await page.getByRole("heading", { name: "Mit Magic-Link anmelden." }).waitFor();
  assert.equal(await address.inputValue(), "anna@example.com", "the address is kept");
  await focused(address, "the address field again");
  assert.equal(await page.getByText(USED).count(), 0, "the error is cleared");

  await send.click();
  await token.fill(`  ${service.magicLinkToken}  `);
  await signIn.click();
  await page.getByRole("button", { name: "Aufnahme starten" }).waitFor();
  await page.getByText("anna@example.com · Kanzlei Beispiel").waitFor();
  assert.equal((await app.invoke("auth_status")).authenticated, true);
});

test("a session ended elsewhere brings the sign-in view back", async () => {
  const { page } = app;
  await page.getByRole("button", { name: "Aufnahme starten" }).waitFor();
  await app.invoke("auth_logout");
  // The list's next reload meets the missing session and the sign-in state follows.
  await page
    .getByRole("heading", { name: "Mit Magic-Link anmelden." })
    .waitFor({ timeout: 15_000 });
});

test("a service that cannot be reached is named in German; the core's words go to the log", async () => {
  const { page } = app;
  await page.getByRole("heading", { name: "Mit Magic-Link anmelden." }).waitFor();
  // Nothing listens on port 9 of this machine.
  await app.invoke("settings_update", { updates: { apiBaseUrl: "https://127.0.0.1:9" } });
  await page.getByLabel("E-Mail-Adresse").fill("anna@example.com");
  await page.getByRole("button", { name: "Magic-Link senden" }).click();
  await page
    .getByRole("alert")
    .filter({
      hasText:
        "Der Kalmora-Dienst ist nicht erreichbar. Bitte prüfen Sie die Internetverbindung und versuchen Sie es noch einmal.",
    })
    .waitFor();
  assert.equal(await page.getByText("error sending request", { exact: false }).count(), 0);
  await screenshot(page, "signin-service-unreachable");
  await waitFor(
    "the core's words in the log",
    async () => (app.output().includes("error sending request") ? true : undefined),
    10,
  );
});
