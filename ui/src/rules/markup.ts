// The inline markup of summary texts: **bold**, *italic* and ==highlight==. A text is split
// into segments for display and read back from the edited nodes into the same notation.

export type Segment =
  { kind: "text"; text: string } | { kind: "bold" | "italic" | "mark"; children: Segment[] };

const PIECES = /(\*\*[^*]+?\*\*|==[^=]+?==|\*[^*\n]+?\*)/;

function framed(piece: string, frame: string, minimum: number): boolean {
  return piece.length >= minimum && piece.startsWith(frame) && piece.endsWith(frame);
}

/** Splits a text at its markup; framed pieces become segments whose inside is split again. */
export function splitMarkup(text: string): Segment[] {
  const segments: Segment[] = [];
  for (const piece of text.split(PIECES)) {
    if (piece === "") continue;
    if (framed(piece, "**", 4)) {
      segments.push({ kind: "bold", children: splitMarkup(piece.slice(2, -2)) });
    } else if (framed(piece, "==", 4)) {
      segments.push({ kind: "mark", children: splitMarkup(piece.slice(2, -2)) });
    } else if (framed(piece, "*", 2)) {
      segments.push({ kind: "italic", children: splitMarkup(piece.slice(1, -1)) });
    } else {
      segments.push({ kind: "text", text: piece });
    }
  }
  return segments;
}

/** What reading back needs of a DOM node; plain objects of this shape stand in for nodes in tests. */
export interface NodeLike {
  readonly nodeType: number;
  readonly nodeName: string;
  readonly nodeValue: string | null;
  readonly childNodes: ArrayLike<NodeLike>;
}

const TEXT_NODE = 3;
const ELEMENT_NODE = 1;
const FRAMES: Record<string, string> = { B: "**", STRONG: "**", I: "*", EM: "*", MARK: "==" };
const BLOCKS = new Set(["DIV", "P", "LI", "UL", "OL", "H1", "H2", "H3", "BLOCKQUOTE", "PRE"]);

/** The text of an edited part in the markup notation; line breaks and blocks become newlines. */
export function readBack(root: NodeLike): string {
  let out = "";
  const walk = (node: NodeLike): void => {
    for (let i = 0; i < node.childNodes.length; i++) {
      const child = node.childNodes[i]!;
      if (child.nodeType === TEXT_NODE) {
        out += child.nodeValue ?? "";
        continue;
      }
      if (child.nodeType !== ELEMENT_NODE) continue;
      const name = child.nodeName.toUpperCase();
      if (name === "BR") {
        out += "\n";
        continue;
      }
      if (BLOCKS.has(name) && out !== "" && !out.endsWith("\n")) out += "\n";
      const frame = FRAMES[name] ?? "";
      const start = out.length;
      walk(child);
      // A format left around nothing would come back as stray asterisks.
      if (frame && out.length > start) out = out.slice(0, start) + frame + out.slice(start) + frame;
    }
  };
  walk(root);
  return out;
}
