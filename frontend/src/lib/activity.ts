// User input tells the program the user is here, at most once per interval
// (the idle lock counts in steps of 10 s, so more would say nothing new).
export const activityInterval = 10_000;

export function throttle(send: () => void, now: () => number = () => performance.now(), interval = activityInterval) {
  let last = -Infinity;
  return () => {
    const t = now();
    if (t - last < interval) return;
    last = t;
    send();
  };
}

const inputEvents = ["keydown", "pointerdown", "wheel", "touchstart"] as const;

// Listens for input on the window while `active` says so; returns the
// function that stops listening.
export function watchActivity(target: Window, active: () => boolean, send: () => void): () => void {
  const note = throttle(send);
  const listener = () => {
    if (active()) note();
  };
  for (const e of inputEvents) target.addEventListener(e, listener, { passive: true, capture: true });
  return () => {
    for (const e of inputEvents) target.removeEventListener(e, listener, { capture: true });
  };
}
