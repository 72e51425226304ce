// What a view shows while its data is on the way.
import { useDelayed } from "./delay";
import { TurningArrowsIcon } from "./icons";

const WIDTHS = [92, 78, 88, 62, 84, 71, 90, 55];

/** Grey bars in place of rows or lines, drawn only after 150 ms. */
export function Skeleton({ kind, count }: { kind: "rows" | "lines"; count: number }) {
  const shown = useDelayed(150);
  if (!shown) return null;
  const width = (index: number) => `${WIDTHS[index % WIDTHS.length] - (kind === "rows" ? 20 : 0)}%`;
  return (
    <div class={`skeleton skeleton-${kind}`} role="status" aria-label="Lädt …">
      {Array.from({ length: count }, (_, index) =>
        kind === "rows" ? (
          <div class="skeleton-row" key={index}>
            <div class="skeleton-bar" style={{ width: width(index) }} />
            <div
              class="skeleton-bar skeleton-meta"
              style={{ width: `calc(${width(index)} / 2)` }}
            />
          </div>
        ) : (
          <div class="skeleton-bar" key={index} style={{ width: width(index) }} />
        ),
      )}
    </div>
  );
}

interface LoadStateProps {
  variant: "splash" | "card" | "block";
  title: string;
  subtitle?: string;
}

/** A waiting state: the splash at once, the card and block variants after 200 ms. */
export function LoadState({ variant, title, subtitle }: LoadStateProps) {
  const shown = useDelayed(variant === "splash" ? 0 : 200);
  if (!shown) return null;
  return (
    <div class={`load-state load-${variant}`} role="status">
      {variant === "splash" ? (
        <div class="logo" aria-hidden="true">
          K
        </div>
      ) : (
        <span class="load-icon">
          <TurningArrowsIcon />
        </span>
      )}
      <div class="load-title">{title}</div>
      {subtitle && <div class="load-subtitle">{subtitle}</div>}
    </div>
  );
}
