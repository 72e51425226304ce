// The DOM side of the summary's editable parts. Their content is built from text nodes and the
// elements b, i and mark only, never from HTML, so nothing the service sends can become markup.
import { type Segment, splitMarkup } from "../rules/markup";

const ELEMENT: Record<Exclude<Segment["kind"], "text">, string> = {
  bold: "b",
  italic: "i",
  mark: "mark",
};

function nodesOf(segments: Segment[]): Node[] {
  return segments.flatMap((segment): Node[] => {
    if (segment.kind !== "text") {
      const element = document.createElement(ELEMENT[segment.kind]);
      element.append(...nodesOf(segment.children));
      return [element];
    }
    return segment.text
      .split("\n")
      .flatMap((line, index) => [
        ...(index > 0 ? [document.createElement("br")] : []),
        ...(line ? [document.createTextNode(line)] : []),
      ]);
  });
}

/** Replaces the part's content with the text, its markup shown as formats. */
export function fill(part: HTMLElement, text: string): void {
  part.replaceChildren(...nodesOf(splitMarkup(text)));
  markEmpty(part);
}

/** Empty parts show their placeholder; a lone line break the browser leaves counts as empty. */
export function markEmpty(part: HTMLElement): void {
  part.classList.toggle("is-empty", part.textContent === "");
}

/** The collapsed caret inside the part, if that is where it is. */
function caretIn(part: HTMLElement): Range | null {
  const selection = getSelection();
  if (!selection || selection.rangeCount === 0 || !selection.isCollapsed) return null;
  const range = selection.getRangeAt(0);
  return part.contains(range.startContainer) ? range : null;
}

/** Whether nothing (no text, no line break) lies between the caret and that end of the part. */
export function caretAtEdge(part: HTMLElement, edge: "start" | "end"): boolean {
  const caret = caretIn(part);
  if (!caret) return false;
  const between = document.createRange();
  between.selectNodeContents(part);
  if (edge === "start") between.setEnd(caret.startContainer, caret.startOffset);
  else between.setStart(caret.startContainer, caret.startOffset);
  return between.toString() === "" && between.cloneContents().querySelector("br") === null;
}

const NEAR_PX = 10;

/** Whether the caret is on the part's first (top) or last (bottom) line, within 10 px. */
export function caretNearSide(part: HTMLElement, side: "top" | "bottom"): boolean {
  const caret = caretIn(part);
  if (!caret) return false;
  const box = part.getBoundingClientRect();
  const rect = caret.getClientRects()[0];
  // An empty part or a caret next to a line break has no box of its own: one line, near both.
  if (!rect) return true;
  return side === "top" ? rect.top - box.top <= NEAR_PX : box.bottom - rect.bottom <= NEAR_PX;
}

/** Moves the focus into the part with the caret at its start or its end. */
export function placeCaret(part: HTMLElement, at: "start" | "end"): void {
  part.focus({ preventScroll: true });
  const range = document.createRange();
  range.selectNodeContents(part);
  range.collapse(at === "start");
  const selection = getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
  part.scrollIntoView({ block: "nearest" });
}

/** Inserts text as typed text: as plain characters, undoable, announced as an input. */
export function insertPlainText(text: string): void {
  document.execCommand("insertText", false, text);
}
