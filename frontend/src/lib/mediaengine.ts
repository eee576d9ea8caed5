// The web engine starts its media framework the first time the page asks
// it anything about media, on the page's own thread: on a machine that has
// never played in the window that includes building the framework's plugin
// list, a second or more. Asked once ahead of time (when the library is
// first shown, and at the latest while a Play is on its way to the
// library), the first playback does not wait for it.

let started = false;

// Starts the engine's media framework once per page; later calls do nothing.
export function startMediaEngine(doc: Document = document): void {
  if (started) return;
  started = true;
  try {
    doc.createElement("video").canPlayType('video/mp4; codecs="avc1.42E01E, mp4a.40.2"');
  } catch {
    // An engine without media support has nothing to start.
  }
  // Says when the framework was asked, so a check can tell whether a Play
  // found it started without timing the engine on a busy machine.
  doc.documentElement.dataset.mediaEngine = "started";
}

// The same, once the page has had time to show what it was drawing.
export function startMediaEngineSoon(delayMs = 1000): void {
  if (started) return;
  setTimeout(() => startMediaEngine(), delayMs);
}
