import { describe, expect, it } from "vitest";
// @ts-expect-error: a plain ES module of the build, without types
import { extractMessages, formatTemplate, normaliseTable } from "../../scripts/generate.mjs";

describe("catalogue extraction from C++", () => {
  it.each([
    [
      "a sentinel with a fixed text",
      `inline const base::Error ErrX = localisation::Identify(\n  base::NewError("library: profile is locked"), "errors.a.locked");`,
      [{ key: "errors.a.locked", template: "library: profile is locked" }],
    ],
    [
      "a format with a verb that has no name is skipped",
      `return localisation::Wrapf("errors.b.open_w", "open %q: %w", err); // comment "x"`,
      [],
    ],
    ["a wrap with one verb", `Wrapf("errors.b.seek_w", "seek destination: %w", pos.error())`, [{ key: "errors.b.seek_w", template: "seek destination: {err}" }]],
    [
      "named parameters",
      `localisation::Errorf("errors.c.w", "fast conceal: " "write: %w", {"write_err"}, {"%v"}, {err})`,
      [{ key: "errors.c.w", template: "fast conceal: write: {write_err}" }],
    ],
    ["a key passed through a variable is skipped", `Errorf(key, format, {"write_err"}, {"%v"}, {err})`, []],
    ["commented-out sites are skipped", `// Wrapf("errors.d.w", "x: %w", e)\n/* Identify(NewError("y"), "errors.d.y") */`, []],
    ["an identified error with parameters is skipped", `Identify(NewError("t"), "errors.e.t", params)`, []],
  ])("%s", (_, text, want) => {
    expect(extractMessages(text)).toEqual(want);
  });

  it.each([
    ["%w", ["err"], "{err}"],
    ["100%% done: %v", ["err"], "100% done: {err}"],
    ["%s then %w", ["name"], null],
  ])("format %s", (format, names, want) => {
    expect(formatTemplate(format, names)).toBe(want);
  });
});

describe("operation table", () => {
  it("reads names, argument counts and results", () => {
    expect(
      normaliseTable({ operations: [{ name: "Unlock", arguments: ["string"], results: 2 }, { name: "Lock", arguments: [], results: 1 }] }),
    ).toEqual({
      Unlock: { arity: 1, types: ["string"], results: 2, bound: null },
      Lock: { arity: 0, types: [], results: 1, bound: null },
    });
  });
  it("refuses an entry without a name", () => {
    expect(() => normaliseTable([{ arguments: [] }])).toThrow("an entry without a name");
  });
});
