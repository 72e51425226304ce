// How loud a channel looks on the level bars.

/** Below this many decibels under full scale a bar stays flat: room noise, not speech. */
const FLOOR_DB = 54;

/**
 * A bar's value (0 to 1) for a channel's level (its loudest sample, 0 to 1): decibels, so quiet
 * speech shows as well as loud, with silence flat.
 */
export function meterValue(level: number): number {
  if (!(level > 0)) return 0;
  const db = 20 * Math.log10(Math.min(level, 1));
  return Math.max(0, 1 + db / FLOOR_DB);
}
