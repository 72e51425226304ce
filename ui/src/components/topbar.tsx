import type { ComponentChildren } from "preact";

/** The bar over a view: its identity on the left, its actions on the right. */
export function TopBar({
  children,
  actions,
}: {
  children: ComponentChildren;
  actions?: ComponentChildren;
}) {
  return (
    <header class="topbar">
      <div class="topbar-main">{children}</div>
      {actions && <div class="topbar-actions">{actions}</div>}
    </header>
  );
}
