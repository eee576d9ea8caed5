// The window's player starting an item: a start the engine loses (its
// element falls back to paused at the start) is asked again once the media
// can play, and a pause after the media has played is left alone.
import { flushSync, mount, tick, unmount } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../src/lib/client", async (original) => {
  const real = await original<typeof import("../../src/lib/client")>();
  const call = async (operation: string, ...rest: unknown[]) => {
    if (operation === "StartPreferredPlayback")
      return { token: "tok", url: "http://127.0.0.1:1/m", mimeType: "audio/mp4", route: "embedded", external: false, seekable: true };
    if (operation === "BeginPlaybackHistory")
      return { lastPlayedUnixMs: 0, resumePositionMs: resumeMs, durationMs: 60000, completed: false, revision: 1, sessionId: "s" };
    if (operation === "CheckpointPlayback") {
      const [id, update] = rest as [string, { revision: number; positionMs: number }];
      return new Promise((answer) => checkpoints.push({ id, update, answer }));
    }
    if (operation === "ListMediaMarkers" || operation === "ListMediaSkipRanges" || operation === "ListSavedPlaybackSessions") return [];
    return null;
  };
  return { ...real, client: { call } };
});

// Where the item was left, as the library tells it; set by each case.
let resumeMs = 0;
// The checkpoints sent, each answered when the case says.
let checkpoints: { id: string; update: { revision: number; positionMs: number }; answer: (v: unknown) => void }[] = [];

const { default: Player } = await import("../../src/components/Player.svelte");
import type { AssetView } from "../../src/lib/types";

const item = { id: "a", name: "Seagulls.m4a", mediaType: "audio", tags: [], rating: 0 } as unknown as AssetView;

// What the engine says about the element, set by each case; the element's
// play() is counted and, like the engine, leaves it playing.
interface Engine {
  paused: boolean;
  readyState: number;
  currentTime: number;
  ended: boolean;
  seeking: boolean;
  duration: number;
  refuse: string;
}
let engine: Engine;
let plays = 0;
let loads = 0;

let player: ReturnType<typeof mount> | null = null;

async function media(): Promise<HTMLMediaElement> {
  await vi.waitFor(() => expect(document.querySelector("[data-testid=player-media]")).not.toBeNull());
  const m = document.querySelector<HTMLMediaElement>("[data-testid=player-media]")!;
  for (const key of ["paused", "readyState", "ended", "seeking", "duration"] as const) {
    Object.defineProperty(m, key, { configurable: true, get: () => engine[key], set: (v) => ((engine as never as Record<string, unknown>)[key] = v) });
  }
  // A new time is a seek, under way until the case says it is done.
  Object.defineProperty(m, "currentTime", {
    configurable: true,
    get: () => engine.currentTime,
    set: (v: number) => {
      engine.currentTime = v;
      engine.seeking = true;
    },
  });
  m.load = () => {
    loads++;
    engine.readyState = 0;
  };
  m.play = () => {
    plays++;
    if (engine.refuse) return Promise.reject(new DOMException("no", engine.refuse));
    engine.paused = false;
    return Promise.resolve();
  };
  m.pause = () => {
    engine.paused = true;
  };
  return m;
}

// Opens the player again with these props, for a case that needs the
// library's or the page's answers set before it opens.
function reopen(props: { item: AssetView; onclose: () => void }) {
  if (player) unmount(player);
  player = mount(Player, { target: document.body, props });
}

// An element playing from its metadata on, then paused at `at`.
function pausedAt(m: HTMLMediaElement, at: number) {
  engine.readyState = 4;
  fire(m, "loadedmetadata");
  engine.currentTime = at;
  engine.paused = true;
  fire(m, "pause");
}

function fire(m: HTMLMediaElement, name: string) {
  // The user's own events bubble; the media's events do not.
  m.dispatchEvent(new Event(name, { bubbles: name === "pointerdown" }));
  flushSync();
}

beforeEach(() => {
  engine = { paused: true, readyState: 0, currentTime: 0, ended: false, seeking: false, duration: 60, refuse: "" };
  plays = 0;
  loads = 0;
  resumeMs = 0;
  checkpoints = [];
  player = mount(Player, { target: document.body, props: { item, onclose: () => {} } });
});

afterEach(() => {
  if (player) unmount(player);
  player = null;
  document.body.innerHTML = "";
});

