// The mono font has no arrow "⇧", and a fallback font draws it far smaller than the other caps:
// it is drawn here at the text's size, the character kept for screen readers and copying.
const DRAWN: Record<string, preact.JSX.Element> = {
  "⇧": (
    <svg class="kbd-glyph" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <path d="M8 1.5 1.5 8.5H5v6h6v-6h3.5z" />
    </svg>
  ),
};

export function KeyCap({ children }: { children: string }) {
  const drawn = DRAWN[children];
  return (
    <kbd class="kbd">
      {drawn ? (
        <>
          {drawn}
          <span class="visually-hidden">{children}</span>
        </>
      ) : (
        children
      )}
    </kbd>
  );
}
