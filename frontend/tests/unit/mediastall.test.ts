import { describe, expect, it } from "vitest";
import { newStallWatch, stallLooks, stallSeekTo, stallStepBack, stalled } from "../../src/lib/mediastall";

function ranges(...spans: [number, number][]): TimeRanges {
  return {
    length: spans.length,
    start: (i: number) => spans[i]![0],
    end: (i: number) => spans[i]![1],
  } as TimeRanges;
}

// An element as the engine leaves it in its endless wait: playing, with
// its data there, its time standing still.
function held(over: Partial<Record<string, unknown>> = {}): HTMLMediaElement {
  return {
    paused: false,
    ended: false,
    seeking: false,
    readyState: 2,
    currentTime: 0.5,
    duration: 2,
    seekable: ranges([0, 2]),
    buffered: ranges([0, 2]),
    ...over,
  } as unknown as HTMLMediaElement;
}

function looks(m: HTMLMediaElement, n: number): boolean[] {
  const w = newStallWatch();
  return Array.from({ length: n }, () => stalled(w, m));
}

describe("the stall watch", () => {
  it("calls a stall after the time has stood still for its looks, then counts again", () => {
    // The first look only learns where it stands.
    const said = looks(held(), 2 * stallLooks + 1);
    expect(said.map((x, i) => (x ? i : -1)).filter((i) => i >= 0)).toEqual([stallLooks, 2 * stallLooks]);
  });

  it("says nothing when the time moves", () => {
    const m = held();
    const w = newStallWatch();
    const said: boolean[] = [];
    for (let i = 0; i < 2 * stallLooks; i++) {
      (m as { currentTime: number }).currentTime = 0.5 + i * 0.1;
      said.push(stalled(w, m));
    }
    expect(said.some(Boolean)).toBe(false);
  });

  it.each([
    ["paused", { paused: true }],
    ["ended", { ended: true }],
    ["seeking", { seeking: true }],
    ["with data ahead it can play", { readyState: 3 }],
    ["with data ahead, short of its last stretch", { readyState: 4, currentTime: 1.4 }],
    ["of no known length (a live conversion) with data ahead", { readyState: 4, currentTime: 1.96, duration: Infinity }],
    ["not seekable (a live conversion)", { seekable: ranges() }],
    ["waiting for data not yet come", { buffered: ranges([0, 0.55]) }],
    ["where nothing is buffered yet", { buffered: ranges([1, 2]) }],
  ])("says nothing for an element %s", (_, over) => {
    expect(looks(held(over), 3 * stallLooks).some(Boolean)).toBe(false);
  });

  it.each([
    ["whose buffer the engine does not say", { buffered: ranges() }],
    ["buffered to its end", { currentTime: 1.9, buffered: ranges([0, 1.98]) }],
    // Its last frame shown with all its data, and no end.
    ["held on its last frame", { currentTime: 1.96, readyState: 4 }],
  ])("calls a stall for an element %s", (_, over) => {
    expect(looks(held(over), stallLooks + 1).some(Boolean)).toBe(true);
  });

  // The engine takes a seek to the element's own time for no seek at all,
  // so the watch's seek is always to another time, inside what is seekable.
  it.each([
    ["a little back from where it stands", { currentTime: 0.5 }, 0.5 - stallStepBack],
    ["a little on from the start", { currentTime: 0 }, stallStepBack],
    ["a little on from a range's start", { currentTime: 1.02, seekable: ranges([0, 0.5], [1, 2]) }, 1.02 + stallStepBack],
    ["no further than the range's end", { currentTime: 0.01, seekable: ranges([0, 0.03]) }, 0.03],
  ])("seeks a stalled element %s", (_, over, to) => {
    const m = held(over);
    expect(stallSeekTo(m)).toBeCloseTo(to, 9);
    expect(stallSeekTo(m)).not.toBe(m.currentTime);
  });
});
