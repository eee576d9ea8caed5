// The details pane while the list reads the open item again (an import's
// late record, a thumbnail that finished, a storage check): what the user is
// typing stays in its field, with the focus, until another item is chosen
// or the text is saved.
import { flushSync, mount, tick, unmount } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const calls: { operation: string; args: unknown[] }[] = [];
vi.mock("../../src/lib/client", async (original) => {
  const real = await original<typeof import("../../src/lib/client")>();
  const call = async (operation: string, ...args: unknown[]) => {
    calls.push({ operation, args });
    if (operation === "ListPlaylists") return [];
    if (operation === "GetThumbnailAssetStatus") return { state: "ready", regeneratable: true };
    return null;
  };
  return { ...real, client: { call } };
});

const { default: Details } = await import("../../src/components/Details.svelte");
const { session } = await import("../../src/lib/session.svelte");
import type { AssetView } from "../../src/lib/types";

function asset(id: string, over: Partial<AssetView> = {}): AssetView {
  return {
    id,
    name: `${id}.png`,
    relativePath: `${id}.png`,
    mimeType: "image/png",
    mediaType: "image",
    container: "",
    videoCodec: "",
    audioCodec: "",
    durationMs: 0,
    width: 320,
    height: 240,
    plaintextSize: 100,
    tags: ["harbour"],
    tagIds: ["t1"],
    state: "ready",
    storageRootId: "r",
    protectionMode: "standard",
    protected: true,
    available: true,
    createdUnixMs: 1,
    rating: 0,
    lastPlayedUnixMs: 0,
    resumePositionMs: 0,
    completed: false,
    familyVisible: false,
    ...over,
  };
}

// Types into the field as the user does: the text changes and the field
// says so.
function type(field: HTMLInputElement, text: string) {
  field.value += text;
  field.dispatchEvent(new Event("input", { bubbles: true }));
  flushSync();
}

const field = () => document.querySelector<HTMLInputElement>("[data-testid=item-tags]")!;

let pane: ReturnType<typeof mount> | null = null;

beforeEach(async () => {
  calls.length = 0;
  session.library.selected = asset("a");
  pane = mount(Details, {
    target: document.body,
    props: {
      get item() {
        return session.library.selected!;
      },
      onclose: () => {},
      onchanged: () => {},
      onremoved: () => {},
      onplay: () => {},
      onread: () => {},
    },
  });
  flushSync();
  await tick();
});

afterEach(() => {
  if (pane) unmount(pane);
  pane = null;
  document.body.innerHTML = "";
});

describe("the details pane while its item is read again", () => {
  it.each<[string, Partial<AssetView>]>([
    ["the same values", {}],
    ["a new rating", { rating: 3 }],
    ["a finished thumbnail's new size", { plaintextSize: 200 }],
    ["new stored tags", { tags: ["harbour", "boats"] }],
  ])("a draft survives a refresh with %s", async (_, changed) => {
    const input = field();
    input.focus();
    type(input, ", sea");
    expect(document.activeElement).toBe(input);

    session.library.selected = asset("a", changed);
    flushSync();
    await tick();

    // The same element, still focused, with the text the user typed, and
    // the next keys still reach it.
    expect(field()).toBe(input);
    expect(document.activeElement).toBe(input);
    expect(input.value).toBe("harbour, sea");
    type(input, ", light");
    expect(input.value).toBe("harbour, sea, light");
  });

  it("a field not typed in follows the stored tags", async () => {
    session.library.selected = asset("a", { tags: ["harbour", "boats"] });
    flushSync();
    expect(field().value).toBe("harbour, boats");
  });

  it("another item resets the draft", async () => {
    type(field(), ", sea");
    session.library.selected = asset("b", { tags: ["dunes"] });
    flushSync();
    expect(field().value).toBe("dunes");
  });

  it.each([
    ["new tags", ", sea,,sea", ["harbour", "sea"], "harbour, sea"],
    ["the same tags again", ",,harbour", ["harbour"], "harbour"],
  ] as const)("a saved draft of %s gives way to the tags as stored", async (_, typed, stored, shown) => {
    type(field(), typed);
    document.querySelector<HTMLButtonElement>("[data-testid=save-tags]")!.click();
    await vi.waitFor(() => expect(document.querySelector("[data-testid=item-action-done]")?.textContent).toBeTruthy());
    expect(calls.find((c) => c.operation === "UpdateTags")?.args).toEqual(["a", `harbour${typed}`]);
    session.library.selected = asset("a", { tags: [...stored] });
    flushSync();
    await tick();
    expect(field().value).toBe(shown);
    // The outcome of the save stays while the same item is shown.
    expect(document.querySelector("[data-testid=item-action-done]")?.textContent).toBeTruthy();
  });
});
