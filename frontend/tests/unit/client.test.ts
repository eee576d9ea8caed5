import { afterEach, describe, expect, it } from "vitest";
import { setBridge, type Bridge, type BridgeRequest, type WireReply } from "../../src/lib/bridge";
import { catalogue, fillTemplate, keyedErrorText, messageText } from "../../src/lib/catalogue";
import { Client, credentialErrorText, DispatchError, encodeArguments, readReply, refusals } from "../../src/lib/client";
import { t } from "../../src/lib/messages";

const entry = (types: string[], shape = "value+error") => ({ arity: types.length, types, result: "", shape });
const table = {
  Unlock: entry(["string"]),
  SearchAssets: entry(["SearchRequest"]),
  NotifyStartupInteractive: entry(["int64", "int64"], "error"),
  ListOperationTasks: entry([]),
  Lock: entry([], "error"),
};

function fakeBridge(reply: WireReply) {
  const sent: BridgeRequest[] = [];
  const b: Bridge = {
    invoke: async (r) => {
      sent.push(structuredClone(r));
      return reply;
    },
    on: () => () => {},
  };
  setBridge(b);
  return sent;
}

afterEach(() => setBridge(null));

// Calls by a name and arguments that the types do not know, as the tables do.
function callLoosely(c: Client, op: string, args: readonly unknown[]): Promise<unknown> {
  return (c.call as unknown as (op: string, ...a: unknown[]) => Promise<unknown>).call(c, op, ...args);
}

describe("argument encoding", () => {
  it.each([
    ["a string stays a JSON string", "Unlock", ["pa ss\u00e9"], ["pa ss\u00e9"]],
    ["a record goes as an object", "SearchAssets", [{ version: 1, text: "cat" }], [{ version: 1, text: "cat" }]],
    ["two whole numbers in order", "NotifyStartupInteractive", [120, 3400], [120, 3400]],
    ["no arguments is an empty list", "Lock", [], []],
  ] as const)("%s", async (_, op, args, want) => {
    const sent = fakeBridge({ value: null });
    await callLoosely(new Client(table), op, args);
    expect(sent).toEqual([{ target: "dispatch", method: op, args: want }]);
  });

  it.each([
    ["a fraction", ["int64", "int64"], [1.5, 2], "argument 1 must be a whole number"],
    ["a text for a number", ["int64", "int64"], [1, "2"], "argument 2 must be a whole number"],
    ["beyond a safe integer", ["int64"], [2 ** 60], "argument 1 must be a whole number"],
    ["a negative unsigned value", ["string", "uint64"], ["id", -1], "argument 2 must not be negative"],
    ["a rating above 255", ["string", "uint8"], ["id", 256], "argument 2 must be at most 255"],
  ] as const)("refuses %s for an integer", (_, types, args, text) => {
    expect(() => encodeArguments("Op", args as unknown as unknown[], types)).toThrow(text);
  });

  it("passes whole numbers in range and leaves other types alone", () => {
    expect(encodeArguments("Op", ["id", 255, -3, 1.5], ["string", "uint8", "int64", "object"])).toEqual(["id", 255, -3, 1.5]);
  });

  it.each([
    ["an unknown name", "Unlok", ["x"], refusals.unknown],
    ["a wrong count", "Unlock", [], refusals.count],
  ] as const)("refuses %s before anything is sent", async (_, op, args, text) => {
    const sent = fakeBridge({ value: null });
    await expect(callLoosely(new Client(table), op, args)).rejects.toThrow(text);
    expect(sent).toEqual([]);
  });

  it("without a table sends whatever it is given", async () => {
    const sent = fakeBridge({ value: null });
    await new Client(null).call("Unlock", "pw");
    expect(sent[0]?.args).toEqual(["pw"]);
  });
});

