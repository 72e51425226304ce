// The fake core service program of the same build as the application, for the flows that reach
// the service: it announces its address, its certificate and one sign-in token on its first line.
import { spawn } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { connect, createServer } from "node:net";
import { createInterface } from "node:readline";
import { appBinary } from "./app.mjs";

export const serviceBinary =
  process.env.KALMORA_FAKE_CORE_SERVICE ?? join(dirname(appBinary), "tests/fake_core_service");

/**
 * Starts the service; `email` is the address its sign-in token belongs to, `uploadStates` the
 * states the status requests of each new upload report in turn (the last one stays), and each of
 * `scriptedErrors` ("METHOD /path=STATUS:CODE") answers the next call of its endpoint. Each of
 * `recordings` ("ID,STATE,CREATED_AT") is a recording the service holds from the start; each
 * entry of `summaries` gives a recording's summary: its id and the structured content served.
 */
export async function startFakeService({
  email = "anna@example.com",
  uploadStates = [],
  scriptedErrors = [],
  recordings = [],
  summaries = {},
} = {}) {
  const folder = await mkdtemp(join(tmpdir(), "kalmora-e2e-service-"));
  const args = ["--dir", folder, "--email", email];
  if (uploadStates.length > 0) args.push("--upload-states", uploadStates.join(","));
  for (const scripted of scriptedErrors) args.push("--script-error", scripted);
  for (const recording of recordings) args.push("--recording", recording);
  for (const [index, [id, structured]] of Object.entries(summaries).entries()) {
    const file = join(folder, `summary-${index}.json`);
    await writeFile(file, JSON.stringify(structured));
    args.push("--summary", `${id}=${file}`);
  }
  const child = spawn(serviceBinary, args, { stdio: ["ignore", "pipe", "inherit"] });
  const announced = await new Promise((resolveLine, reject) => {
    child.once("error", reject);
    child.once("exit", (code) =>
      reject(new Error(`${serviceBinary} ended with ${code} before it was ready`)),
    );
    createInterface({ input: child.stdout }).once("line", resolveLine);
  });
  const ready = JSON.parse(announced);
  return {
    baseUrl: ready.base_url,
    caFile: ready.ca_file,
    magicLinkToken: ready.magic_link_token,
    /** What the application needs in its environment to trust the service. */
    env: { KALMORA_EXTRA_CA_FILE: ready.ca_file },
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await ended;
      }
      await rm(folder, { recursive: true, force: true });
    },
  };
}

/**
 * A port that takes every connection and never says a word (a network without a way out), until
 * `answerFrom(service)` joins every connection, held and new, to that service.
 */
export async function startSilentService() {
  const sockets = new Set();
  let target = null;
  const forward = (socket) => {
    const far = connect(Number(new URL(target).port), "127.0.0.1");
    sockets.add(far);
    far.on("close", () => sockets.delete(far));
    far.on("error", () => socket.destroy());
    socket.on("close", () => far.destroy());
    // What the caller sent while held waits in the socket's buffer.
    socket.pipe(far);
    far.pipe(socket);
  };
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => {});
    if (target) forward(socket);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    baseUrl: `https://127.0.0.1:${server.address().port}`,
    connections: () => sockets.size,
    answerFrom(service) {
      if (target) return;
      const held = [...sockets];
      target = service.baseUrl;
      held.forEach(forward);
    },
    async stop() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
