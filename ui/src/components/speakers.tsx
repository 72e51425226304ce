// Choosing a number of speakers (the user included) with one button per number.
import { Button } from "./button";

/** The number the "more than five" button stands for. */
export const MORE_THAN_FIVE = 6;
const NUMBERS = [1, 2, 3, 4, 5];

/**
 * Buttons 1 to 5, and with `more` one for more than five; the button of `value` is marked.
 * Pressing a button hands its number to `onPick`.
 */
export function SpeakerButtons({
  value,
  more,
  onPick,
}: {
  value: number | null;
  more?: boolean;
  onPick: (count: number) => void;
}) {
  const button = (count: number, text: string, title: string) => (
    <Button
      key={count}
      small
      variant={count === value ? "primary" : "secondary"}
      class="speaker-btn"
      aria-pressed={count === value}
      title={title}
      onClick={() => onPick(count)}
    >
      {text}
    </Button>
  );
  return (
    <>
      {NUMBERS.map((count) =>
        button(count, String(count), `${count} Sprecher insgesamt (inkl. dir)`),
      )}
      {more && button(MORE_THAN_FIVE, ">5", "Mehr als 5 Sprecher")}
    </>
  );
}
