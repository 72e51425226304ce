// When an edited document is saved: a while after the last change, at once when the focus leaves
// it, and once more when the view goes. One save runs at a time; a failed one is retried.

import { realTimers, type Timers } from "./timers";

export type SaveState = "idle" | "saving" | "saved" | "error";

export const SAVE_DELAY_MS = 1200;
export const SAVED_SHOWN_MS = 2400;

export interface AutosaveOptions<T> {
  /** What is saved, taken when a save starts. */
  snapshot: () => T;
  /** Sends it; a rejection is a failed save. */
  send: (payload: T) => Promise<void>;
  onState: (state: SaveState) => void;
  timers?: Timers;
}

export class Autosave<T> {
  private changed = false;
  private running = false;
  private left = false;
  private finalQueued = false;
  private saveTimer: unknown = undefined;
  private idleTimer: unknown = undefined;
  private snapshot: () => T;
  private readonly timers: Timers;

  constructor(private readonly options: AutosaveOptions<T>) {
    this.snapshot = options.snapshot;
    this.timers = options.timers ?? realTimers;
  }

  /** The document changed; `restart` false leaves the timer as it is (a part was added). */
  change(restart = true): void {
    if (this.left) return;
    this.changed = true;
    if (restart) this.schedule();
  }

  /** The focus left the document: save now. */
  flush(): void {
    if (this.left) return;
    this.cancel(this.saveTimer);
    void this.run();
  }

  /**
   * The view goes: what is unsaved is saved once more. While a save runs, that final save is
   * queued after it, so edits made during the running save are not lost.
   */
  leave(): void {
    if (this.left) return;
    this.cancel(this.saveTimer);
    this.cancel(this.idleTimer);
    const last = this.snapshot();
    this.snapshot = () => last;
    this.left = true;
    if (this.running) this.finalQueued = true;
    else void this.run();
  }

  private schedule(): void {
    this.cancel(this.saveTimer);
    this.saveTimer = this.timers.set(() => void this.run(), SAVE_DELAY_MS);
  }

  private cancel(handle: unknown): void {
    if (handle !== undefined) this.timers.clear(handle);
  }

  private show(state: SaveState): void {
    if (!this.left) this.options.onState(state);
  }

  private async run(): Promise<void> {
    if (this.running || !this.changed) return;
    this.changed = false;
    this.running = true;
    this.cancel(this.idleTimer);
    this.show("saving");
    try {
      await this.options.send(this.snapshot());
      this.show("saved");
      if (!this.left) this.idleTimer = this.timers.set(() => this.show("idle"), SAVED_SHOWN_MS);
    } catch {
      this.changed = true;
      this.show("error");
    }
    this.running = false;
    if (!this.changed) return;
    if (!this.left) this.schedule();
    else if (this.finalQueued) {
      this.finalQueued = false;
      void this.run();
    }
  }
}
