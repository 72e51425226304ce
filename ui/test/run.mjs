// Bundles each test/*.test.ts with esbuild and runs the bundles with node's test runner.
// Arguments are passed on to `node --test` (for example --test-reporter=tap).
import { build } from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdtemp, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const tests = (await readdir(here)).filter((name) => name.endsWith(".test.ts"));
const outdir = await mkdtemp(join(tmpdir(), "kalmora-ui-tests-"));
try {
  await build({
    absWorkingDir: here,
    entryPoints: tests,
    outdir,
    outExtension: { ".js": ".mjs" },
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    // The contrast test reads the style sheet as text.
    loader: { ".css": "text" },
    logLevel: "warning",
  });
  const bundles = tests.map((name) => join(outdir, name.replace(/\.ts$/, ".mjs")));
  // Dates are formatted in local time: the tests pin the zone they expect.
  const run = spawnSync(process.execPath, ["--test", ...process.argv.slice(2), ...bundles], {
    stdio: "inherit",
    env: { ...process.env, TZ: "Europe/Berlin" },
  });
  process.exitCode = run.status ?? 1;
} finally {
  await rm(outdir, { recursive: true, force: true });
}
