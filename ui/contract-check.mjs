// Fails when the commands the core's dispatcher answers and those the page's types name differ,
// or when the page listens to an event the core never names, so that a name changed on one side
// is caught before the page meets the framework's error or waits for an event that never comes.
import { readdir, readFile } from "node:fs/promises";
import { URL } from "node:url";

const read = (path) => readFile(new URL(path, import.meta.url), "utf8");

/** The texts of the files below `folder` whose names end in one of `endings`. */
async function texts(folder, endings) {
  const names = await readdir(new URL(folder, import.meta.url), { recursive: true });
  const chosen = names.filter((name) => endings.some((ending) => name.endsWith(ending)));
  return Promise.all(chosen.map((name) => read(`${folder}/${name}`)));
}

const dispatcher = await read("../src/commands/dispatch.cpp");
const core = [...dispatcher.matchAll(/\b(?:inline|task)_command\(\s*"([a-z_]+)"/g)].map(
  ([, name]) => name,
);

const types = await read("src/commands.ts");
const table = /export interface Commands \{([^]*?)\n\}/.exec(types)?.[1] ?? "";
const page = [...table.matchAll(/^ {2}([a-z_]+): Command</gm)].map(([, name]) => name);

// Event names are "<area>:<what>"; the core also emits some that only the shell's tray hears.
const eventName = /"((?:auth|recording|recordings|tray):[a-z_]+)"/g;
const coreEvents = (await texts("../src", [".cpp", ".hpp"])).flatMap((text) =>
  [...text.matchAll(eventName)].map(([, name]) => name),
);
const listened = /\blisten(?:<[^>]*>)?\(\s*"([^"]+)"/g;
const pageEvents = (await texts("src", [".ts", ".tsx"])).flatMap((text) =>
  [...text.matchAll(listened)].map(([, name]) => name),
);

const missing = (names, from) => [...new Set(names)].filter((name) => !from.includes(name));
const problems = [
  ...missing(core, page).map(
    (name) => `the core answers "${name}", which src/commands.ts does not name`,
  ),
  ...missing(page, core).map(
    (name) => `src/commands.ts names "${name}", which the core's dispatcher does not answer`,
  ),
  ...missing(pageEvents, coreEvents).map(
    (name) => `the page listens to "${name}", which the core never names`,
  ),
];
if ([core, page, coreEvents, pageEvents].some((found) => found.length === 0)) {
  problems.push("no commands or events found: the check no longer reads its sources");
}
if (problems.length > 0) {
  console.error(problems.join("\n"));
  process.exit(1);
}
console.log(
  `contract: the ${core.length} commands agree, and the page's ${new Set(pageEvents).size} events are the core's`,
);
