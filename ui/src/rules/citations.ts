// Where a cited passage lies in the recording.

/** Whole seconds from the start; negative or unreadable times count as the start itself. */
export function citationSecond(start: number): number {
  return Number.isFinite(start) && start > 0 ? Math.floor(start) : 0;
}

const twoDigits = (value: number): string => String(value).padStart(2, "0");

/** Minutes and seconds, with the hours in front from the first full hour on: 1:02:05, 00:59. */
export function citationTime(start: number): string {
  const seconds = citationSecond(start);
  const hours = Math.floor(seconds / 3600);
  const clock = `${twoDigits(Math.floor(seconds / 60) % 60)}:${twoDigits(seconds % 60)}`;
  return hours > 0 ? `${hours}:${clock}` : clock;
}
