import { render } from "preact";
import { invoke, listen } from "./bridge";
import { Root } from "./views/root";

// The end-to-end tests and diagnostics reach the bridge through the page.
window.kalmora = { invoke, listen };

const mount = document.getElementById("app");
if (!mount) throw new Error("#app mount point missing from index.html");
render(<Root />, mount);
document.getElementById("boot-splash")?.remove();
