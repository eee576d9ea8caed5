import { describe, expect, it } from "vitest";
import { importBytesText, importingText, importOutcomeText, scanFound } from "../../src/lib/imports";
import { t } from "../../src/lib/messages";
import type { AssetView, ImportProgress, ImportResult, ScanReport } from "../../src/lib/types";

const items = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `a${i}` }) as AssetView);

describe("the import tray's closing line", () => {
  it.each([
    ["nothing skipped", { imported: items(1), failures: [], incomplete: 0 }, false, "Imported 1 item."],
    [
      "names that are not UTF-8",
      { imported: items(1), scan: { invalidNames: 2 }, failures: [], incomplete: 0 },
      false,
      "Imported 1 item; 2 skipped: names that are not valid UTF-8.",
    ],
    [
      "skipped beside failures, protected",
      { imported: items(3), scan: { invalidNames: 1 }, failures: [{}], incomplete: 0 },
      true,
      "Protected 3 items; 1 skipped: names that are not valid UTF-8. " +
        "1 file could not be protected; it was left untouched or stays recoverable.",
    ],
  ] as const)("%s", (_, result, pausable, want) => {
    expect(importOutcomeText(result as unknown as ImportResult, pausable)).toBe(want);
  });
});

const progress = (o: Partial<ImportProgress>): ImportProgress => ({
  phase: "protecting",
  detail: "",
  currentName: "a.jpg",
  fileIndex: 0,
  fileTotal: 0,
  filesCompleted: 0,
  bytesProcessed: 0,
  bytesTotal: 0,
  overallProcessed: 0,
  overallTotal: 0,
  ...o,
});

// While the list is empty until the end, the page counts the import on.
describe("a running import's line", () => {
  it.each([
    ["no record yet", null, ""],
    ["before the first file", progress({ phase: "checking" }), ""],
    ["at a file", progress({ fileIndex: 107, fileTotal: 120, filesCompleted: 106 }), "Importing 107 of 120…"],
    ["a record of the files done only", progress({ fileTotal: 2000, filesCompleted: 1999 }), "Importing 1,999 of 2,000…"],
    ["the closing record", progress({ fileIndex: 120, fileTotal: 120, filesCompleted: 120 }), "Importing 120 of 120…"],
  ] as const)("%s", (_, p, want) => {
    expect(importingText(p)).toBe(want);
  });

  it.each([
    ["a small file: the file count only", progress({ bytesProcessed: 0, bytesTotal: 3600 }), ""],
    ["a large file: its bytes as they go", progress({ bytesProcessed: 1_500_000, bytesTotal: 3_000_000 }), /\/ /],
  ] as const)("%s", (_, p, want) => {
    if (want === "") expect(importBytesText(p)).toBe("");
    else expect(importBytesText(p)).toMatch(want);
  });
});

describe("Check a folder's count", () => {
  const scan = (...statuses: string[]): ScanReport => ({
    root: "/m",
    stable: true,
    candidates: statuses.map((status, i) => ({ relativePath: `f${i}`, status, size: 1 })),
  });
  it.each([
    ["an empty folder", scan(), "No media files found."],
    ["one stable file", scan("supported_stable"), "1 media file found."],
    ["one file and one not media", scan("supported_stable", "unsupported"), "1 media file found."],
    ["one being written", scan("supported_stable", "supported_changing"), "2 media files found (some are still being written)."],
  ] as const)("%s", (_, s, want) => {
    expect(t.storage.found(...scanFound(s))).toBe(want);
  });
});
