import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef } from "preact/hooks";

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea, a[href], [tabindex="0"]';

/** Makes everything but `kept` and its ancestors inert, answering what it changed. */
function makeInert(kept: Element | null): Element[] {
  const changed: Element[] = [];
  for (let node = kept; node && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement?.children ?? []) {
      if (sibling === node || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      changed.push(sibling);
    }
  }
  return changed;
}

interface DialogProps {
  title: string;
  /** The dialog's name when it is not its title. */
  label?: string;
  onClose: () => void;
  children: ComponentChildren;
  actions: ComponentChildren;
}

/**
 * A modal dialog on a dimmed backdrop. Escape closes it, wherever the focus is; focus moves into it, stays in it while
 * it is open and returns to where it was when it closes. What lies behind it is inert meanwhile: out of reach of the
 * mouse, the keyboard and screen readers.
 */
export function Dialog({ title, label, onClose, children, actions }: DialogProps) {
  const titleId = useId();
  const box = useRef<HTMLDivElement>(null);
  const backdrop = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const background = makeInert(backdrop.current);
    box.current?.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    // On the document: a click on the backdrop leaves the focus outside the dialog.
    const onEscape = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      close.current();
    };
    document.addEventListener("keydown", onEscape);
    return () => {
      document.removeEventListener("keydown", onEscape);
      background.forEach((element) => element.removeAttribute("inert"));
      before?.focus();
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Tab" || !box.current) return;
    const focusable = [...box.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (focusable.length === 0) return;
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div class="backdrop" ref={backdrop} onKeyDown={onKeyDown}>
      <div
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-label={label}
        aria-labelledby={label ? undefined : titleId}
        ref={box}
      >
        <h2 class="dialog-title" id={titleId}>
          {title}
        </h2>
        <div class="dialog-body">{children}</div>
        <div class="dialog-actions">{actions}</div>
      </div>
    </div>
  );
}
