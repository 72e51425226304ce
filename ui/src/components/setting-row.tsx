import type { ComponentChildren } from "preact";

/** One line of a settings pane: its label and description on the left, its control on the right. */
export function SettingRow({
  label,
  children,
  control,
}: {
  label: string;
  children?: ComponentChildren;
  control?: ComponentChildren;
}) {
  return (
    <div class="setting-row">
      <div class="setting-text">
        <div class="setting-label">{label}</div>
        {children && <div class="setting-description">{children}</div>}
      </div>
      {control && <div class="setting-control">{control}</div>}
    </div>
  );
}
