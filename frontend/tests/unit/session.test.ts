import { describe, expect, it } from "vitest";
import { Session, emptyLibrary } from "../../src/lib/session.svelte";
import { throttle } from "../../src/lib/activity";
import { Results } from "../../src/lib/results.svelte";
import { pdfPlace } from "../../src/lib/pdfplace";
import { formatClock, formatDuration, formatSize, formatSizeProgress, itemDuration, pickLocale, readableVersion, typingTarget } from "../../src/lib/format";
import type { AssetView, AuthenticationState } from "../../src/lib/types";

const unlocked: AuthenticationState = {
  phase: "unlocked",
  hasProfile: true,
  version: "0.38.1-quarn42a",
  milestone: "QUARN 42A",
  scope: "FULL",
};

const noSearch = async () => ({ items: [], total: 0 });

function filled(): Session {
  const s = new Session(noSearch);
  s.applyAuthentication(unlocked);
  const item = { id: "a1", name: "Holiday.mp4", relativePath: "trips\\Holiday.mp4" } as AssetView;
  s.results.items.set(0, item);
  s.results.total = 1;
  s.library.selected = item;
  s.library.query.text = "Holiday";
  s.library.folders = ["/media/trips"];
  s.library.tasks = [{ id: "t", kind: "import", state: "running" } as never];
  s.library.importFolder = "/media/trips";
  s.view = "settings";
  s.notice = { kind: "created", path: "/home/u/Zelvane-Recovery.zlvrecovery" };
  return s;
}

describe("the lock store", () => {
  it.each([
    ["a security-lock event", (s: Session) => s.securityLock("Inactivity"), "Inactivity"],
    ["the boss key", (s: Session) => s.securityLock("BossKey"), "BossKey"],
    ["a phase of locked", (s: Session) => s.applyAuthentication({ ...unlocked, phase: "locked", scope: undefined }), ""],
    ["a phase of opening", (s: Session) => s.applyAuthentication({ ...unlocked, phase: "opening" }), ""],
  ] as const)("%s empties every library value", (_, act, reason) => {
    const s = filled();
    let hookRan = false;
    s.onDrop(() => (hookRan = true));
    act(s);
    expect(s.unlocked).toBe(false);
    expect(JSON.stringify(s.library)).toBe(JSON.stringify(emptyLibrary()));
    expect(JSON.stringify(s.library)).not.toContain("Holiday");
    expect(s.results.items.size).toBe(0);
    expect(s.results.total).toBe(0);
    expect(s.notice).toBeNull();
    expect(s.view).toBe("library");
    expect(s.lockReason).toBe(reason);
    expect(hookRan).toBe(true);
  });

  it("a security lock shows the lock screen at once", () => {
    const s = filled();
    s.securityLock("WindowsSessionLock");
    expect(s.auth?.phase).toBe("locked");
    expect(s.auth?.hasProfile).toBe(true);
    expect(s.auth?.scope).toBeUndefined();
  });

  it("an unlock keeps the values and takes the scope", () => {
    const s = filled();
    s.applyAuthentication({ ...unlocked, scope: "FAMILY" });
    expect(s.results.total).toBe(1);
    expect(s.library.scope).toBe("FAMILY");
  });

  it("a dropped hook no longer runs", () => {
    const s = filled();
    let runs = 0;
    const stop = s.onDrop(() => runs++);
    stop();
    s.securityLock("BossKey");
    expect(runs).toBe(0);
  });
});

describe("activity throttle", () => {
  it.each([
    ["one call sends once", [0], 1],
    ["calls within 10 s send once", [0, 1000, 9999], 1],
    ["a call at 10 s sends again", [0, 5000, 10000], 2],
    ["spread calls each send", [0, 10000, 20000, 30001], 4],
  ] as const)("%s", (_, times, want) => {
    let t = 0;
    let sent = 0;
    const note = throttle(() => sent++, () => t);
    for (const at of times) {
      t = at;
      note();
    }
    expect(sent).toBe(want);
  });
});

