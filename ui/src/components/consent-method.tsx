import { CONSENT_METHODS, type ConsentMethod } from "../rules/consent";
import { Select } from "./input";

/** The selector of how consent was given, with the labels of the live view or of the dialog. */
export function ConsentMethodSelect({
  value,
  labels,
  disabled,
  onChange,
}: {
  value: ConsentMethod;
  labels: "live" | "dialog";
  disabled?: boolean;
  onChange: (method: ConsentMethod) => void;
}) {
  return (
    <label class="consent-method">
      <span class="label">Methode</span>
      <Select
        value={value}
        disabled={disabled}
        onChange={(event) =>
          onChange((event.currentTarget as HTMLSelectElement).value as ConsentMethod)
        }
      >
        {CONSENT_METHODS.map((method) => (
          <option key={method.value} value={method.value}>
            {method[labels]}
          </option>
        ))}
      </Select>
    </label>
  );
}
