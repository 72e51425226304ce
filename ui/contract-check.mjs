// Fails when the commands the core's dispatcher answers and those the page's types name differ,
// so that a command renamed on one side is caught before a page call meets the framework's error.
import { readFile } from "node:fs/promises";
import { URL } from "node:url";

const read = (path) => readFile(new URL(path, import.meta.url), "utf8");

const dispatcher = await read("../src/commands/dispatch.cpp");
const core = [...dispatcher.matchAll(/\b(?:inline|task)_command\(\s*"([a-z_]+)"/g)].map(
  ([, name]) => name,
);

const types = await read("src/commands.ts");
const table = /export interface Commands \{([^]*?)\n\}/.exec(types)?.[1] ?? "";
const page = [...table.matchAll(/^ {2}([a-z_]+): Command</gm)].map(([, name]) => name);

const missing = (names, from) => names.filter((name) => !from.includes(name));
const problems = [
  ...missing(core, page).map(
    (name) => `the core answers "${name}", which src/commands.ts does not name`,
  ),
  ...missing(page, core).map(
    (name) => `src/commands.ts names "${name}", which the core's dispatcher does not answer`,
  ),
];
if (core.length === 0 || page.length === 0)
  problems.push("no commands found: the check no longer reads its sources");
if (problems.length > 0) {
  console.error(problems.join("\n"));
  process.exit(1);
}
console.log(`contract: the ${core.length} commands of the core and the page agree`);
