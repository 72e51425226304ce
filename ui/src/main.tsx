import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { errorText, invoke, listen } from "./bridge";

window.kalmora = { invoke, listen };

function Root() {
  const [version, setVersion] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    invoke<string>("app_version").then(
      (answer) => {
        performance.mark("kalmora:first-command"); // start-up figure for diagnostics and benchmarks
        setVersion(answer);
      },
      (error) => setFailure(errorText(error)),
    );
  }, []);

  return (
    <main class="shell" data-ready={version !== null ? "true" : undefined}>
      <header class="topbar">
        <span class="wordmark">Kalmora</span>
        {version && <span class="badge">Version {version}</span>}
      </header>
      {failure && <p class="notice notice-error">{failure}</p>}
    </main>
  );
}

const mount = document.getElementById("app");
if (!mount) throw new Error("#app mount point missing from index.html");
render(<Root />, mount);
document.getElementById("boot-splash")?.remove();
