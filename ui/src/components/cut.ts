/**
 * On hover, gives a text cut with "…" its whole text as tooltip; an uncut one gets none, so a
 * screen reader does not hear it twice.
 */
export function showWholeWhenCut(event: MouseEvent) {
  const element = event.currentTarget as HTMLElement;
  if (element.scrollWidth > element.clientWidth) element.title = element.textContent ?? "";
  else element.removeAttribute("title");
}
