// The client combobox and the participant tags of the live view.
import { comboboxProps, SuggestionList, useSuggestions } from "../components/suggestions";
import { matching, withParticipant } from "../rules/participants";

export function ClientField({
  value,
  clients,
  onChange,
}: {
  value: string;
  clients: readonly string[];
  onChange: (client: string) => void;
}) {
  const items = matching(clients, value);
  const list = useSuggestions(items);
  const typed = value.trim();
  return (
    <div class="combo" ref={list.frame}>
      <input
        class="combo-input"
        {...comboboxProps(list, "Mandant")}
        placeholder="Mandant zuordnen"
        value={value}
        onFocus={list.show}
        onInput={(event) => {
          onChange(event.currentTarget.value);
          list.show();
        }}
        onKeyDown={(event) => {
          list.onKey(event, (client) => {
            if (client !== undefined) onChange(client);
          });
        }}
      />
      <button
        type="button"
        class="combo-toggle"
        title="Vorschläge anzeigen"
        aria-label="Vorschläge anzeigen"
        tabIndex={-1}
        onMouseDown={(event) => event.preventDefault()}
        onClick={list.toggle}
      >
        ▾
      </button>
      <SuggestionList
        list={list}
        items={items}
        label="Mandanten"
        onTake={onChange}
        onEmpty={typed ? () => onChange(typed) : undefined}
        empty={
          typed
            ? `„${typed}“ als neuen Mandanten übernehmen`
            : "Noch keine Mandanten — Namen eintippen, um einen neuen anzulegen"
        }
      />
    </div>
  );
}

export function ParticipantField({
  participants,
  suggestions,
  typed,
  onType,
  onChange,
  onLeave,
}: {
  participants: readonly string[];
  suggestions: readonly string[];
  /** The name being typed, not entered yet. */
  typed: string;
  onType: (typed: string) => void;
  onChange: (participants: readonly string[]) => void;
  /** Focus went elsewhere: what is typed counts as entered. */
  onLeave: () => void;
}) {
  const items = matching(
    suggestions.filter((name) => !participants.includes(name)),
    typed,
  );
  const list = useSuggestions(items);
  const add = (name: string) => {
    onChange(withParticipant(participants, name));
    onType("");
  };
  const trimmed = typed.trim();
  return (
    <div
      class="combo tags"
      ref={list.frame}
      onFocusOut={(event) => {
        const next = event.relatedTarget;
        if (!(next instanceof Node && event.currentTarget.contains(next))) onLeave();
      }}
    >
      <ul class="tag-list" aria-label="Teilnehmer">
        {participants.map((name) => (
          <li key={name} class="tag">
            {name}
            <button
              type="button"
              class="tag-remove"
              title="Entfernen"
              aria-label="Entfernen"
              onClick={() => onChange(participants.filter((other) => other !== name))}
            >
              ×
            </button>
          </li>
        ))}
      </ul>
      <input
        class="combo-input tag-input"
        {...comboboxProps(list, "Teilnehmer hinzufügen")}
        placeholder={participants.length > 0 ? "+ Name" : "Teilnehmer hinzufügen …"}
        value={typed}
        onFocus={list.show}
        onInput={(event) => {
          onType(event.currentTarget.value);
          list.show();
        }}
        onKeyDown={(event) => {
          if (event.key === ",") {
            event.preventDefault();
            add(list.highlighted ?? typed);
            list.close();
          } else if (event.key === "Backspace" && typed === "" && participants.length > 0) {
            event.preventDefault();
            onChange(participants.slice(0, -1));
          } else {
            list.onKey(event, (name) => add(name ?? typed));
          }
        }}
      />
      <SuggestionList
        list={list}
        items={items}
        label="Teilnehmer-Vorschläge"
        onTake={add}
        onEmpty={trimmed ? () => add(trimmed) : undefined}
        empty={
          trimmed
            ? `„${trimmed}“ hinzufügen`
            : participants.length > 0
              ? "Weitere Namen eintippen und Enter drücken"
              : "Namen eintippen und Enter drücken"
        }
      />
    </div>
  );
}
