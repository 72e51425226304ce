// The update server program of the same build as the application, a release key made by the
// minisign tool, and signed packages of a copy of the application.
import { execFileSync, spawn } from "node:child_process";
import { copyFile, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { machine, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { appBinary } from "./app.mjs";

export const updateServerBinary =
  process.env.KALMORA_FAKE_UPDATE_SERVER ?? join(dirname(appBinary), "tests/fake_update_server");

/** Starts the server; the test controls it through its folder (manifest.json, packages/). */
export async function startUpdateServer() {
  const folder = await mkdtemp(join(tmpdir(), "kalmora-e2e-updates-"));
  const child = spawn(updateServerBinary, ["--dir", folder], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const announced = await new Promise((resolveLine, reject) => {
    child.once("error", reject);
    child.once("exit", (code) =>
      reject(new Error(`${updateServerBinary} ended with ${code} before it was ready`)),
    );
    createInterface({ input: child.stdout }).once("line", resolveLine);
  });
  const ready = JSON.parse(announced);
  execFileSync("minisign", [
    "-G",
    "-W",
    "-p",
    join(folder, "release.pub"),
    "-s",
    join(folder, "release.key"),
  ]);
  const publicKey = (await readFile(join(folder, "release.pub"))).toString("base64");
  return {
    baseUrl: ready.base_url,
    caFile: ready.ca_file,
    /** What a test build of the application needs to update from this server. */
    env: { KALMORA_TEST_UPDATE_ENDPOINT: ready.endpoint, KALMORA_TEST_UPDATE_PUBKEY: publicKey },
    /** Offers `program` as release `version`: packed, signed and described in the manifest. */
    async offer(version, program, notes) {
      const release = await mkdtemp(join(folder, "release-"));
      await copyFile(program, join(release, "kalmora"));
      // Named as the release steps name it: minisign's trusted comment carries the name.
      const name = `kalmora-${version}-linux-${machine()}.tar.gz`;
      const archive = join(folder, "packages", name);
      execFileSync("tar", ["-czf", archive, "-C", release, "kalmora"]);
      execFileSync("minisign", [
        "-S",
        "-s",
        join(folder, "release.key"),
        "-m",
        archive,
        "-x",
        `${archive}.minisig`,
      ]);
      const signature = (await readFile(`${archive}.minisig`)).toString("base64");
      const manifest = {
        version,
        notes,
        pub_date: "2026-12-14T10:00:00Z",
        url: `${ready.base_url}/packages/${name}`,
        signature,
      };
      await writeFile(join(folder, "manifest.json"), JSON.stringify(manifest));
      await rm(release, { recursive: true, force: true });
    },
    /** No update from now on: the check answers 204. */
    async withdraw() {
      await rm(join(folder, "manifest.json"), { force: true });
    },
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await ended;
      }
    },
    async remove() {
      await this.stop();
      await rm(folder, { recursive: true, force: true });
    },
  };
}

/** One file holding the certificates of both services, for KALMORA_EXTRA_CA_FILE. */
export async function joinCertificates(target, ...files) {
  const parts = await Promise.all(files.map((file) => readFile(file, "utf8")));
  await writeFile(target, parts.join("\n"));
  return target;
}
