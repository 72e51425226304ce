import type { ButtonHTMLAttributes, ComponentChildren } from "preact";
import { classes } from "./classes";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger";

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: ButtonVariant;
  small?: boolean;
};

export function Button({
  variant = "secondary",
  small,
  class: extra,
  type = "button",
  ...rest
}: ButtonProps) {
  return (
    <button
      type={type}
      class={classes("btn", `btn-${variant}`, small && "btn-sm", extra as string)}
      {...rest}
    />
  );
}

type IconButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & {
  label: string;
  children: ComponentChildren;
};

/** A button showing only an icon; its label is its tooltip and its accessible name. */
export function IconButton({ label, class: extra, type = "button", ...rest }: IconButtonProps) {
  return (
    <button
      type={type}
      class={classes("icon-btn", extra as string)}
      title={label}
      aria-label={label}
      {...rest}
    />
  );
}
