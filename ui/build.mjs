// Builds the page into the folder given as the only argument: index.html, main.js, dialog.js,
// style.css and the font files the style sheet names. The desktop shell embeds that folder.
import { build } from "esbuild";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const outdir = resolve(process.argv[2] ?? join(here, "dist"));

await rm(outdir, { recursive: true, force: true });
await mkdir(outdir, { recursive: true });
const { metafile } = await build({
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
  metafile: true,
});

// The chunks the page script imports are named in the document, so that they load beside it
// rather than only once it has arrived and been read: each fetch is another turn of the window's
// busy thread before the script can run.
const pageScript = Object.values(metafile.outputs).find((out) => out.entryPoint === "src/main.tsx");
const preloads = pageScript.imports
  .filter((imported) => imported.kind === "import-statement")
  .map((imported) => `\n    <link rel="modulepreload" href="/${basename(imported.path)}" />`);
const styleSheet = '<link rel="stylesheet" href="/style.css" />';
const html = await readFile(join(here, "index.html"), "utf8");
if (!html.includes(styleSheet)) throw new Error(`index.html no longer links ${styleSheet}`);
await writeFile(
  join(outdir, "index.html"),
  html.replace(styleSheet, styleSheet + preloads.join("")),
);
