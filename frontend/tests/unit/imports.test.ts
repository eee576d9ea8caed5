import { describe, expect, it } from "vitest";
import { importOutcomeText } from "../../src/lib/imports";
import type { AssetView, ImportResult } from "../../src/lib/types";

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
