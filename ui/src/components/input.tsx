import type { ComponentChildren, InputHTMLAttributes, SelectHTMLAttributes } from "preact";
import { classes } from "./classes";

export function Input({ class: extra, ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  return <input class={classes("input", extra as string)} {...rest} />;
}

export function Select({ class: extra, ...rest }: SelectHTMLAttributes<HTMLSelectElement>) {
  return <select class={classes("select", extra as string)} {...rest} />;
}

/** A control with its upper-case label above it. */
export function Field({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <label class="field">
      <span class="label">{label}</span>
      {children}
    </label>
  );
}
