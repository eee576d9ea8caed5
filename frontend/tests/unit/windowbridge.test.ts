// The window's bridge script, as the program injects it, run against a
// stand-in for the web view's message channels: batches come as answers to
// the page's asks, and each batch number is applied once.
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";

const sourceRoot = resolve(process.env.ZELVANE_SOURCE_DIR ?? join(__dirname, "..", "..", "..", "src"));
const bridgeSource = readFileSync(join(sourceRoot, "window", "bridge.cpp"), "utf8");
const script = bridgeSource.slice(bridgeSource.indexOf('R"JS(') + 5, bridgeSource.indexOf(')JS"'));

interface Ask {
  applied: number;
  answer: (value: unknown) => void;
  refuse: (error: unknown) => void;
}

interface Zelvane {
  invoke(request: unknown): Promise<{ value: unknown; error?: unknown }>;
  on(name: string, handler: (payload: unknown) => void): () => void;
}

function page() {
  const events = new EventTarget();
  const asks: Ask[] = [];
  const calls: { callId: number; target: string; body: string }[] = [];
  const timers: (() => void)[] = [];
  const win: Record<string, unknown> = {
    CustomEvent,
    dispatchEvent: events.dispatchEvent.bind(events),
    addEventListener: events.addEventListener.bind(events),
    removeEventListener: events.removeEventListener.bind(events),
    setTimeout: (fn: () => void) => timers.push(fn),
    webkit: {
      messageHandlers: {
        zelvane: { postMessage: (m: { callId: number; target: string; body: string }) => calls.push(m) },
        zelvaneBatches: {
          postMessage: (m: { applied: number }) =>
            new Promise((answer, refuse) => asks.push({ applied: m.applied, answer, refuse })),
        },
      },
    },
  };
  win.top = win;
  runInNewContext(script, { window: win, console: { error: () => {} } });
  return { zelvane: win.zelvane as Zelvane, asks, calls, timers };
}

function at<T>(xs: T[], i: number): T {
  const x = xs[i];
  if (x === undefined) throw new Error(`nothing at ${i}`);
  return x;
}

const settle = () => new Promise((r) => setImmediate(r));
const batch = (events: { name: string; payload: unknown }[], replies: { callId: number; reply: unknown }[] = []) =>
  JSON.stringify({ events, replies });

describe("window bridge delivery", () => {
  it("asks at once and applies a batch handed again only once", async () => {
    const p = page();
    const heard: unknown[] = [];
    p.zelvane.on("progress", (x) => heard.push(x));
    const call = p.zelvane.invoke({ target: "dispatch", method: "Lock", args: [] });
    expect(p.asks.map((a) => a.applied)).toEqual([0]);
    const first = { seq: 1, batch: batch([{ name: "progress", payload: 1 }], [{ callId: at(p.calls, 0).callId, reply: { value: 7 } }]) };
    at(p.asks, 0).answer(first);
    await settle();
    expect(heard).toEqual([1]);
    expect(await call).toEqual({ value: 7 });
    // The program did not see the acknowledgement and hands the same number
    // again: it is skipped, and the next ask names it as applied.
    expect(p.asks.map((a) => a.applied)).toEqual([0, 1]);
    at(p.asks, 1).answer(first);
    await settle();
    expect(heard).toEqual([1]);
    at(p.asks, 2).answer({ seq: 2, batch: batch([{ name: "progress", payload: 2 }]) });
    await settle();
    expect(heard).toEqual([1, 2]);
    expect(p.asks.map((a) => a.applied)).toEqual([0, 1, 1, 2]);
  });

  it.each([
    ["an empty answer", (a: Ask) => a.answer(undefined)],
    ["a refused ask", (a: Ask) => a.refuse(new Error("gone"))],
  ])("asks again shortly after %s, naming the same batch", async (_, end) => {
    const p = page();
    at(p.asks, 0).answer({ seq: 1, batch: batch([]) });
    await settle();
    end(at(p.asks, 1));
    await settle();
    expect(p.asks).toHaveLength(2);
    expect(p.timers).toHaveLength(1);
    at(p.timers, 0)();
    expect(p.asks.map((a) => a.applied)).toEqual([0, 1, 1]);
  });

  it("skips a batch it cannot read and takes the next", async () => {
    const p = page();
    const heard: unknown[] = [];
    p.zelvane.on("done", (x) => heard.push(x));
    at(p.asks, 0).answer({ seq: 1, batch: "{not json" });
    await settle();
    expect(p.asks.map((a) => a.applied)).toEqual([0, 1]);
    at(p.asks, 1).answer({ seq: 2, batch: batch([{ name: "done", payload: true }]) });
    await settle();
    expect(heard).toEqual([true]);
  });
});
