// The suggestion list under a text field, with the keys a combobox answers: Arrow Down opens and
// moves the highlight down, Arrow Up moves it up, Enter takes the highlighted item, Escape
// closes; a click outside or the focus leaving closes.
import type { ComponentChildren, RefObject } from "preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";

export interface Suggestions {
  open: boolean;
  /** The highlighted item's index, or -1. */
  highlight: number;
  /** The highlighted item, if the list is open and one is. */
  highlighted: string | undefined;
  listId: string;
  /** Put on the element holding field and list; a click outside it closes the list. */
  frame: RefObject<HTMLDivElement>;
  show(): void;
  close(): void;
  toggle(): void;
  /**
   * Handles the list's keys; Enter hands the highlighted item (or undefined) to `take`. Answers
   * whether the key was the list's.
   */
  onKey(event: KeyboardEvent, take: (item: string | undefined) => void): boolean;
}

export function useSuggestions(items: readonly string[]): Suggestions {
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(-1);
  const listId = useId();
  const frame = useRef<HTMLDivElement>(null);

  // A new set of items starts without a highlight.
  const itemsKey = items.join("\n");
  useEffect(() => setHighlight(-1), [itemsKey]);

  useEffect(() => {
    const field = frame.current;
    if (!open || !field) return;
    const outside = (event: MouseEvent) => {
      if (!field.contains(event.target as Node)) setOpen(false);
    };
    // Tab to the next field: the list would cover it.
    const left = (event: FocusEvent) => {
      if (!field.contains(event.relatedTarget as Node | null)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    field.addEventListener("focusout", left);
    return () => {
      document.removeEventListener("mousedown", outside);
      field.removeEventListener("focusout", left);
    };
  }, [open]);

  const highlighted = open && highlight >= 0 ? items[highlight] : undefined;
  const close = () => {
    setOpen(false);
    setHighlight(-1);
  };
  return {
    open,
    highlight,
    highlighted,
    listId,
    frame,
    show: () => setOpen(true),
    close,
    toggle: () => (open ? close() : setOpen(true)),
    onKey(event, take) {
      switch (event.key) {
        case "ArrowDown":
          setOpen(true);
          setHighlight(
            open ? Math.min(highlight + 1, items.length - 1) : Math.min(0, items.length - 1),
          );
          break;
        case "ArrowUp":
          setHighlight(Math.max(highlight - 1, items.length > 0 ? 0 : -1));
          break;
        case "Enter":
          take(highlighted);
          close();
          break;
        case "Escape":
          if (!open) return false;
          close();
          break;
        default:
          return false;
      }
      event.preventDefault();
      return true;
    },
  };
}

/** The attributes that make a text field the combobox of its suggestion list. */
export function comboboxProps(list: Suggestions, label: string) {
  return {
    role: "combobox" as const,
    "aria-label": label,
    "aria-autocomplete": "list" as const,
    "aria-expanded": list.open,
    "aria-controls": list.listId,
    "aria-activedescendant":
      list.open && list.highlight >= 0 ? `${list.listId}-${list.highlight}` : undefined,
  };
}

// A press on the list must not take the focus from the field.
const keepFocus = (event: MouseEvent) => event.preventDefault();

/**
 * The open list: the items, or `empty` when there are none. A click takes an item; a click on
 * `empty` calls `onEmpty`, if given.
 */
export function SuggestionList({
  list,
  items,
  label,
  onTake,
  empty,
  onEmpty,
}: {
  list: Suggestions;
  items: readonly string[];
  label: string;
  onTake: (item: string) => void;
  empty: ComponentChildren;
  onEmpty?: () => void;
}) {
  const choose = (take: () => void) => () => {
    take();
    list.close();
  };
  if (!list.open) return null;
  return (
    <ul class="suggestions" id={list.listId} role="listbox" aria-label={label}>
      {items.map((item, index) => (
        <li
          key={item}
          id={`${list.listId}-${index}`}
          role="option"
          aria-selected={index === list.highlight}
          class="suggestion"
          onMouseDown={keepFocus}
          onClick={choose(() => onTake(item))}
        >
          {item}
        </li>
      ))}
      {items.length === 0 &&
        (onEmpty ? (
          <li
            role="option"
            aria-selected={false}
            class="suggestion suggestion-new"
            onMouseDown={keepFocus}
            onClick={choose(onEmpty)}
          >
            {empty}
          </li>
        ) : (
          <li class="suggestion-empty">{empty}</li>
        ))}
    </ul>
  );
}
