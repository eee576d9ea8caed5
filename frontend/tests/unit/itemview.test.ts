// The list asks for the pages around the view before their rows scroll in,
// so a scrolled row shows its item rather than a placeholder made anew.
import { flushSync, mount, unmount } from "svelte";
import { afterEach, describe, expect, it } from "vitest";
import ItemView from "../../src/components/ItemView.svelte";
import { Results } from "../../src/lib/results.svelte";
import type { AssetView } from "../../src/lib/types";

const settle = () => new Promise((done) => setTimeout(done, 0));

describe("the list's pages while it scrolls", () => {
  let view: ReturnType<typeof mount> | null = null;
  afterEach(() => {
    if (view) unmount(view);
    view = null;
    document.body.innerHTML = "";
  });

  it.each([
    // Row 150 of 1000 at the top: its own page, and the next before row 200 shows.
    ["down towards the second page", 150 * 40, [0, 200]],
    // Row 450 at the top: the third page, and the second above it half a page back.
    ["into the third page", 450 * 40, [0, 200, 400]],
    // The last rows: nothing past the total.
    ["to the end", 990 * 40, [0, 800]],
  ] as const)("scrolled %s", async (_, top, offsets) => {
    const calls: number[] = [];
    const results = new Results(async (q) => {
      const offset = q.offset ?? 0;
      calls.push(offset);
      const items: AssetView[] = [];
      for (let i = offset; i < Math.min(1000, offset + 200); i++) items.push({ id: `a${i}`, name: `item ${i}`, mediaType: "picture" } as AssetView);
      return { items, total: 1000 };
    });
    await results.reset({ version: 1 });
    view = mount(ItemView, { target: document.body, props: { results, layout: "list", selectedId: "", onopen: () => {} } });
    flushSync();
    const list = document.querySelector<HTMLDivElement>("[data-testid=items]")!;
    list.scrollTop = top;
    list.dispatchEvent(new Event("scroll"));
    flushSync();
    await settle();
    flushSync();
    expect([...new Set(calls)].sort((a, b) => a - b)).toEqual(offsets);
    const names = [...document.querySelectorAll("[data-testid=item-name]")].map((e) => e.textContent);
    expect(names).toContain(`item ${Math.floor(top / 40)}`);
  });
});
