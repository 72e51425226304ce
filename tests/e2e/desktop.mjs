// Drives the test display as a user would: keys, clicks and the tray host's panel (xdotool).
import { execFileSync } from "node:child_process";
import { waitFor } from "./app.mjs";

export const display = process.env.KALMORA_TEST_DISPLAY;

function run(args) {
  return execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display } }).toString();
}

export function xdotool(...args) {
  run(args);
}

/** The ids of the shown windows that match, or none (xdotool fails when nothing matches). */
export function visibleWindows(...match) {
  try {
    return run(["search", "--onlyvisible", ...match]).trim().split("\n");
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

/** Answers the native dialog whose title matches `title` with a key ("Return" is its "Ja"). */
export async function answerDialog(title, key) {
  const dialog = await waitFor("the dialog", async () => visibleWindows("--name", title)[0]);
  xdotool("windowfocus", "--sync", dialog, "key", key);
}

/** Asks the main window to close, as a window manager's close button does. */
export function closeMainWindow() {
  const [main] = visibleWindows("--name", "^Kalmora$");
  execFileSync("python3", [new URL("./close_window.py", import.meta.url).pathname, main], {
    env: { ...process.env, DISPLAY: display },
  });
}

/** The centre of the tray host's panel, where the one icon sits. */
export function trayIconCentre() {
  const panel = run(["search", "--classname", "^panel$"]).trim().split("\n")[0];
  const geometry = run(["getwindowgeometry", "--shell", panel]);
  const value = (key) => Number(new RegExp(`^${key}=(\\d+)$`, "m").exec(geometry)[1]);
  return [value("X") + Math.floor(value("WIDTH") / 2), value("Y") + Math.floor(value("HEIGHT") / 2)];
}

/**
 * Opens the tray icon's menu with a left click, moves to the item at `position` (1 is the first)
 * with the keyboard and presses `keys` there (by default Return, which chooses it).
 */
export async function chooseTrayItem(position, keys = ["Return"]) {
  const [x, y] = await waitFor("the tray icon", async () => trayIconCentre());
  const windowsBefore = visibleAppWindows();
  const menuShown = async () => (visibleAppWindows() > windowsBefore ? true : undefined);
  // On a busy machine the tray host can miss a click; a user would click again.
  for (let attempt = 1; ; ++attempt) {
    xdotool("mousemove", String(x), String(y), "click", "1");
    const shown = await waitFor("the tray menu", menuShown, 10).catch((error) => {
      if (attempt === 6) throw error;
    });
    if (shown) break;
  }
  xdotool("key", ...Array(position).fill("Down"), ...keys);
}

/** The item positions of the tray menu (separators are skipped by the keyboard). */
export const trayItem = { toggle: 1, mainWindow: 2, dashboard: 3, recent: 4, settings: 5 };
