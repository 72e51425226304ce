import type { ComponentChildren } from "preact";
import type { Dot } from "../rules/recordings";
import { classes } from "./classes";
import { showWholeWhenCut } from "./cut";

export function RowList({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <ul class="rows" aria-label={label}>
      {children}
    </ul>
  );
}

interface RowProps {
  dot: Dot;
  title: string;
  meta: string;
  /** A line of its own under the meta line, also its tooltip (an error message). */
  note?: string | null;
  /** What the row is busy doing, in place of the note and in a calm tone. */
  busy?: string | null;
  badges?: ComponentChildren;
  actions?: ComponentChildren;
  /** Makes the whole row a button that opens it (click, Enter or Space). */
  onOpen?: () => void;
  openLabel?: string;
}

export function Row({
  dot,
  title,
  meta,
  note,
  busy,
  badges,
  actions,
  onOpen,
  openLabel,
}: RowProps) {
  const opens = onOpen
    ? {
        role: "button" as const,
        tabIndex: 0,
        title: openLabel,
        onClick: onOpen,
        onKeyDown: (event: KeyboardEvent) => {
          if (event.target !== event.currentTarget || (event.key !== "Enter" && event.key !== " "))
            return;
          event.preventDefault();
          onOpen();
        },
      }
    : {};
  return (
    <li class={classes("row", onOpen && "row-opens")} {...opens}>
      <span class={`row-dot dot-${dot}`} aria-hidden="true" />
      <div class="row-body">
        <div class="row-title" onMouseEnter={showWholeWhenCut}>
          {title}
        </div>
        <div class="row-line">
          {/* Cut to the row's width; the whole line shows on hover. */}
          <span class="row-meta" title={meta}>
            {meta}
          </span>
          {badges}
        </div>
        {busy ? (
          <div class="row-note row-note-busy">{busy}</div>
        ) : (
          note && (
            <div class="row-note" title={note}>
              {note}
            </div>
          )
        )}
      </div>
      <div class="row-side">{actions}</div>
    </li>
  );
}
