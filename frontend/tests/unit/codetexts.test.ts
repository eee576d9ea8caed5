// Every error key and state code the program can send reaches the page as a
// sentence. The lists are written at build time from the C++ definitions,
// so a key or code added there fails here until it has its sentence.
import { describe, expect, it } from "vitest";
import { errorMessageText } from "../../src/lib/catalogue";
import { codeText, plainErrorText } from "../../src/lib/codetexts";
import { t } from "../../src/lib/messages";
import { errorKeys, stateCodes } from "../../src/generated/codes";

// A sentence: a capital first, a full stop (or ? !) last, no "area: detail"
// line of the program's own, no code word and no placeholder left open.
function sentence(text: string): boolean {
  return (
    /^[A-Z“"]/u.test(text) &&
    /[.!?]$/.test(text) &&
    !/^[\p{L}\p{N} ._-]{1,40}: [a-z]/u.test(text) &&
    !/\b[a-z]+_[a-z_]+\b|\b[a-z]+[A-Z]\w*\b/.test(text) &&
    !/\{[a-z_]+\}/.test(text)
  );
}

// Placeholders filled as the program fills them, with an internal detail.
const parameters = { err: "open /x: no such file", write_err: "short write", primary_err: "eof", feature: "Casting" };

describe("the program's words on the page", () => {
  it("the build listed the keys and codes", () => {
    expect(errorKeys.length).toBeGreaterThan(0);
    expect(Object.keys(stateCodes).sort()).toEqual(["availability", "lifecycle", "thumbnail"]);
  });

  it.each(errorKeys.map((k) => [k]))("error key %s has a sentence", (key) => {
    const text = errorMessageText({ key, text: "internal", parameters });
    expect(sentence(text), text).toBe(true);
    expect(text).not.toContain(parameters.err);
  });

  const codes = Object.entries(stateCodes).flatMap(([group, list]) => list.map((code) => [group, code] as const));
  it.each(codes)("%s code %s has a sentence of its own", (group, code) => {
    const text = codeText(group, code);
    expect(sentence(text), text).toBe(true);
    expect(text).not.toBe(t.errors.fallback);
    expect(text).not.toContain(code);
  });

  it("a state the page has no words for is never shown as its code", () => {
    expect(t.thumbnail.state("being_rebuilt")).not.toContain("being_rebuilt");
    expect(t.player.conversion("new_stage", "1 kB")).toBe("Converting for the window (1 kB so far)");
  });

  it("an unknown code or key gives the one plain sentence", () => {
    expect(codeText("availability", "drive_on_the_moon")).toBe(t.errors.fallback);
    expect(codeText("no-such-group", "x")).toBe(t.errors.fallback);
    expect(errorMessageText({ key: "errors.nowhere.not_a_key", text: "library: x" })).toBe(t.errors.fallback);
    expect(sentence(t.errors.fallback)).toBe(true);
  });

  // Errors without a key: the program's plain sentences pass as they are;
  // its internal lines and the system's never reach the page.
  it.each([
    ["library: no stable supported media found", /^No media to import was found here/],
    ["stat /home/p/Gone: no such file or directory", /^This folder or file does not exist\./],
    ["open /media/x: permission denied", /^Zelvane may not open this folder or file\./],
    ["library: a tag with that name already exists", "A tag with that name already exists."],
    ["library: open /x: input/output error", t.errors.fallback],
    ["remote client: server identity could not be verified", "Server identity could not be verified."],
    ["server mode: authentication failed", "The password was not accepted."],
    ["background service: elevation was cancelled or failed: exit status 126", "Elevation was cancelled or failed."],
    ["library: invalid mode", t.errors.fallback],
    ["catalogue: invalid file size", t.errors.fallback],
    ["unexpected end_of_stream", t.errors.fallback],
    ["", t.errors.fallback],
    ["Original filename already exists", "Original filename already exists"],
  ] as const)("a keyless %j", (text, want) => {
    const got = plainErrorText(text);
    if (typeof want === "string") expect(got).toBe(want);
    else expect(got).toMatch(want);
  });
});
