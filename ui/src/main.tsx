import { render } from "preact";
import { invoke, listen, sessionHeldAtStart } from "./bridge";
import { assumeSignedIn, refreshSignIn } from "./stores/signin";
import { askRowsEarly } from "./stores/list";
import { Root } from "./views/root";

// The end-to-end tests and diagnostics reach the bridge through the page.
window.kalmora = { invoke, listen };

const mount = document.getElementById("app");
if (!mount) throw new Error("#app mount point missing from index.html");
// The sign-in state is asked before the first render, whose effects run a frame later. With a
// sign-in held the list shows without waiting for the service, its rows asked alongside.
void refreshSignIn();
void sessionHeldAtStart().then(
  (held) => {
    if (!held) return;
    assumeSignedIn();
    askRowsEarly();
  },
  () => {},
);
render(<Root />, mount);
document.getElementById("boot-splash")?.remove();
