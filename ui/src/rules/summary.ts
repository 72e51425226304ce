// The service's structured summary, made safe, and the document the detail view edits.

export interface SectionTexts {
  topic: string;
  points: string[];
}

export interface ResultTexts {
  task: string;
  owner: string;
  due: string;
}

/** A summary as texts only: what the service sent, made safe, or what the view holds. */
export interface SummaryTexts {
  overview: string;
  sections: SectionTexts[];
  results: ResultTexts[];
}

export interface Point {
  id: string;
  text: string;
}

export interface Section {
  id: string;
  topic: string;
  points: Point[];
}

export interface ResultRow {
  id: string;
  task: string;
  owner: string;
  due: string;
}

export interface SummaryDocument {
  overview: string;
  sections: Section[];
  results: ResultRow[];
}

type Fields = Record<string, unknown>;

const isObject = (value: unknown): value is Fields =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const textOr = (value: unknown): string => (typeof value === "string" ? value : "");
const isBlank = (text: string): boolean => text.trim() === "";
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

/** Reads the service's `contentStructured`, whatever its shape, into texts only. */
export function safeSummary(structured: unknown): SummaryTexts {
  const fields: Fields = isObject(structured) ? structured : {};
  const sections = list(fields.sections)
    .filter(isObject)
    .map((section) => ({
      topic: textOr(section.heading),
      points: list(section.points).filter(
        (point): point is string => typeof point === "string" && !isBlank(point),
      ),
    }))
    .filter((section) => !isBlank(section.topic) || section.points.length > 0);
  const results = list(fields.action_items)
    .filter(isObject)
    .filter((item) => typeof item.task === "string" && !isBlank(item.task))
    .map((item) => ({
      task: item.task as string,
      owner: textOr(item.owner),
      due: textOr(item.due_date),
    }));
  return { overview: textOr(fields.summary_markdown), sections, results };
}

/** Whether there is anything to show; an edited summary counts even when emptied. */
export function hasSummary(summary: SummaryTexts, edited: boolean): boolean {
  return (
    !isBlank(summary.overview) ||
    summary.sections.length > 0 ||
    summary.results.length > 0 ||
    edited
  );
}

/** Identifiers of the document's parts, unique within one page. */
export function nextId(): string {
  return `part-${++lastId}`;
}
let lastId = 0;

export const emptyPoint = (): Point => ({ id: nextId(), text: "" });
export const emptySection = (): Section => ({ id: nextId(), topic: "", points: [emptyPoint()] });
export const emptyResult = (): ResultRow => ({ id: nextId(), task: "", owner: "", due: "" });

/** The document for a summary; it always has a section to write in and a row to fill. */
export function toDocument(summary: SummaryTexts): SummaryDocument {
  const sections = summary.sections.map((section) => ({
    id: nextId(),
    topic: section.topic,
    points: section.points.map((text) => ({ id: nextId(), text })),
  }));
  const results = summary.results.map((result) => ({ id: nextId(), ...result }));
  return {
    overview: summary.overview,
    sections: sections.length > 0 ? sections : [emptySection()],
    results: results.length > 0 ? results : [emptyResult()],
  };
}

/** The editable parts in reading order: the overview, each topic and its points, each task. */
export const OVERVIEW = "overview";

export function partOrder(doc: SummaryDocument): string[] {
  const order = [OVERVIEW];
  for (const section of doc.sections)
    order.push(section.id, ...section.points.map((point) => point.id));
  for (const row of doc.results) order.push(row.id);
  return order;
}

/** The part before or after `id` in reading order, if there is one. */
export function neighbour(doc: SummaryDocument, id: string, step: -1 | 1): string | undefined {
  const order = partOrder(doc);
  const at = order.indexOf(id);
  return at < 0 ? undefined : order[at + step];
}

/** Where the caret goes after a change: into a part, at its start or its end. */
export interface Caret {
  id: string;
  at: "start" | "end";
}

export interface Edit {
  doc: SummaryDocument;
  caret: Caret;
}

// The document keeps a section to write in and a row to fill, as it had when it was opened.
function kept(doc: SummaryDocument): SummaryDocument {
  return {
    ...doc,
    sections: doc.sections.length > 0 ? doc.sections : [emptySection()],
    results: doc.results.length > 0 ? doc.results : [emptyResult()],
  };
}

