// The summary as an editable document: overview, minutes and results. The parts' texts live in
// their own DOM (built once from text nodes); edits are read back from it and saved as Markdown.
import { type Signal, useSignal } from "@preact/signals";
import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { Badge } from "../components/badge";
import {
  caretAtEdge,
  caretNearSide,
  fill,
  insertPlainText,
  markEmpty,
  placeCaret,
} from "../components/editable";
import { Autosave, type SaveState } from "../rules/autosave";
import { summaryMarkdown } from "../rules/markdown";
import { readBack } from "../rules/markup";
import {
  type Caret,
  type Edit,
  enterInPoint,
  enterInTask,
  enterInTopic,
  neighbour,
  OVERVIEW,
  openingSections,
  removePoint,
  removeRow,
  removeSection,
  type SummaryDocument,
  type SummaryTexts,
} from "../rules/summary";

const SAVE_TEXT: Record<SaveState, string> = {
  idle: "",
  saving: "Speichert …",
  saved: "Gespeichert",
  error: "Nicht gespeichert",
};

type PartKind = "overview" | "topic" | "point" | "task";

// A long summary paints its opening at once and the rest in the following frame.
const OPENING_POINTS = 30;

function useAfterFirstFrame(): boolean {
  const [after, setAfter] = useState(false);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => (timer = setTimeout(() => setAfter(true))));
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);
  return after;
}

/** What the editable parts need from the editor; one object for the editor's whole life. */
interface Editor {
  parts: Map<string, HTMLElement>;
  texts: Map<string, string>;
  input(id: string): void;
  keyDown(event: KeyboardEvent, id: string, kind: PartKind, sectionId: string): void;
}

interface PartProps {
  editor: Editor;
  id: string;
  kind: PartKind;
  text: string;
  label: string;
  placeholder: string;
  /** The section of a topic or point. */
  sectionId?: string;
}

// Line breaks belong to the overview only; elsewhere pasted lines join into one.
const pasted = (kind: PartKind, text: string) =>
  kind === "overview" ? text : text.replace(/\s*\n\s*/g, " ");

function Part({ editor, id, kind, text, label, placeholder, sectionId = "" }: PartProps) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const part = ref.current!;
    fill(part, text);
    editor.parts.set(id, part);
    return () => {
      if (editor.parts.get(id) === part) editor.parts.delete(id);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- built once; then it is the user's
  }, []);

  const onPaste = (event: ClipboardEvent) => {
    event.preventDefault();
    insertPlainText(pasted(kind, event.clipboardData?.getData("text/plain") ?? ""));
  };
  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    const text = event.dataTransfer?.getData("text/plain") ?? "";
    const at = document.caretRangeFromPoint(event.clientX, event.clientY);
    if (!text || !at || !ref.current!.contains(at.startContainer)) return;
    ref.current!.focus();
    getSelection()?.removeAllRanges();
    getSelection()?.addRange(at);
    insertPlainText(pasted(kind, text));
  };

  return (
    <div
      ref={ref}
      class={`editable editable-${kind}`}
      contentEditable
      role="textbox"
      aria-label={label}
      aria-multiline={kind === "overview" ? "true" : "false"}
      data-placeholder={placeholder}
      onInput={() => editor.input(id)}
      onKeyDown={(event) => editor.keyDown(event, id, kind, sectionId)}
      onPaste={onPaste}
      onDrop={onDrop}
    />
  );
}

/** The bar over a selection in the document: bold and italic, without taking the focus. */
function FormatBar({ within }: { within: { current: HTMLElement | null } }) {
  const [at, setAt] = useState<{ top: number; left: number } | null>(null);
  useEffect(() => {
    const update = () => {
      const selection = getSelection();
      const range =
        selection && selection.rangeCount > 0 && !selection.isCollapsed
          ? selection.getRangeAt(0)
          : null;
      const node = range?.commonAncestorContainer;
      const element = node instanceof Element ? node : node?.parentElement;
      const inPart = element?.closest("[contenteditable]");
      if (!range || !inPart || !within.current?.contains(inPart) || range.toString() === "") {
        setAt(null);
        return;
      }
      const box = range.getBoundingClientRect();
      setAt({ top: box.top - 42, left: box.left + box.width / 2 });
    };
    document.addEventListener("selectionchange", update);
    // The bar stays over its selection while the view scrolls.
    document.addEventListener("scroll", update, true);
    return () => {
      document.removeEventListener("selectionchange", update);
      document.removeEventListener("scroll", update, true);
    };
  }, [within]);
  if (!at) return null;
  const format = (command: "bold" | "italic") => (event: MouseEvent) => {
    event.preventDefault();
    document.execCommand(command);
  };
  const keep = (event: MouseEvent) => event.preventDefault();
  return (
    <div
      class="format-bar"
      role="toolbar"
      aria-label="Formatierung"
      style={{ top: `${at.top}px`, left: `${at.left}px` }}
    >
      <button
        type="button"
        class="format-btn format-bold"
        title="Fett"
        aria-label="Fett"
        onMouseDown={keep}
        onClick={format("bold")}
      >
        B
      </button>
      <button
        type="button"
        class="format-btn format-italic"
        title="Kursiv"
        aria-label="Kursiv"
        onMouseDown={keep}
        onClick={format("italic")}
      >
        I
      </button>
    </div>
  );
}

