import assert from "node:assert/strict";
import { test } from "node:test";
import {
  type DownloadEvent,
  type UpdateStatus,
  applyDownloadEvent,
  downloadProgressText,
  updateBusy,
  updateStatusText,
} from "../src/rules/update";

test("the settings row reads each status", () => {
  const cases: [UpdateStatus, string, boolean][] = [
    [{ kind: "idle" }, "Kalmora prüft beim Start automatisch nach Updates.", false],
    [{ kind: "checking" }, "Wird geprüft …", true],
    [
      { kind: "available", version: "0.1.120", notes: null },
      "Update auf 0.1.120 verfügbar.",
      false,
    ],
    [{ kind: "downloading", downloaded: 10, total: null }, "Wird geladen …", true],
    [{ kind: "installing" }, "Wird installiert …", true],
    [{ kind: "uptodate" }, "Sie verwenden die aktuelle Version.", false],
    [
      { kind: "error", message: "Zeitüberschreitung" },
      "Update-Prüfung fehlgeschlagen: Zeitüberschreitung",
      false,
    ],
  ];
  for (const [status, text, busy] of cases) {
    assert.equal(updateStatusText(status), text, status.kind);
    assert.equal(updateBusy(status), busy, status.kind);
  }
});

test("download events count the bytes and end in installing", () => {
  const events: DownloadEvent[] = [
    { event: "Started", data: { contentLength: 3 * 1048576 } },
    { event: "Progress", data: { chunkLength: 1048576 } },
    { event: "Progress", data: { chunkLength: 524288 } },
  ];
  let status: UpdateStatus = { kind: "downloading", downloaded: 0, total: null };
  const seen: UpdateStatus[] = [];
  for (const event of events) {
    status = applyDownloadEvent(status, event);
    seen.push(status);
  }
  assert.deepEqual(seen, [
    { kind: "downloading", downloaded: 0, total: 3145728 },
    { kind: "downloading", downloaded: 1048576, total: 3145728 },
    { kind: "downloading", downloaded: 1572864, total: 3145728 },
  ]);
  assert.deepEqual(applyDownloadEvent(status, { event: "Finished" }), { kind: "installing" });
});

test("a download without an announced length has no total", () => {
  let status = applyDownloadEvent(
    { kind: "downloading", downloaded: 0, total: null },
    {
      event: "Started",
      data: { contentLength: null },
    },
  );
  status = applyDownloadEvent(status, { event: "Progress", data: { chunkLength: 2048 } });
  assert.deepEqual(status, { kind: "downloading", downloaded: 2048, total: null });
});

test("the bar's progress shows the total once it is known", () => {
  assert.equal(downloadProgressText(0, null), "Lädt 0 B");
  assert.equal(downloadProgressText(2048, null), "Lädt 2 KB");
  assert.equal(downloadProgressText(1572864, 3145728), "Lädt 1.5 MB / 3.0 MB");
});
