// The one way the page talks to the core: commands, events and the few facilities of the
// desktop shell. Views never touch the web channel themselves.

import type { Commands } from "./commands";
import type { Events } from "./events";
import { isSignedOut } from "./rules/errors";
import type { DownloadEvent } from "./rules/update";

interface Signal<A extends unknown[]> {
  connect(handler: (...args: A) => void): void;
}

interface Backend {
  invoke(id: string, name: string, argsJson: string): void;
  ask_yes_no(id: string, message: string, title: string, kind: string): void;
  app_version(callback: (version: string) => void): void;
  data_folder(callback: (folder: string) => void): void;
  /** Both sent with the channel's first message and updated once the core has started. */
  core_started: boolean;
  session_held_at_start: boolean;
  session_held_at_start_changed: Signal<[]>;
  reply: Signal<[id: string, ok: boolean, json: string]>;
  event_emitted: Signal<[name: string, payloadJson: string]>;
}

/** The updater and the restart, a second object on the channel. */
interface UpdateBackend {
  check(id: string): void;
  install(id: string): void;
  restart(id: string): void;
  reply: Signal<[id: string, ok: boolean, json: string]>;
  progress: Signal<[id: string, eventJson: string]>;
}

interface ChannelObjects {
  kalmora: Backend;
  updates: UpdateBackend;
}

declare global {
  interface Window {
    /** The channel to the core, opened by the application as the document is created. */
    kalmoraChannel?: Promise<ChannelObjects>;
    kalmora?: { invoke: typeof invoke; listen: typeof listen };
  }
}

/** The error a command rejects with: the core's error object, or the command layer's text. */
export type CommandError = { code: string; message?: string } | string;

type EventName = keyof Events;

export interface AppEvent<K extends EventName> {
  event: K;
  payload: Events[K];
}

type Pending = { resolve: (value: unknown) => void; reject: (error: unknown) => void };

const pending = new Map<string, Pending>();
const progressHandlers = new Map<string, (event: DownloadEvent) => void>();
const listeners = new Map<string, Set<(event: AppEvent<EventName>) => void>>();
let nextId = 0;

function parse(json: string): unknown {
  try {
    return JSON.parse(json);
  } catch {
    return json;
  }
}

function settle(id: string, ok: boolean, json: string): void {
  const call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  progressHandlers.delete(id);
  (ok ? call.resolve : call.reject)(parse(json));
}

const channel: Promise<ChannelObjects> = (
  window.kalmoraChannel ??
  Promise.reject(new Error("bridge unavailable: the page runs outside the application"))
).then((objects) => {
  objects.kalmora.reply.connect(settle);
  objects.kalmora.event_emitted.connect((name, payloadJson) => {
    const handlers = listeners.get(name);
    if (!handlers) return;
    // The name is one of the handlers' own, so the payload is the one the core sends with it.
    const event = { event: name, payload: parse(payloadJson) } as AppEvent<EventName>;
    for (const handler of [...handlers]) handler(event);
  });
  objects.updates.reply.connect(settle);
  objects.updates.progress.connect((id, eventJson) =>
    progressHandlers.get(id)?.(parse(eventJson) as DownloadEvent),
  );
  return objects;
});
const backend = channel.then((objects) => objects.kalmora);
const updateBackend = channel.then((objects) => objects.updates);

function call<B>(target: Promise<B>, start: (object: B, id: string) => void): Promise<unknown> {
  const id = String(++nextId);
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    target.then(
      (object) => start(object, id),
      (error) => {
        pending.delete(id);
        reject(error);
      },
    );
  });
}

let signedOutHandler: (command: string) => void = () => {};

/** Called with the command's name whenever a command rejects because the sign-in is gone. */
export function onSignedOut(handler: (command: string) => void): void {
  signedOutHandler = handler;
}

type CommandName = keyof Commands;
type Args<K extends CommandName> = Commands[K]["args"];
type Result<K extends CommandName> = Commands[K]["result"];

/** Runs a command of the core; rejects with a `CommandError`. Commands without arguments need none. */
export function invoke<K extends CommandName>(
  name: K,
  ...[args]: Record<string, never> extends Args<K> ? [args?: Args<K>] : [args: Args<K>]
): Promise<Result<K>> {
  const answer = call(backend, (core, id) =>
    core.invoke(id, name, JSON.stringify(args ?? {})),
  ) as Promise<Result<K>>;
  answer.catch((error: unknown) => {
    if (isSignedOut(error)) signedOutHandler(name);
  });
  return answer;
}

/** Listens to an application event; the answer stops listening at once. */
export function listen<K extends EventName>(
  name: K,
  handler: (event: AppEvent<K>) => void,
): () => void {
  const wrapped = handler as (event: AppEvent<EventName>) => void;
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  handlers.add(wrapped);
  return () => {
    handlers!.delete(wrapped);
  };
}

export function appVersion(): Promise<string> {
  return backend.then((core) => new Promise<string>((resolve) => core.app_version(resolve)));
}

/** The folder holding this machine's recordings, database and logs. */
export function dataFolder(): Promise<string> {
  return backend.then((core) => new Promise<string>((resolve) => core.data_folder(resolve)));
}

/** Whether a sign-in was stored when the core started; answers once it has started. */
export function sessionHeldAtStart(): Promise<boolean> {
  return backend.then(
    (core) =>
      new Promise<boolean>((resolve) => {
        if (core.core_started) resolve(core.session_held_at_start);
        else core.session_held_at_start_changed.connect(() => resolve(core.session_held_at_start));
      }),
  );
}

/** Native yes/no dialog; true when the user chose "Ja". */
export function askYesNo(message: string, title: string, kind: string): Promise<boolean> {
  return call(backend, (core, id) => core.ask_yes_no(id, message, title, kind)) as Promise<boolean>;
}

/** The release an update check found: its version, notes and date. */
export interface UpdateSummary {
  version: string;
  notes: string | null;
  pubDate: string | null;
}

/** Asks the update server for a newer release; null when there is none. */
export function checkUpdate(): Promise<UpdateSummary | null> {
  return call(updateBackend, (updates, id) => updates.check(id)) as Promise<UpdateSummary | null>;
}

/** Downloads and installs the release of the last check, reporting each download event. */
export function downloadAndInstallUpdate(onEvent: (event: DownloadEvent) => void): Promise<void> {
  return call(updateBackend, (updates, id) => {
    progressHandlers.set(id, onEvent);
    updates.install(id);
  }) as Promise<void>;
}

/** Starts the application anew; refused while a recording runs. */
export function restartApp(): Promise<void> {
  return call(updateBackend, (updates, id) => updates.restart(id)) as Promise<void>;
}