describe("result pages", () => {
  function item(i: number): AssetView {
    return { id: `a${i}`, name: `item ${i}` } as AssetView;
  }
  function searchOf(total: number, calls: { offset: number; limit: number; text: string }[]) {
    return async (q: { offset?: number; limit?: number; text?: string }) => {
      const offset = q.offset ?? 0;
      const limit = q.limit ?? 200;
      calls.push({ offset, limit, text: q.text ?? "" });
      const items = [];
      for (let i = offset; i < Math.min(total, offset + limit); i++) items.push(item(i));
      return { items, total };
    };
  }

  it.each([
    ["the first screen needs only the first page", 1000, [0, 30], [0]],
    ["a scroll into the third page loads it alone", 1000, [450, 480], [0, 400]],
    ["a range across two pages loads both", 1000, [190, 210], [0, 200]],
    ["nothing past the total is asked for", 250, [0, 5000], [0, 200]],
  ] as const)("%s", async (_, total, [first, last], offsets) => {
    const calls: { offset: number; limit: number; text: string }[] = [];
    const r = new Results(searchOf(total, calls));
    await r.reset({ version: 1 });
    r.ensure(first, last);
    r.ensure(first, last);
    await new Promise((done) => setTimeout(done, 0));
    expect(calls.map((c) => c.offset)).toEqual(offsets);
    expect(calls.every((c) => c.limit === 200)).toBe(true);
    expect(r.total).toBe(total);
    expect(r.get(first)?.id).toBe(`a${first}`);
  });

  it("drops the reply of a search the user has replaced", async () => {
    let release: (() => void) | undefined;
    const slow = async (q: { text?: string; offset?: number }) => {
      if (q.text === "old") await new Promise<void>((done) => (release = done));
      return { items: [item(q.text === "old" ? 1 : 2)], total: 1 };
    };
    const r = new Results(slow);
    const first = r.reset({ version: 1, text: "old" });
    await r.reset({ version: 1, text: "new" });
    release?.();
    await first;
    expect(r.get(0)?.id).toBe("a2");
  });

  it("a failed page leaves its error for the list to show", async () => {
    const r = new Results(async () => {
      throw new Error("library: profile is locked");
    });
    await r.reset({ version: 1 });
    expect(r.error).toBe("library: profile is locked");
    expect(r.loaded).toBe(true);
  });
});

describe("formatting", () => {
  it.each([
    ["a plain language", ["en-GB"], "en-GB"],
    ["the C locale is no language", ["C"], undefined],
    ["the first usable one wins", ["C", "de-DE", "fr"], "de-DE"],
    ["nothing at all", [], undefined],
  ] as const)("%s", (_, candidates, want) => {
    expect(pickLocale(candidates)).toBe(want);
  });

  it.each([
    [0, "0 bytes"],
    [1, "1 byte"],
    [1023, "1,023 bytes"],
    [2048, "2 kB"],
    [5.5 * 1024 * 1024, "5.5 MB"],
  ] as const)("a size of %d bytes reads %s", (bytes, want) => {
    expect(formatSize(bytes).replace(/\u00a0/g, " ")).toBe(want);
  });

  it.each([
    ["the start is in the unit of the whole", 0, 222 * 1024, "0 kB / 222 kB"],
    ["halfway", 111 * 1024, 222 * 1024, "111 kB / 222 kB"],
    ["a whole below a kilobyte", 10, 500, "10 bytes / 500 bytes"],
    ["more done than the whole is the whole", 3 * 1024 * 1024, 2 * 1024 * 1024, "2 MB / 2 MB"],
    ["a fraction of a megabyte", 512 * 1024, 1.5 * 1024 * 1024, "0.5 MB / 1.5 MB"],
  ] as const)("progress through a size: %s", (_, done, total, want) => {
    expect(formatSizeProgress(done, total).replace(/\u00a0/g, " ")).toBe(want);
  });

  it.each([
    ["a version number", "3.0.18 Vetinari", "3.0.18 Vetinari"],
    ["a build of FFmpeg from git", "N-112345-gabcdef", "N-112345-gabcdef"],
    ["the placeholder of an unread version", "Detected (version unavailable)", ""],
    ["nothing", "", ""],
    ["no value at all", undefined, ""],
  ] as const)("a tool's version: %s", (_, v, want) => {
    expect(readableVersion(v)).toBe(want);
  });

  it.each([
    [0, ""],
    [61_000, "1:01"],
    [3_723_000, "1:02:03"],
  ] as const)("a duration of %d ms reads %s", (ms, want) => {
    expect(formatDuration(ms)).toBe(want);
  });

  it.each([
    [0, "0:00"],
    [0.9, "0:00"],
    [12.4, "0:12"],
    [600, "10:00"],
    [3723, "1:02:03"],
    [Number.POSITIVE_INFINITY, "0:00"],
    [Number.NaN, "0:00"],
  ] as const)("the player's clock at %d s reads %s", (s, want) => {
    expect(formatClock(s)).toBe(want);
  });

  // A still picture lasts no time even when a probe read its one frame.
  it.each([
    [{ mediaType: "image", durationMs: 40 }, ""],
    [{ mimeType: "image/jpeg", durationMs: 40 }, ""],
    [{ mediaType: "book", durationMs: 1000 }, ""],
    [{ mediaType: "video", durationMs: 61_000 }, "1:01"],
    [{ mimeType: "audio/mpeg", durationMs: 1000 }, "0:01"],
  ] as const)("an item %j shows the duration %j", (item, want) => {
    expect(itemDuration(item)).toBe(want);
  });
});

