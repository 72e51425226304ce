export function KeyCap({ children }: { children: string }) {
  return <kbd class="kbd">{children}</kbd>;
}