/**
 * The badge and the save state; they change with every save, so they render on their own and
 * the document with its many parts does not.
 */
function SummaryHead({
  edited,
  saveState,
}: {
  edited: Signal<boolean>;
  saveState: Signal<SaveState>;
}) {
  const text = SAVE_TEXT[saveState.value];
  return (
    <div class="summary-head">
      {edited.value && <Badge>Bearbeitet</Badge>}
      {text && (
        <span class={`save-state save-${saveState.value}`} role="status">
          {text}
        </span>
      )}
    </div>
  );
}

/** The texts on screen: what was typed, else what the part was built from. */
function currentTexts(doc: SummaryDocument, texts: Map<string, string>): SummaryTexts {
  const text = (id: string, initial: string) => texts.get(id) ?? initial;
  return {
    overview: text(OVERVIEW, doc.overview),
    sections: doc.sections.map((section) => ({
      topic: text(section.id, section.topic),
      points: section.points.map((point) => text(point.id, point.text)),
    })),
    results: doc.results.map((row) => ({
      task: text(row.id, row.task),
      owner: text(`${row.id}/owner`, row.owner),
      due: text(`${row.id}/due`, row.due),
    })),
  };
}

interface SummaryEditorProps {
  remoteId: string;
  document: SummaryDocument;
  edited: boolean;
}

