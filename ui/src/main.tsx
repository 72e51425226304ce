import { render } from "preact";
import { invoke, listen, sessionHeldAtStart } from "./bridge";
import { refreshSignIn } from "./stores/signin";
import { askRowsEarly } from "./views/list";
import { Root } from "./views/root";

// The end-to-end tests and diagnostics reach the bridge through the page.
window.kalmora = { invoke, listen };

const mount = document.getElementById("app");
if (!mount) throw new Error("#app mount point missing from index.html");
// The sign-in state is asked before the first render, whose effects run a frame later; with a
// sign-in held the list's rows are asked alongside instead of a round trip after it.
void refreshSignIn();
void sessionHeldAtStart().then(
  (held) => held && askRowsEarly(),
  () => {},
);
render(<Root />, mount);
document.getElementById("boot-splash")?.remove();
