// Reloads of one piece of data from several sources (a periodic tick, events, actions) whose
// answers may arrive out of order. The tick is chained after each answer, never an interval, and
// is skipped while a load is in flight; an answer older than one already applied is dropped.

import { realTimers, type Timers } from "./timers";

export interface ReloaderOptions<T> {
  load: () => Promise<T>;
  apply: (value: T) => void;
  /** A failure of the newest answer so far; `silent` for the periodic tick's loads. */
  fail: (error: unknown, silent: boolean) => void;
  periodMs: number;
  timers?: Timers;
}

export interface Reloader {
  /** Loads now; resolves once its answer was applied, dropped or reported. */
  reload(silent?: boolean): Promise<void>;
  /** Starts the periodic silent reload; the first tick comes one period from now. */
  start(): void;
  /** Ends the ticks; answers still on their way are dropped. */
  stop(): void;
}

export function createReloader<T>({
  load,
  apply,
  fail,
  periodMs,
  timers = realTimers,
}: ReloaderOptions<T>): Reloader {
  let issued = 0;
  let applied = 0;
  let inFlight = 0;
  let running = false;
  let stopped = false;
  let tick: unknown = null;

  const schedule = () => {
    if (running) tick = timers.set(onTick, periodMs);
  };

  function onTick() {
    tick = null;
    if (inFlight > 0) {
      schedule();
      return;
    }
    void reload(true).then(schedule);
  }

  async function reload(silent = false): Promise<void> {
    const ticket = ++issued;
    inFlight++;
    try {
      const value = await load();
      if (ticket > applied && !stopped) {
        applied = ticket;
        apply(value);
      }
    } catch (error) {
      if (ticket > applied && !stopped) fail(error, silent);
    } finally {
      inFlight--;
    }
  }

  return {
    reload,
    start() {
      if (running) return;
      running = true;
      stopped = false;
      schedule();
    },
    stop() {
      running = false;
      stopped = true;
      if (tick !== null) timers.clear(tick);
      tick = null;
    },
  };
}
