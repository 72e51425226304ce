// Builds the page into the folder given as the only argument: index.html, main.js, dialog.js,
// style.css and the font files the style sheet names. The desktop shell embeds that folder.
import { build } from "esbuild";
import { copyFile, mkdir, rm } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const outdir = resolve(process.argv[2] ?? join(here, "dist"));

await rm(outdir, { recursive: true, force: true });
await mkdir(outdir, { recursive: true });
await build({
  absWorkingDir: here,
  entryPoints: { main: "src/main.tsx", dialog: "src/dialog.ts", style: "src/style.css" },
  outdir,
  bundle: true,
  splitting: true,
  format: "esm",
  target: "chrome102",
  minify: true,
  legalComments: "none",
  jsx: "automatic",
  jsxImportSource: "preact",
  entryNames: "[name]",
  chunkNames: "chunk-[hash]",
  assetNames: "fonts/[name]",
  loader: { ".woff2": "file", ".woff": "file" },
  logLevel: "warning",
});
await copyFile(join(here, "index.html"), join(outdir, "index.html"));