export function SummaryEditor({
  remoteId,
  document: opened,
  edited: editedAtOpen,
}: SummaryEditorProps) {
  const [doc, setDoc] = useState(opened);
  const edited = useSignal(editedAtOpen);
  const saveState = useSignal<SaveState>("idle");
  const docRef = useRef(doc);
  const container = useRef<HTMLDivElement>(null);
  const caretAfterRender = useRef<Caret | null>(null);
  const complete = useAfterFirstFrame();

  const autosave = useRef<Autosave<string> | null>(null);
  if (!autosave.current) {
    autosave.current = new Autosave<string>({
      snapshot: () => summaryMarkdown(currentTexts(docRef.current, editor.current!.texts)),
      send: async (contentMarkdown) => {
        const answer = await invoke("recording_update_summary", {
          remoteId,
          contentMarkdown,
        });
        edited.value = answer.isEdited;
      },
      onState: (state) => (saveState.value = state),
    });
  }
  const saver = autosave.current;
  useEffect(() => () => saver.leave(), [saver]);

  const apply = (edit: Edit, restart: boolean) => {
    if (edit.doc !== docRef.current) {
      docRef.current = edit.doc;
      caretAfterRender.current = edit.caret;
      setDoc(edit.doc);
      saver.change(restart);
    } else {
      moveTo(edit.caret);
    }
  };
  const moveTo = (caret: Caret) => {
    const part = editor.current!.parts.get(caret.id);
    if (part) placeCaret(part, caret.at);
  };
  useLayoutEffect(() => {
    const caret = caretAfterRender.current;
    caretAfterRender.current = null;
    if (caret) moveTo(caret);
  }, [doc]);

  // Made once: its handlers reach the document through refs, and `apply` and `moveTo` of the
  // first render serve for good, as they too use only refs and the state's setter.
  const editor = useRef<Editor | null>(null);
  if (!editor.current) {
    const parts = new Map<string, HTMLElement>();
    const texts = new Map<string, string>();
    const isEmpty = (id: string | undefined) => !id || (parts.get(id)?.textContent ?? "") === "";
    const step = (event: KeyboardEvent, id: string, direction: -1 | 1, at: "start" | "end") => {
      const target = neighbour(docRef.current, id, direction);
      if (target === undefined) return;
      event.preventDefault();
      moveTo({ id: target, at });
    };
    editor.current = {
      parts,
      texts,
      input(id) {
        const part = parts.get(id);
        if (!part) return;
        texts.set(id, readBack(part));
        markEmpty(part);
        saver.change();
      },
      keyDown(event, id, kind, sectionId) {
        if (event.isComposing) return;
        const part = parts.get(id)!;
        const doc = docRef.current;
        const plain = !event.shiftKey && !event.altKey && !event.ctrlKey && !event.metaKey;
        if (event.key === "ArrowLeft" && plain && caretAtEdge(part, "start"))
          step(event, id, -1, "end");
        else if (event.key === "ArrowRight" && plain && caretAtEdge(part, "end"))
          step(event, id, 1, "start");
        else if (event.key === "ArrowUp" && plain && caretNearSide(part, "top"))
          step(event, id, -1, "end");
        else if (event.key === "ArrowDown" && plain && caretNearSide(part, "bottom"))
          step(event, id, 1, "start");
        else if (event.key === "Enter") {
          event.preventDefault();
          if (kind === "overview") document.execCommand("insertLineBreak");
          else if (kind === "topic") apply(enterInTopic(doc, id), false);
          else if (kind === "point") apply(enterInPoint(doc, sectionId, id, isEmpty(id)), false);
          else apply(enterInTask(doc, id), false);
        } else if (event.key === "Backspace" && caretAtEdge(part, "start") && isEmpty(id)) {
          const section = doc.sections.find((candidate) => candidate.id === sectionId);
          let edit: Edit | null = null;
          if (kind === "topic" && isEmpty(section?.points[0]?.id)) edit = removeSection(doc, id);
          else if (kind === "point") edit = removePoint(doc, sectionId, id, isEmpty(sectionId));
          else if (kind === "task") edit = removeRow(doc, id);
          if (edit) {
            event.preventDefault();
            apply(edit, true);
          }
        }
      },
    };
  }
  const { texts } = editor.current;

  const onFocusOut = (event: FocusEvent) => {
    if (!container.current?.contains(event.relatedTarget as Node | null)) saver.flush();
  };
  const cell = (key: string, initial: string, label: string, placeholder: string) => (
    <input
      class="input result-cell"
      aria-label={label}
      placeholder={placeholder}
      value={texts.get(key) ?? initial}
      onInput={(event: JSX.TargetedEvent<HTMLInputElement>) => {
        texts.set(key, event.currentTarget.value);
        saver.change();
      }}
    />
  );
  const part = (props: Omit<PartProps, "editor">) => (
    <Part key={props.id} editor={editor.current!} {...props} />
  );

  return (
    <div class="summary" ref={container} onFocusOut={onFocusOut}>
      <SummaryHead edited={edited} saveState={saveState} />
      <section class="summary-block" aria-label="Überblick">
        <h2 class="label">Überblick</h2>
        {part({
          id: OVERVIEW,
          kind: "overview",
          text: doc.overview,
          label: "Überblick",
          placeholder: "Überblick schreiben …",
        })}
      </section>
      <section class="summary-block" aria-label="Protokoll">
        <h2 class="label">Protokoll</h2>
        {(complete ? doc.sections : openingSections(doc.sections, OPENING_POINTS)).map(
          (section) => (
            <div class="summary-topic" key={section.id}>
              {part({
                id: section.id,
                kind: "topic",
                text: section.topic,
                label: "Abschnittstitel",
                placeholder: "Thema …",
                sectionId: section.id,
              })}
              <ul class="summary-points">
                {section.points.map((point) => (
                  <li key={point.id}>
                    {part({
                      id: point.id,
                      kind: "point",
                      text: point.text,
                      label: "Stichpunkt",
                      placeholder: "Punkt …",
                      sectionId: section.id,
                    })}
                  </li>
                ))}
              </ul>
            </div>
          ),
        )}
      </section>
      {complete && (
        <section class="summary-block" aria-label="Ergebnisse">
          <h2 class="label">Ergebnisse</h2>
          <table class="results">
            <thead>
              <tr>
                <th>Aufgabe</th>
                <th>Verantwortlich</th>
                <th>Frist</th>
              </tr>
            </thead>
            <tbody>
              {doc.results.map((row) => (
                <tr key={row.id}>
                  <td>
                    {part({
                      id: row.id,
                      kind: "task",
                      text: row.task,
                      label: "Aufgabe",
                      placeholder: "Aufgabe …",
                    })}
                  </td>
                  <td class="result-field">
                    {cell(`${row.id}/owner`, row.owner, "Verantwortlich", "—")}
                  </td>
                  <td class="result-field">
                    {cell(`${row.id}/due`, row.due, "Frist", "z. B. 15.09.2026")}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
      )}
      <FormatBar within={container} />
    </div>
  );
}
