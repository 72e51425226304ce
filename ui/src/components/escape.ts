import { useEffect } from "preact/hooks";

/**
 * Escape leaves a view for the main one, wherever the focus is; in a field it only ends the
 * editing, and an open dialog takes it for itself.
 */
export function useEscapeBack(onBack: () => void) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.isComposing || event.defaultPrevented) return;
      if (document.querySelector("[aria-modal='true']")) return;
      const target = event.target instanceof HTMLElement ? event.target : null;
      if (target?.closest("input, textarea, [contenteditable='true']")) target.blur();
      else onBack();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onBack]);
}
