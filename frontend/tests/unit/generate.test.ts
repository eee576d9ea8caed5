import { describe, expect, it } from "vitest";
// @ts-expect-error: a plain ES module of the build, without types
import { checkSource, extractMessages, formatTemplate, functionStrings, normaliseTable, parseMessageTable, tsType } from "../../scripts/generate.mjs";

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

describe("the message table", () => {
  const table = parseMessageTable(
    [
      "// comment",
      'ZV_MESSAGE("errors.a.locked", "library: profile is locked")',
      'ZV_MESSAGE("errors.b.seek_w", "seek: {err}")',
      'ZV_MESSAGE("target.label.en.plain", "English \\"quoted\\"")',
    ].join("\n"),
  );

  it("reads keys and texts", () => {
    expect([...table.entries()]).toEqual([
      ["errors.a.locked", "library: profile is locked"],
      ["errors.b.seek_w", "seek: {err}"],
      ["target.label.en.plain", 'English "quoted"'],
    ]);
  });

  it.each([
    ['ZV_MESSAGE("errors.a.x", "one")\nZV_MESSAGE("errors.a.x", "two")', /listed twice/],
    ['ZV_MESSAGE("errors.a.x")', /not a ZV_MESSAGE line/],
  ])("refuses %s", (text, want) => {
    expect(() => parseMessageTable(text)).toThrow(want);
  });

  it.each([
    ["a site with the table's text", `Identify(NewError("library: profile is locked"), "errors.a.locked")`, 0],
    ["a site whose text differs", `Identify(NewError("library: locked"), "errors.a.locked")`, 1],
    ["a key missing from the table", `p.DetailMessage = Presentation("errors.z.unknown_key");`, 1],
    ["the start of keys built at run time", `m.Key = "target.label." + code;`, 0],
    ["a start that no key has", `m.Key = "target.other.label." + code;`, 1],
    ["a dotted name that is not a key", `const char* f = "zelvane.library.catalogue-key.v1";`, 0],
  ])("%s", (_, text, faults) => {
    expect(checkSource(table, "x.cpp", text)).toHaveLength(faults);
  });
});

describe("operation table", () => {
  it("reads names, parameter types and results", () => {
    expect(
      normaliseTable([
        { name: "Unlock", params: ["string"], result: "State", taskId: false, shape: "value+error", gate: "startup" },
        { name: "Lock", params: [], result: "null", shape: "error" },
      ]),
    ).toEqual({
      Unlock: { arity: 1, types: ["string"], result: "State", shape: "value+error" },
      Lock: { arity: 0, types: [], result: "null", shape: "error" },
    });
  });
  it.each([
    ["an entry without a name", [{ params: [] }], "an entry without a name"],
    ["parameters that are not type names", [{ name: "X", params: [1] }], "X has no list of parameter types"],
    ["no list at all", { what: 1 }, "no list of entries"],
  ])("refuses %s", (_, json, text) => {
    expect(() => normaliseTable(json)).toThrow(text);
  });
  it.each([
    ["string", "string"],
    ["uint8", "number"],
    ["string[]", "string[]"],
    ["object", "Record<string, unknown>"],
    ["SearchRequest", "object"],
    ["ProtectedMediaImportRequest[]", "object[]"],
  ])("sends %s as %s", (param, want) => {
    expect(tsType(param)).toBe(want);
  });
});

// The codes a C++ function chooses are the literals of its definition, not
// of a declaration or a call before it.
describe("state codes from C++", () => {
  it("reads the literals of the definition only", () => {
    const text = `std::string codeOf(const Error& e);\nauto x = codeOf(f("not this"));\n` +
      `std::string codeOf(const Error& e) {\n  if (a) { return "first"; } // "comment"\n  return "second";\n}\nconst char* y = "after";`;
    expect(functionStrings(text, "codeOf")).toEqual(["first", "second"]);
    expect(() => functionStrings(text, "missing")).toThrow(/no definition of missing/);
  });
});
