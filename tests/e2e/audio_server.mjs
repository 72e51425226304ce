// A PulseAudio server of a test's own, for what the shared one must not do (lose its devices,
// stop and start again).
import { spawn } from "node:child_process";
import { mkdir, stat, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { waitFor } from "./app.mjs";

/**
 * A server in `dir` that loads `modules` (lines of its script) besides its socket; started at
 * once, it can be stopped and started again.
 */
export async function ownAudioServer(dir, modules) {
  await mkdir(join(dir, "home"), { recursive: true, mode: 0o700 });
  const script = join(dir, "daemon.pa");
  await writeFile(
    script,
    [
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${dir}/native`,
      ...modules,
      "",
    ].join("\n"),
  );
  let daemon = null;
  const server = {
    server: `unix:${dir}/native`,
    async start() {
      if (daemon) return;
      daemon = spawn(
        "pulseaudio",
        [
          "-n",
          "-F",
          script,
          "--daemonize=no",
          "--exit-idle-time=-1",
          "--system=false",
          "--disallow-exit",
        ],
        { env: { ...process.env, HOME: join(dir, "home"), XDG_RUNTIME_DIR: dir }, stdio: "ignore" },
      );
      await waitFor("the test's own audio server", async () =>
        (await stat(join(dir, "native")).catch(() => null)) ? true : undefined,
      );
    },
    async stop() {
      if (!daemon) return;
      const gone = new Promise((resolveGone) => daemon.once("exit", resolveGone));
      daemon.kill();
      await gone;
      daemon = null;
    },
  };
  await server.start();
  return server;
}