describe("the player's start", () => {
  it("a start the engine loses before the first frame is asked again", async () => {
    const m = await media();
    // The engine's autoplay began, then its pipeline fell back to paused.
    engine.readyState = 4;
    engine.paused = false;
    fire(m, "play");
    engine.paused = true;
    fire(m, "pause");
    expect(plays).toBe(1);
    expect(engine.paused).toBe(false);
  });

  it("shows no controls and takes no Space until it knows its metadata, then is started", async () => {
    const m = await media();
    // A play asked for before the engine has read the answer's headers
    // makes it preload the whole media into a file on disk.
    expect(m.hasAttribute("autoplay")).toBe(false);
    expect(m.getAttribute("preload")).toBe("metadata");
    expect(m.controls).toBe(false);
    m.dispatchEvent(new KeyboardEvent("keydown", { key: " ", bubbles: true }));
    flushSync();
    expect(plays).toBe(0);
    engine.readyState = 1;
    fire(m, "loadedmetadata");
    expect(m.controls).toBe(true);
    expect(plays).toBe(1);
  });

  it("media not ready yet is started at its canplay", async () => {
    const m = await media();
    engine.readyState = 1;
    fire(m, "pause");
    expect(plays).toBe(0);
    engine.readyState = 3;
    fire(m, "canplay");
    expect(plays).toBe(1);
  });

  it.each([
    ["once it has played", (m: HTMLMediaElement) => ((engine.currentTime = 0.4), fire(m, "timeupdate"))],
    ["once the user has used its controls", (m: HTMLMediaElement) => fire(m, "pointerdown")],
  ])("a pause %s is left alone", async (_, before) => {
    const m = await media();
    engine.readyState = 4;
    engine.paused = false;
    // Playing, with its controls shown.
    fire(m, "loadedmetadata");
    before(m);
    engine.paused = true;
    fire(m, "pause");
    fire(m, "canplay");
    expect(plays).toBe(0);
    expect(engine.paused).toBe(true);
  });

  it("a start the engine refuses is not pressed on it", async () => {
    const m = await media();
    engine.readyState = 4;
    engine.refuse = "NotAllowedError";
    fire(m, "canplay");
    await tick();
    fire(m, "pause");
    fire(m, "canplay");
    expect(plays).toBe(1);
    expect(engine.paused).toBe(true);
  });

  it("an engine that keeps losing the start is asked a bounded number of times", async () => {
    const m = await media();
    engine.readyState = 4;
    for (let i = 0; i < 20; i++) {
      engine.paused = true;
      fire(m, "pause");
    }
    expect(plays).toBe(5);
  });

  // A play asked for while the element still seeks can leave the web
  // engine's page thread waiting on its pipeline for good.
  it("an item left in the middle starts once the seek to where it was left is done", async () => {
    resumeMs = 20000;
    // The player asks where the item was left as it opens.
    reopen({ item, onclose: () => {} });
    const m = await media();
    engine.readyState = 1;
    fire(m, "loadedmetadata");
    expect(engine.currentTime).toBe(20);
    engine.readyState = 3;
    fire(m, "canplay");
    expect(plays).toBe(0);
    engine.seeking = false;
    fire(m, "seeked");
    expect(plays).toBe(1);
  });

  it("a seek back after the end loads the element once and plays from the sought place once it is there", async () => {
    const m = await media();
    engine.readyState = 4;
    fire(m, "loadedmetadata");
    engine.currentTime = 59.9;
    fire(m, "timeupdate");
    engine.paused = true;
    engine.ended = true;
    fire(m, "ended");
    m.currentTime = 30;
    engine.ended = false;
    fire(m, "seeking");
    expect(loads).toBe(1);
    // Loaded as looping media, the engine buffers no copy of it on disk.
    expect(m.loop).toBe(true);
    engine.currentTime = 0;
    engine.seeking = false;
    engine.readyState = 1;
    fire(m, "loadedmetadata");
    expect(engine.currentTime).toBe(30);
    // The seek to where it goes on from, paused as the element stands,
    // is no seek made as the end came.
    fire(m, "seeking");
    expect(loads).toBe(1);
    const before = plays;
    engine.seeking = false;
    fire(m, "seeked");
    expect(plays).toBe(before + 1);
    // The engine decides on that buffering again at the play: the element
    // loops until it plays, and then ends as it should.
    expect(m.loop).toBe(true);
    fire(m, "play");
    expect(m.loop).toBe(true);
    fire(m, "playing");
    expect(m.loop).toBe(false);
  });

  it("sends each checkpoint once the one before has its answer, with the revision it gave", async () => {
    const m = await media();
    pausedAt(m, 0.5);
    m.currentTime = 20;
    engine.seeking = false;
    fire(m, "seeked");
    await vi.waitFor(() => expect(checkpoints.length).toBe(1));
    await tick();
    // The seek's checkpoint waits for the pause's answer.
    expect(checkpoints.length).toBe(1);
    expect(checkpoints[0]!.update).toMatchObject({ revision: 1, positionMs: 500 });
    checkpoints[0]!.answer({ lastPlayedUnixMs: 1, resumePositionMs: 0, durationMs: 60000, completed: false, revision: 2 });
    await vi.waitFor(() => expect(checkpoints.length).toBe(2));
    expect(checkpoints[1]!.update).toMatchObject({ revision: 2, positionMs: 20000 });
  });

  it("sends the close's checkpoint for its item after the player has gone", async () => {
    // The item comes from the page's state, which the close clears.
    let shown: AssetView | null = item;
    reopen({
      get item() {
        return shown as AssetView;
      },
      onclose: () => {
        shown = null;
      },
    });
    const m = await media();
    pausedAt(m, 20);
    await vi.waitFor(() => expect(checkpoints.length).toBe(1));
    document.querySelector<HTMLButtonElement>("[data-testid=player-close]")!.click();
    flushSync();
    expect(shown).toBeNull();
    checkpoints[0]!.answer({ lastPlayedUnixMs: 1, resumePositionMs: 20000, durationMs: 60000, completed: false, revision: 2 });
    await vi.waitFor(() => expect(checkpoints.length).toBe(2));
    expect(checkpoints[1]).toMatchObject({ id: "a", update: { revision: 2, positionMs: 20000 } });
  });
});