describe("the list after a change in the library", () => {
  const item = (id: string) => ({ id, name: `${id}.mp4` }) as AssetView;

  it("keeps the rows on screen until the new page replaces them", async () => {
    let answer: (r: { items: AssetView[]; total: number }) => void = () => {};
    let calls = 0;
    const s = new Session(() => {
      calls++;
      return calls === 1 ? Promise.resolve({ items: [item("a")], total: 1 }) : new Promise((r) => (answer = r));
    });
    s.applyAuthentication(unlocked);
    await s.results.reset(s.library.query);
    const again = s.refreshList();
    expect(s.results.get(0)?.id).toBe("a");
    answer({ items: [item("a"), item("b")], total: 2 });
    await again;
    expect([s.results.get(0)?.id, s.results.get(1)?.id, s.results.total]).toEqual(["a", "b", 2]);
  });

  it.each([
    ["still listed: shown as it now is", [{ id: "a", name: "renamed.mp4" }], "renamed.mp4"],
    ["gone from the list: the pane closes", [{ id: "b", name: "b.mp4" }], null],
  ] as const)("the open item %s", async (_, items, want) => {
    const s = new Session(async () => ({ items: items as unknown as AssetView[], total: items.length }));
    s.applyAuthentication(unlocked);
    s.library.selected = item("a");
    await s.refreshList();
    expect(s.library.selected?.name ?? null).toBe(want);
  });

  it("a new search that starts meanwhile leaves the open item open", async () => {
    const answers: ((r: { items: AssetView[]; total: number }) => void)[] = [];
    const s = new Session(() => new Promise((r) => answers.push(r)));
    s.applyAuthentication(unlocked);
    const open = item("a");
    s.library.selected = open;
    const refreshed = s.refreshList();
    const searched = s.results.reset(s.library.query);
    // The refresh's answer comes while the new search's list is still empty.
    answers[0]!({ items: [item("a")], total: 1 });
    await refreshed;
    expect(s.library.selected).toStrictEqual(open);
    answers[1]!({ items: [item("a")], total: 1 });
    await searched;
    expect(s.results.find("a")).toBeDefined();
  });
});

describe("where a PDF was left", () => {
  it.each([
    ["never read", null, { page: 1, fit: "width", zoom: 1 }],
    ["a page of its own location", { location: "page:7", page: 7, fit: "width", zoom: 1.3 }, { page: 7, fit: "width", zoom: 1 }],
    ["a chosen zoom", { location: "page:2", fit: "custom", zoom: 2.5 }, { page: 2, fit: "custom", zoom: 2.5 }],
    ["a zoom beyond the range", { location: "page:2", fit: "custom", zoom: 80 }, { page: 2, fit: "custom", zoom: 8 }],
    ["another reader's location, with a page", { location: "chapter:3", page: 4 }, { page: 4, fit: "width", zoom: 1 }],
    ["a custom fit without a zoom", { location: "page:0", fit: "custom" }, { page: 1, fit: "width", zoom: 1 }],
  ] as const)("%s", (_, state, want) => {
    expect(pdfPlace(state)).toEqual(want);
  });
});

// The player's keys leave alone only the places where a key types.
describe("where a key types", () => {
  const make = (html: string) => {
    document.body.innerHTML = html;
    return document.body.querySelector("[data-k]");
  };
  it.each([
    ["a search field", `<input type="search" data-k>`, true],
    ["a text field", `<input data-k>`, true],
    ["a text area", `<textarea data-k></textarea>`, true],
    ["inside editable text", `<div contenteditable="true"><span data-k>x</span></div>`, true],
    ["a check box", `<input type="checkbox" data-k>`, false],
    ["a button", `<button data-k>Play</button>`, false],
    ["the item list", `<div role="listbox" tabindex="0" data-k></div>`, false],
  ] as const)("%s: %s", (_, html, want) => {
    expect(typingTarget(make(html))).toBe(want);
  });
  it("nothing focused is no text field", () => {
    expect(typingTarget(null)).toBe(false);
  });
});
