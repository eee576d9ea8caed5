// A video's frames play in turn under a resting pointer while the list
// reads the library again.
import { flushSync, mount, tick, unmount } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const stopped: string[] = [];
vi.mock("../../src/lib/client", async (original) => {
  const real = await original<typeof import("../../src/lib/client")>();
  const call = async (operation: string, ...args: unknown[]) => {
    if (operation === "StartThumbnailPlayback") return { token: `t-${args[0]}`, url: `/thumb/${args[0]}` };
    if (operation === "StartThumbnailPreviewPlayback")
      return [0, 1, 2].map((i) => ({ token: `f${i}-${args[0]}`, url: `/frame/${args[0]}/${i}` }));
    if (operation === "StopPlayback") stopped.push(String(args[0]));
    return null;
  };
  return { ...real, client: { call } };
});

const { default: Thumb } = await import("../../src/components/Thumb.svelte");
const { forgetThumbnails } = await import("../../src/lib/thumbnails");
const { row } = await import("./cell.svelte");

let cell: ReturnType<typeof mount> | null = null;
beforeEach(async () => {
  vi.useFakeTimers();
  forgetThumbnails();
  stopped.length = 0;
  row.item = { id: "a", mediaType: "video" };
  cell = mount(Thumb, {
    target: document.body,
    props: {
      get id() {
        return row.item.id;
      },
      letter: "V",
      get preview() {
        return row.item.mediaType === "video";
      },
    },
  });
  await vi.advanceTimersByTimeAsync(200);
  flushSync();
});
afterEach(() => {
  if (cell) unmount(cell);
  cell = null;
  vi.useRealTimers();
  document.body.innerHTML = "";
});

const image = () => document.querySelector<HTMLImageElement>("[data-testid=thumb]");

async function restOnIt() {
  document.querySelector(".thumb")!.dispatchEvent(new MouseEvent("mouseenter"));
  await vi.advanceTimersByTimeAsync(400);
  flushSync();
  expect(image()?.dataset.previewFrame).toBe("0");
}

describe("a cell's preview while the list reads the library again", () => {
  it("goes on when the cell is handed the same item afresh", async () => {
    await restOnIt();
    row.item = { id: "a", mediaType: "video" };
    flushSync();
    await tick();
    await vi.advanceTimersByTimeAsync(700);
    flushSync();
    expect(image()?.dataset.previewFrame).toBe("1");
    expect(stopped).toEqual([]);
  });

  it("ends when the cell takes another item", async () => {
    await restOnIt();
    row.item = { id: "b", mediaType: "image" };
    flushSync();
    await tick();
    expect(image()?.dataset.previewFrame).toBeUndefined();
    expect(stopped.sort()).toEqual(["f0-a", "f1-a", "f2-a"]);
  });
});
