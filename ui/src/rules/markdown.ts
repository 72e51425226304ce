// The Markdown the service stores for an edited summary.
import type { SummaryTexts } from "./summary";

const filled = (text: string): boolean => text.trim() !== "";

export function summaryMarkdown(summary: SummaryTexts): string {
  const lines: string[] = [];
  const overview = summary.overview.trim();
  if (overview !== "") lines.push(overview);
  for (const section of summary.sections) {
    const topic = section.topic.trim();
    const points = section.points.filter(filled);
    if (topic === "" && points.length === 0) continue;
    if (topic !== "") lines.push(`\n## ${topic}\n`);
    for (const point of points) lines.push(`- ${point.trim()}`);
  }
  const results = summary.results.filter((row) => filled(row.task));
  if (results.length > 0) lines.push("\n## Ergebnisse\n");
  for (const row of results) {
    let line = `- ${row.task.trim()}`;
    if (filled(row.owner)) line += ` – Verantwortlich: ${row.owner.trim()}`;
    if (filled(row.due)) line += ` – Frist: ${row.due.trim()}`;
    lines.push(line);
  }
  return `${lines.join("\n").trim()}\n`;
}
