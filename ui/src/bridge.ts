// The one way the page talks to the core: commands, events and the few facilities of the
// desktop shell. Views never touch the web channel themselves.

interface Signal<A extends unknown[]> {
  connect(handler: (...args: A) => void): void;
}

interface Backend {
  invoke(id: string, name: string, argsJson: string): void;
  ask_yes_no(id: string, message: string, title: string, kind: string): void;
  restart_app(): void;
  app_version(callback: (version: string) => void): void;
  reply: Signal<[id: string, ok: boolean, json: string]>;
  event_emitted: Signal<[name: string, payloadJson: string]>;
}

declare global {
  interface Window {
    qt?: { webChannelTransport: unknown };
    QWebChannel?: new (transport: unknown, ready: (channel: { objects: { kalmora: Backend } }) => void) => unknown;
    kalmora?: { invoke: typeof invoke; listen: typeof listen };
  }
}

/** The error a command rejects with: the core's error object, or the command layer's text. */
export type CommandError = { code: string; message?: string } | string;

export interface AppEvent<T = unknown> {
  event: string;
  payload: T;
}

type Pending = { resolve: (value: unknown) => void; reject: (error: unknown) => void };

const pending = new Map<string, Pending>();
const listeners = new Map<string, Set<(event: AppEvent) => void>>();
let nextId = 0;

function parse(json: string): unknown {
  try {
    return JSON.parse(json);
  } catch {
    return json;
  }
}

const backend: Promise<Backend> = new Promise((resolve, reject) => {
  const transport = window.qt?.webChannelTransport;
  if (!window.QWebChannel || !transport) {
    reject(new Error("bridge unavailable: the page runs outside the application"));
    return;
  }
  new window.QWebChannel(transport, (channel) => {
    const core = channel.objects.kalmora;
    core.reply.connect((id, ok, json) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      (ok ? call.resolve : call.reject)(parse(json));
    });
    core.event_emitted.connect((name, payloadJson) => {
      const handlers = listeners.get(name);
      if (!handlers) return;
      const event: AppEvent = { event: name, payload: parse(payloadJson) };
      for (const handler of [...handlers]) handler(event);
    });
    resolve(core);
  });
});

function call(start: (core: Backend, id: string) => void): Promise<unknown> {
  const id = String(++nextId);
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    backend.then(
      (core) => start(core, id),
      (error) => {
        pending.delete(id);
        reject(error);
      },
    );
  });
}

/** Runs a command of the core; rejects with a `CommandError`. */
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return call((core, id) => core.invoke(id, name, JSON.stringify(args))) as Promise<T>;
}

/** Listens to an application event; the answer stops listening at once. */
export function listen<T = unknown>(name: string, handler: (event: AppEvent<T>) => void): () => void {
  const wrapped = handler as (event: AppEvent) => void;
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

/** Native yes/no dialog; true when the user chose "Ja". */
export function askYesNo(message: string, title: string, kind: string): Promise<boolean> {
  return call((core, id) => core.ask_yes_no(id, message, title, kind)) as Promise<boolean>;
}

export function restartApp(): Promise<void> {
  return backend.then((core) => core.restart_app());
}

/** The text shown for an error: its message, else its code, else the error itself. */
export function errorText(error: unknown): string {
  if (error && typeof error === "object") {
    const { message, code } = error as { message?: unknown; code?: unknown };
    if (typeof message === "string" && message !== "") return message;
    if (typeof code === "string") return code;
  }
  return String(error);
}

/** Whether an error means the sign-in is no longer valid. */
export function isSignedOut(error: unknown): boolean {
  return !!error && typeof error === "object" && (error as { code?: unknown }).code === "NotAuthenticated";
}
