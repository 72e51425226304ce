// Drives the test display as a user would: keys, clicks and the tray host's panel (xdotool).
import { execFileSync, spawn } from "node:child_process";
import { testLocale, waitFor } from "./app.mjs";

export const display = process.env.KALMORA_TEST_DISPLAY;

function run(args, on = display) {
  return execFileSync("xdotool", args, {
    env: { ...process.env, ...testLocale, DISPLAY: on },
  }).toString();
}

export function xdotool(...args) {
  run(args);
}

/** The ids of the shown windows that match, or none (xdotool fails when nothing matches). */
export function visibleWindows(...match) {
  try {
    return run(["search", "--onlyvisible", ...match])
      .trim()
      .split("\n");
  } catch {
    return [];
  }
}

/** How many of the application's windows are shown (the main window, an open menu). */
export function visibleAppWindows() {
  return visibleWindows("--classname", "^kalmora$").length;
}

export function mainWindowShown() {
  return visibleWindows("--name", "^Kalmora$").length > 0;
}

/** The application's shown windows other than its main window: its dialogs and open menus. */
export function shownAppWindowsBesideMain() {
  const main = new Set(visibleWindows("--name", "^Kalmora$"));
  return visibleWindows("--classname", "^kalmora$").filter((id) => !main.has(id));
}

/** A dialog's title as the application set it: Qt adds " — Kalmora" to the window's name. */
function dialogTitle(id) {
  return run(["getwindowname", id])
    .trim()
    .replace(/ — Kalmora$/, "");
}

/**
 * Answers the native dialog whose title matches `title` with keys ("Return" and "Escape" are its
 * "Nein"; "Tab space" moves to "Ja" and presses it). The dialog is found among the application's
 * windows by their ids, and only then told apart by its title.
 */
export async function answerDialog(title, ...keys) {
  const titled = new RegExp(title);
  const dialog = await waitFor("the dialog", async () =>
    shownAppWindowsBesideMain().find((id) => titled.test(dialogTitle(id))),
  );
  xdotool("windowfocus", "--sync", dialog, "key", ...keys);
}

/** Asks the main window to close, as a window manager's close button does (on the test display or `on`). */
export function closeMainWindow(on = display) {
  const [main] = run(["search", "--onlyvisible", "--name", "^Kalmora$"], on).trim().split("\n");
  execFileSync("python3", [new URL("./close_window.py", import.meta.url).pathname, main], {
    env: { ...process.env, DISPLAY: on },
  });
}

/** The centre of the tray host's panel, where the one icon sits. */
export function trayIconCentre() {
  const panel = run(["search", "--classname", "^panel$"]).trim().split("\n")[0];
  const geometry = run(["getwindowgeometry", "--shell", panel]);
  const value = (key) => Number(new RegExp(`^${key}=(\\d+)$`, "m").exec(geometry)[1]);
  return [
    value("X") + Math.floor(value("WIDTH") / 2),
    value("Y") + Math.floor(value("HEIGHT") / 2),
  ];
}

/** Opens the tray icon's menu with a left click. */
async function openTrayMenu() {
  const [x, y] = await waitFor("the tray icon", async () => trayIconCentre());
  const windowsBefore = visibleAppWindows();
  const menuShown = async () => (visibleAppWindows() > windowsBefore ? true : undefined);
  // On a busy machine the tray host can miss a click; a user would click again.
  for (let attempt = 1; ; ++attempt) {
    xdotool("mousemove", String(x), String(y), "click", "1");
    const shown = await waitFor("the tray menu", menuShown, 10).catch((error) => {
      if (attempt === 6) throw error;
    });
    if (shown) return;
  }
}

/**
 * Opens the tray icon's menu, moves to the item at `position` (1 is the first) with the keyboard
 * and presses `keys` there (by default Return, which chooses it).
 */
export async function chooseTrayItem(position, keys = ["Return"]) {
  await openTrayMenu();
  xdotool("key", ...Array(position).fill("Down"), ...keys);
}

/** What an application needs in its environment to show its menus to trayMenuTexts. */
export const accessibleEnv = { QT_ACCESSIBILITY: "1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON: "1" };

/**
 * The texts of the tray icon's menu as the accessibility bus reports them to a screen reader
 * (see menu_texts.py); the menu is opened for it and closed again.
 */
export async function trayMenuTexts() {
  // An application learns of a new listener over the bus, after the listener is ready; a menu
  // shown before that is not reported, so an unreported menu is opened once more.
  for (let attempt = 1; ; ++attempt) {
    const texts = await reportedTrayMenu();
    if (texts !== null || attempt === 4) return texts;
  }
}

function reportedTrayMenu() {
  return reportedMenu(openTrayMenu);
}

/**
 * The texts of the menu that `open` shows, as the accessibility bus reports them (null when no
 * menu showed within 15 s); the menu is closed again.
 */
export async function reportedMenu(open) {
  // Debian's own Python, which has the AT-SPI bindings.
  const reader = spawn(
    "/usr/bin/python3",
    [new URL("./menu_texts.py", import.meta.url).pathname, "15"],
    {
      stdio: ["ignore", "pipe", "inherit"],
    },
  );
  let output = "";
  reader.stdout.on("data", (chunk) => (output += chunk));
  const ended = new Promise((resolveEnd) => reader.once("exit", resolveEnd));
  await waitFor("the menu reader", async () => (output.startsWith("ready\n") ? true : undefined));
  const windowsBefore = visibleAppWindows();
  await open();
  await ended;
  const texts = JSON.parse(output.slice("ready\n".length));
  if (texts !== null) {
    xdotool("key", "Escape");
    await waitFor("the menu to close", async () =>
      visibleAppWindows() <= windowsBefore ? true : undefined,
    );
  }
  return texts;
}

/** The tray menu's texts once its first item reads `toggle` (the menu follows the events). */
export function trayMenuStartingWith(toggle) {
  return waitFor(`the menu with "${toggle}"`, async () => {
    const texts = await trayMenuTexts();
    return texts[0] === toggleItemName(toggle) ? texts : undefined;
  });
}

/** The toggle item as a screen reader reads it: its text, then the shortcut the menu shows. */
export const toggleItemName = (text) => `${text}\tSuper+Shift+0`;

/** The item positions of the tray menu (separators are skipped by the keyboard). */
export const trayItem = { toggle: 1, mainWindow: 2, dashboard: 3, recent: 4, settings: 5 };
