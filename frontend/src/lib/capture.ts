// The window's own thumbnail capture: the video of a capture session is
// played in the page, and a frame at each of 20, 40, 60 and 80 percent of
// its length is drawn into a canvas and read back as a PNG data URL. The
// session's responses allow the page to read what it draws; a video that
// loads without them leaves the canvas unreadable, and the read fails.
export const capturePositions = [0.2, 0.4, 0.6, 0.8] as const;

// The widest frame drawn: the library fits every frame into 640 × 360.
const maxWidth = 1280;

function once(el: HTMLMediaElement, ok: string, ms: number): Promise<void> {
  return new Promise((done, fail) => {
    const timer = setTimeout(() => finish(new Error(`the video did not answer (${ok})`)), ms);
    const finish = (e?: Error) => {
      clearTimeout(timer);
      el.removeEventListener(ok, good);
      el.removeEventListener("error", bad);
      if (e) fail(e);
      else done();
    };
    const good = () => finish();
    const bad = () => finish(new Error("the video could not be read"));
    el.addEventListener(ok, good);
    el.addEventListener("error", bad);
  });
}

// The size a frame is drawn at: the video's own, narrowed to maxWidth.
export function frameSize(width: number, height: number): { width: number; height: number } {
  if (width <= 0 || height <= 0) return { width: 640, height: 360 };
  const scale = Math.min(1, maxWidth / width);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export async function captureFrames(video: HTMLVideoElement, timeoutMs = 20000): Promise<string[]> {
  if (video.readyState < 1) await once(video, "loadedmetadata", timeoutMs);
  const duration = video.duration;
  if (!Number.isFinite(duration) || duration <= 0) throw new Error("the video's length is unknown");
  const size = frameSize(video.videoWidth, video.videoHeight);
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  const g = canvas.getContext("2d");
  if (!g) throw new Error("the canvas cannot be drawn");
  const frames: string[] = [];
  for (const p of capturePositions) {
    const seeked = once(video, "seeked", timeoutMs);
    video.currentTime = duration * p;
    await seeked;
    g.drawImage(video, 0, 0, size.width, size.height);
    frames.push(canvas.toDataURL("image/png"));
  }
  return frames;
}
