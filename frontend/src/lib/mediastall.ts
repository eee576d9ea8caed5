// The web engine can hold a playing media element in a wait for buffering
// that never ends: it pauses its pipeline for buffering just as the last of
// the media has arrived, and nothing later tells it that the buffer is full
// again, so the element says it plays while its time stands still. A seek
// makes the engine read again and go on; it has to be to another time than
// where the element stands, as the engine answers a seek to its own time
// with the seek's events alone and leaves its pipeline as it was.

// Looks, about a second apart, with the time standing still before a stall
// is called one.
export const stallLooks = 3;

export interface StallWatch {
  lastTime: number;
  still: number;
}

export function newStallWatch(): StallWatch {
  return { lastTime: -1, still: 0 };
}

// HTMLMediaElement.HAVE_FUTURE_DATA: data past where the element stands.
export const haveFutureData = 3;

function rangeAt(r: TimeRanges, t: number): number {
  for (let i = 0; i < r.length; i++) {
    if (r.start(i) <= t + 0.01 && t <= r.end(i)) return i;
  }
  return -1;
}

// Waiting for data that has not come yet is no stall: what is buffered
// (when the engine says) ends where the element stands.
function starving(m: HTMLMediaElement): boolean {
  const b = m.buffered;
  if (b.length === 0) return false;
  const i = rangeAt(b, m.currentTime);
  if (i < 0) return true;
  const end = b.end(i);
  const atEnd = Number.isFinite(m.duration) && end >= m.duration - 0.05;
  return !atEnd && end < m.currentTime + 0.25;
}

// The engine can also leave a playing element on its last frame with all
// its data and no end: the media's end never comes. Within this much of
// the end, a playing element whose time stands still is held there (the
// last frame of slow video starts up to this far before the end).
export const endHoldSlack = 0.5;

function atMediaEnd(m: HTMLMediaElement): boolean {
  return Number.isFinite(m.duration) && m.currentTime >= m.duration - endHoldSlack;
}

// One look; true when the element has stood still in such a wait for
// stallLooks looks in a row (the watch then starts counting again). Its
// seekable and buffered ranges are asked for only then: each asks the
// engine's pipeline, and asked while the media starts, the engine can
// take a length read too early for the media's own.
export function stalled(w: StallWatch, m: HTMLMediaElement): boolean {
  const waiting = !m.paused && !m.ended && !m.seeking && (m.readyState < haveFutureData || atMediaEnd(m));
  if (!waiting || m.currentTime !== w.lastTime) {
    w.lastTime = m.currentTime;
    w.still = 0;
    return false;
  }
  if (++w.still < stallLooks) return false;
  w.still = 0;
  return rangeAt(m.seekable, m.currentTime) >= 0 && !starving(m);
}

// How far back a stalled element is sought: short of one frame at the
// slowest rates, so nothing the viewer would notice is played twice.
export const stallStepBack = 0.05;

// Where a stalled element is sought: a little back from where it stands,
// within the seekable range it stands in, or a little on when it stands at
// the range's start.
export function stallSeekTo(m: HTMLMediaElement): number {
  const t = m.currentTime;
  const i = rangeAt(m.seekable, t);
  if (i < 0) return t;
  const start = m.seekable.start(i);
  const end = m.seekable.end(i);
  if (t - stallStepBack >= start) return t - stallStepBack;
  return Math.min(end, t + stallStepBack);
}