function withSection(
  doc: SummaryDocument,
  id: string,
  change: (section: Section) => Section,
): SummaryDocument {
  return {
    ...doc,
    sections: doc.sections.map((section) => (section.id === id ? change(section) : section)),
  };
}

function removal(doc: SummaryDocument, changed: SummaryDocument, removed: string): Edit {
  const previous = neighbour(doc, removed, -1) ?? OVERVIEW;
  return { doc: kept(changed), caret: { id: previous, at: "end" } };
}

/** Enter in a topic: to the first point, made when the section has none. */
export function enterInTopic(doc: SummaryDocument, sectionId: string): Edit {
  const section = doc.sections.find((candidate) => candidate.id === sectionId);
  const first = section?.points[0];
  if (!section || first) return { doc, caret: { id: first?.id ?? sectionId, at: "start" } };
  const point = emptyPoint();
  return {
    doc: withSection(doc, sectionId, (s) => ({ ...s, points: [point] })),
    caret: { id: point.id, at: "start" },
  };
}

/** Backspace at the start of an empty topic whose first point is empty too: the section goes. */
export function removeSection(doc: SummaryDocument, sectionId: string): Edit {
  return removal(
    doc,
    { ...doc, sections: doc.sections.filter((s) => s.id !== sectionId) },
    sectionId,
  );
}

/**
 * Enter in a point: on an empty last point the point goes and a new section follows this one;
 * elsewhere an empty point follows this one.
 */
export function enterInPoint(
  doc: SummaryDocument,
  sectionId: string,
  pointId: string,
  pointEmpty: boolean,
): Edit {
  const section = doc.sections.find((candidate) => candidate.id === sectionId);
  if (!section) return { doc, caret: { id: pointId, at: "end" } };
  const at = section.points.findIndex((point) => point.id === pointId);
  if (pointEmpty && at === section.points.length - 1) {
    const next = emptySection();
    const sections = doc.sections.flatMap((s) =>
      s.id === sectionId ? [{ ...s, points: s.points.slice(0, -1) }, next] : [s],
    );
    return { doc: { ...doc, sections }, caret: { id: next.id, at: "start" } };
  }
  const point = emptyPoint();
  const points = [...section.points.slice(0, at + 1), point, ...section.points.slice(at + 1)];
  return {
    doc: withSection(doc, sectionId, (s) => ({ ...s, points })),
    caret: { id: point.id, at: "start" },
  };
}

/** Backspace at the start of an empty point: it goes, and with it a section left with nothing. */
export function removePoint(
  doc: SummaryDocument,
  sectionId: string,
  pointId: string,
  topicEmpty: boolean,
): Edit {
  const section = doc.sections.find((candidate) => candidate.id === sectionId);
  if (section && section.points.length === 1 && topicEmpty) return removeSection(doc, sectionId);
  const changed = withSection(doc, sectionId, (s) => ({
    ...s,
    points: s.points.filter((p) => p.id !== pointId),
  }));
  return removal(doc, changed, pointId);
}

/** Enter in a task: an empty row follows this one. */
export function enterInTask(doc: SummaryDocument, rowId: string): Edit {
  const row = emptyResult();
  const results = doc.results.flatMap((r) => (r.id === rowId ? [r, row] : [r]));
  return { doc: { ...doc, results }, caret: { id: row.id, at: "start" } };
}

/** Backspace at the start of an empty task: the row goes. */
export function removeRow(doc: SummaryDocument, rowId: string): Edit {
  return removal(doc, { ...doc, results: doc.results.filter((r) => r.id !== rowId) }, rowId);
}

/** The first sections whose points fit in `points` (at least one section): a long document's opening. */
export function openingSections(sections: Section[], points: number): Section[] {
  let count = 0;
  const end = sections.findIndex((section, index) => {
    count += section.points.length;
    return index > 0 && count > points;
  });
  return end < 0 ? sections : sections.slice(0, end);
}

/** Whether a failed load means that the service has no summary for the recording yet. */
export function summaryMissing(errorText: string): boolean {
  return /404|not found|nicht gefunden/i.test(errorText);
}
