// The native yes/no dialog, a script of its own that views load on first use:
//   const { ask } = await import("./dialog");
import { askYesNo } from "./bridge";

export interface AskOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
}

export function ask(message: string, options: AskOptions = {}): Promise<boolean> {
  return askYesNo(message, options.title ?? "Kalmora", options.kind ?? "info");
}
