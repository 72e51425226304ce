import { Button } from "../components/button";
import { SettingRow } from "../components/setting-row";
import { updateBusy, updateStatusText } from "../rules/update";
import { checkForUpdates, updates } from "../stores/update";

/** The settings' "Updates" row: the update status and the manual check. */
export function UpdateRow() {
  const status = updates.status.value;
  return (
    <SettingRow
      label="Updates"
      control={
        <Button small disabled={updateBusy(status)} onClick={() => void checkForUpdates(false)}>
          Nach Updates suchen
        </Button>
      }
    >
      <span aria-live="polite">{updateStatusText(status)}</span>
    </SettingRow>
  );
}
