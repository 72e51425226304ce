/** The settings' "Updates" row: the update status and the manual check. Filled by the updater. */
export function UpdateRow() {
  return null;
}
