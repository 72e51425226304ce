// Fails when the core and the page disagree on their contract: the commands the core's dispatcher
// answers against those src/commands.ts names, the argument keys each command reads against those
// the page's types send for it, and the events src/base/events.hpp names against src/events.ts.
// A name changed on one side is caught here, before the page meets the framework's error, a
// refused argument, or waits for an event that never comes.
import { readdir, readFile } from "node:fs/promises";
import { fileURLToPath, URL } from "node:url";
import ts from "typescript";

const read = (path) => readFile(new URL(path, import.meta.url), "utf8");

/** The texts of the files below `folder` whose names end in one of `endings`, by file name. */
async function texts(folder, endings) {
  const names = await readdir(new URL(folder, import.meta.url), { recursive: true });
  const chosen = names.filter((name) => endings.some((ending) => name.endsWith(ending)));
  return Promise.all(
    chosen.map(async (name) => [`${folder}/${name}`, await read(`${folder}/${name}`)]),
  );
}

// Comments name events and keys freely; only code counts. Enough for this code base: no string
// holds "//" where a name is read.
const code = (text) => text.replace(/\/\*[^]*?\*\//g, "").replace(/\/\/[^\n]*/g, "");

// --- The core ---

const dispatcher = code(await read("../src/commands/dispatch.cpp"));
const coreCommands = [...dispatcher.matchAll(/\b(?:inline|task)_command\(\s*"([a-z_]+)"/g)].map(
  ([, name]) => name,
);

/**
 * The top-level keys each command reads from its arguments: the readers called on an `Arguments`
 * made for the command, in the same function (a block of the file that ends at a `}` in the
 * first column), or chained on one made in passing.
 */
async function coreArgumentKeys() {
  const keys = new Map();
  const add = (command, key) => keys.set(command, new Set([...(keys.get(command) ?? []), key]));
  for (const [, text] of await texts("../src/commands", [".cpp"])) {
    for (const block of code(text).split(/^\}/m)) {
      for (const [, command, key] of block.matchAll(
        /\bArguments\(\s*"([a-z_]+)"[^;]*?\)\s*\.\s*\w+\(\s*"(\w+)"/g,
      )) {
        add(command, key);
      }
      for (const [, variable, command] of block.matchAll(/\bArguments\s+(\w+)\(\s*"([a-z_]+)"/g)) {
        keys.set(command, keys.get(command) ?? new Set());
        const reads = new RegExp(String.raw`\b${variable}\s*(?:\.|->)\s*\w+\(\s*"(\w+)"`, "g");
        for (const [, key] of block.matchAll(reads)) add(command, key);
      }
    }
  }
  return keys;
}
const coreKeys = await coreArgumentKeys();

// Event names are "<area>:<what>"; src/base/events.hpp is the one file of the core that spells
// them, so an event emitted by a name of its own is caught too.
const eventsHeader = "../src/base/events.hpp";
const coreEvents = [
  ...code(await read(eventsHeader)).matchAll(/inline constexpr std::string_view k\w+ = "([^"]+)"/g),
].map(([, name]) => name);
const areas = [...new Set(coreEvents.map((name) => name.split(":")[0]))];
const eventName = new RegExp(`"((?:${areas.join("|")}):[a-z_]+)"`, "g");
const strayEvents = (await texts("../src", [".cpp", ".hpp"]))
  .filter(([path]) => path !== eventsHeader)
  .flatMap(([path, text]) =>
    [...code(text).matchAll(eventName)].map(
      ([, name]) =>
        `${path.slice(3)} spells the event "${name}" instead of naming it from ${eventsHeader.slice(3)}`,
    ),
  );

// --- The page, as its types say ---

const configPath = fileURLToPath(new URL("tsconfig.json", import.meta.url));
const config = ts.getParsedCommandLineOfConfigFile(
  configPath,
  {},
  { ...ts.sys, onUnRecoverableConfigFileDiagnostic: () => {} },
);
const program = ts.createProgram(config.fileNames, config.options);
const checker = program.getTypeChecker();

/** The interface `name` exported by the page's module `path`. */
function exported(path, name) {
  const file = program.getSourceFile(fileURLToPath(new URL(path, import.meta.url)));
  const module = file && checker.getSymbolAtLocation(file);
  const symbol = module && checker.getExportsOfModule(module).find((s) => s.name === name);
  return symbol && checker.getDeclaredTypeOfSymbol(symbol);
}
const names = (type) => (type ? checker.getPropertiesOfType(type).map((p) => p.name) : []);

const commandsType = exported("src/commands.ts", "Commands");
const pageCommands = names(commandsType);
const pageKeys = new Map(
  pageCommands.map((command) => {
    const shape = checker.getTypeOfSymbol(commandsType.getProperty(command));
    const args = checker.getTypeOfSymbol(shape.getProperty("args"));
    return [command, new Set(names(args))];
  }),
);
const pageEvents = names(exported("src/events.ts", "Events"));

// --- The comparison ---

const missing = (found, from) => [...new Set(found)].filter((name) => !from.includes(name));
const problems = [
  ...missing(coreCommands, pageCommands).map(
    (name) => `the core answers "${name}", which src/commands.ts does not name`,
  ),
  ...missing(pageCommands, coreCommands).map(
    (name) => `src/commands.ts names "${name}", which the core's dispatcher does not answer`,
  ),
  ...missing([...coreKeys.keys()], coreCommands).map(
    (name) => `src/commands reads arguments for "${name}", which the dispatcher does not answer`,
  ),
  ...pageCommands
    .filter((name) => coreCommands.includes(name))
    .flatMap((command) => {
      const core = [...(coreKeys.get(command) ?? [])];
      const page = [...pageKeys.get(command)];
      return [
        ...missing(core, page).map(
          (key) => `${command}: the core reads "${key}", which the page does not send`,
        ),
        ...missing(page, core).map(
          (key) => `${command}: the page sends "${key}", which the core does not read`,
        ),
      ];
    }),
  ...missing(coreEvents, pageEvents).map(
    (name) => `the core emits "${name}", which src/events.ts does not name`,
  ),
  ...missing(pageEvents, coreEvents).map(
    (name) => `src/events.ts names "${name}", which src/base/events.hpp does not`,
  ),
  ...strayEvents,
];
if (
  [coreCommands, pageCommands, [...coreKeys.keys()], coreEvents, pageEvents].some(
    (found) => found.length === 0,
  )
) {
  problems.push(
    "no commands, argument keys or events found: the check no longer reads its sources",
  );
}
if (problems.length > 0) {
  console.error(problems.join("\n"));
  process.exit(1);
}
const keyCount = [...pageKeys.values()].reduce((sum, keys) => sum + keys.size, 0);
console.log(
  `contract: the ${coreCommands.length} commands, their ${keyCount} argument keys and the ${coreEvents.length} events agree`,
);