describe("result and error shapes", () => {
  it.each([
    ["a value passes", "Unlock", { value: { hasProfile: true, unlocked: true } }, { hasProfile: true, unlocked: true }],
    ["no value is null", "Lock", { value: null }, null],
    ["a missing value is null", "Lock", {} as WireReply, null],
    ["a null list reads as empty", "ListOperationTasks", { value: null }, []],
    [
      "null lists inside records read as empty",
      "SearchAssets",
      { value: { items: [{ id: "a", tags: null, tagIds: null }], total: 1 } },
      { items: [{ id: "a", tags: [], tagIds: [] }], total: 1 },
    ],
    ["a null item list reads as empty", "SearchAssets", { value: { items: null, total: 0 } }, { items: [], total: 0 }],
    [
      "task lists inside tasks",
      "ListOperationTasks",
      { value: [{ id: "t", paths: null }] },
      [{ id: "t", paths: [], exclusions: [], assetIds: [] }],
    ],
  ] as const)("%s", (_, op, reply, want) => {
    expect(readReply(op as "Lock", reply as WireReply)).toEqual(want);
  });

  it.each([
    ["a text alone", { text: "Original filename already exists" }, "Original filename already exists"],
    ["an internal text alone falls back to one plain sentence", { text: "catalogue: profile is locked" }, t.errors.fallback],
    [
      "a key the catalogue holds, with its parameter",
      { text: "other words", key: "errors.other.feature_is_not_available_in_this_build", parameters: { feature: "Casting" } },
      "Casting is not available in this version of Zelvane.",
    ],
    [
      "a key the catalogue does not hold falls back to one plain sentence, not the internal text",
      { text: "profile: internal words", key: "errors.nowhere.not_a_key", parameters: { err: "x" } },
      t.errors.fallback,
    ],
    [
      "a credential refusal's key, with the library's internal text beside it",
      { text: "profile: authentication failed", key: "errors.authentication.password_not_accepted" },
      "The password was not accepted.",
    ],
    ["neither a key nor a text", {}, t.errors.fallback],
  ] as const)("an error with %s fails with its text", (_, error, text) => {
    let caught: unknown;
    try {
      readReply("Unlock", { value: { hasProfile: false }, error });
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(DispatchError);
    expect((caught as DispatchError).message).toBe(text);
    expect((caught as DispatchError).detail).toEqual(error);
  });
});

describe("catalogue lookup", () => {
  const table = {
    "a.one": "Could not open {path}: {err}",
    "a.none": "Plain words",
    "a.empty": "",
  };
  it.each([
    ["fills every parameter", { key: "a.one", text: "t", parameters: { path: "/m", err: "gone" } }, "Could not open /m: gone"],
    ["keeps a placeholder without its parameter", { key: "a.one", text: "t", parameters: { path: "/m" } }, "Could not open /m: {err}"],
    ["ignores extra parameters", { key: "a.none", text: "t", parameters: { x: "1" } }, "Plain words"],
    ["an unknown key gives the text", { key: "b.zero", text: "fallback" }, "fallback"],
    ["no key gives the text", { text: "only text" }, "only text"],
    ["a key without text or entry gives nothing", { key: "b.zero" }, ""],
    ["an empty template is still the translation", { key: "a.empty", text: "t" }, ""],
    ["a key that only an object prototype has is unknown", { key: "toString", text: "t" }, "t"],
  ] as const)("%s", (_, m, want) => {
    expect(messageText(m, table)).toBe(want);
  });

  // The create, unlock, recovery-file and password-change flows: only a
  // keyed message reaches the user, else the one plain sentence.
  it.each([
    ["a key it holds", { key: "a.one", text: "profile: x", parameters: { path: "/m", err: "gone" } }, "Could not open /m: gone"],
    ["an internal text without a key", { text: "library: invalid file size" }, t.errors.fallback],
    ["an unknown key", { key: "b.zero", text: "profile: x" }, t.errors.fallback],
    ["nothing", null, t.errors.fallback],
  ] as const)("a credential flow's error with %s", (_, m, want) => {
    expect(keyedErrorText(m, table)).toBe(want);
  });

  it("a page-made refusal in a credential flow is the plain sentence too", () => {
    expect(credentialErrorText(new Error("Unlock: argument 1 must be a whole number"))).toBe(t.errors.fallback);
  });

  // Every key the library sends when it refuses a credential has a text a
  // user can act on, not the library's own words.
  it.each([
    "errors.authentication.password_not_accepted",
    "errors.authentication.current_password_not_accepted",
    "errors.authentication.password_requirements",
    "errors.authentication.recovery_file_not_accepted",
    "errors.authentication.recovery_file_missing",
    "errors.authentication.family_password_same",
    "errors.authentication.library_already_exists",
    "errors.recovery.library_recovery_file_cannot_be_saved_in_the_library_data_folder",
    "errors.legal.the_software_licence_agreement_must_be_accepted_before_continuing",
    "errors.manage_media.library_profile_is_locked",
  ])("the catalogue translates %s", (key) => {
    const text = catalogue[key] ?? "";
    expect(text).not.toBe("");
    expect(text).not.toMatch(/^[a-z ]+: /);
  });

  it("fills the same parameter twice and leaves other braces", () => {
    expect(fillTemplate("{a} and {a} {not a name}", { a: "x" })).toBe("x and x {not a name}");
  });
});
