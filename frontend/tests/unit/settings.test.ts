// Settings while an answer asked for as the page opened is still on its
// way: what the user has just changed stays shown when the older answer
// comes last.
import { flushSync, mount, tick, unmount } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";

type Pending = { operation: string; resolve: (v: unknown) => void };
const pending: Pending[] = [];
// Operations answered at once; every other call waits to be answered.
let answers: Record<string, unknown> = {};
vi.mock("../../src/lib/client", async (original) => {
  const real = await original<typeof import("../../src/lib/client")>();
  const call = (operation: string) => {
    if (operation in answers) return Promise.resolve(answers[operation]);
    return new Promise((resolve) => pending.push({ operation, resolve }));
  };
  return { ...real, client: { call } };
});

const { default: Settings } = await import("../../src/pages/Settings.svelte");

const thumbStatus = (state: string) => ({ capability: { state, version: "" }, job: { state: "idle", completed: 0, failed: 0 } });
const cacheStatus = { location: "/cache", approximateBytes: 0, approximateFiles: 0, usingFallback: false, usingCustom: false };

// The oldest or the newest call still waiting for this operation's answer.
function answer(operation: string, value: unknown, which: "oldest" | "newest") {
  const waiting = pending.flatMap((p, i) => (p.operation === operation ? [i] : []));
  expect(waiting.length, `a call of ${operation} waits`).toBeGreaterThan(0);
  const i = which === "oldest" ? waiting[0]! : waiting[waiting.length - 1]!;
  pending.splice(i, 1)[0]!.resolve(value);
}

async function settle() {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
}

let page: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (page) unmount(page);
  page = null;
  pending.length = 0;
  answers = {};
  document.body.innerHTML = "";
});

const capability = () => document.querySelector("[data-testid=thumbs-capability]")?.textContent?.trim() ?? "";

describe("settings answers that come back out of turn", () => {
  it.each([["the choice's answer first", "newest"] as const, ["the opening's answer first", "oldest"] as const])(
    "a chosen FFmpeg stays shown, %s",
    async (_, first) => {
      answers = { GetThumbnailStatus: thumbStatus("not_detected") };
      page = mount(Settings, { target: document.body });
      await settle();
      // The opening's thumbnail status has come, its cache status not yet.
      (document.querySelector("[data-testid=thumbs-provider]") as HTMLElement).click();
      answers.GetThumbnailStatus = thumbStatus("available");
      answer("ChooseThumbnailProvider", { capability: { state: "available" } }, "oldest");
      await settle();
      answer("GetThumbnailCacheStatus", cacheStatus, first);
      await settle();
      answer("GetThumbnailCacheStatus", cacheStatus, "oldest");
      await settle();
      expect(capability()).toMatch(/made with FFmpeg/);
    },
  );
});
