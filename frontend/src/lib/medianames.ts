// FFmpeg's names for containers and codecs as a person reads them: "MP4 ·
// H.264 · AAC", not "mov,mp4,m4a,3gp,3g2,mj2 · h264 · aac". A name the
// tables do not know is shown in capitals as given.

// A demuxer names a family of formats; the file's own type says which one
// it is ("mov,mp4,…" is MP4 for an .mp4, M4A for audio, MOV for QuickTime).
const containerByMime: Readonly<Record<string, string>> = {
  "video/mp4": "MP4",
  "audio/mp4": "M4A",
  "audio/x-m4a": "M4A",
  "video/quicktime": "QuickTime",
  "video/3gpp": "3GP",
  "video/3gpp2": "3G2",
  "video/x-matroska": "Matroska",
  "audio/x-matroska": "Matroska",
  "video/webm": "WebM",
  "audio/webm": "WebM",
};

const containerNames: Readonly<Record<string, string>> = {
  "mov,mp4,m4a,3gp,3g2,mj2": "MP4",
  mp4: "MP4",
  mov: "QuickTime",
  "matroska,webm": "Matroska",
  matroska: "Matroska",
  webm: "WebM",
  avi: "AVI",
  mpegts: "MPEG-TS",
  mpeg: "MPEG-PS",
  flv: "FLV",
  asf: "ASF",
  ogg: "Ogg",
  mp3: "MP3",
  flac: "FLAC",
  wav: "WAV",
  aiff: "AIFF",
  aac: "AAC",
  image2: "",
  png_pipe: "PNG",
  jpeg_pipe: "JPEG",
  gif: "GIF",
  webp_pipe: "WebP",
};

const codecNames: Readonly<Record<string, string>> = {
  h264: "H.264",
  hevc: "H.265",
  h265: "H.265",
  av1: "AV1",
  vp8: "VP8",
  vp9: "VP9",
  mpeg4: "MPEG-4 Part 2",
  mpeg2video: "MPEG-2",
  mpeg1video: "MPEG-1",
  theora: "Theora",
  prores: "ProRes",
  mjpeg: "Motion JPEG",
  aac: "AAC",
  mp3: "MP3",
  mp2: "MP2",
  opus: "Opus",
  vorbis: "Vorbis",
  flac: "FLAC",
  alac: "ALAC",
  ac3: "AC-3",
  eac3: "E-AC-3",
  dts: "DTS",
  truehd: "Dolby TrueHD",
  pcm_s16le: "PCM",
  pcm_s24le: "PCM",
  pcm_s32le: "PCM",
  pcm_f32le: "PCM",
  png: "PNG",
  gif: "GIF",
  webp: "WebP",
};

const own = (table: Readonly<Record<string, string>>, key: string) => Object.prototype.hasOwnProperty.call(table, key);

export function containerName(container: string, mimeType = ""): string {
  const c = container.trim().toLowerCase();
  if (c === "") return "";
  const mime = mimeType.trim().toLowerCase();
  // The family of MP4 and QuickTime, and Matroska's with WebM, share one name.
  if ((c.includes(",") || c === "mov" || c === "mp4" || c === "matroska,webm") && own(containerByMime, mime)) {
    return containerByMime[mime]!;
  }
  if (own(containerNames, c)) return containerNames[c]!;
  return c.toUpperCase();
}

export function codecName(codec: string): string {
  const c = codec.trim().toLowerCase();
  if (c === "") return "";
  if (own(codecNames, c)) return codecNames[c]!;
  if (c.startsWith("pcm_")) return "PCM";
  return c.toUpperCase();
}

// The line of the details: container, video codec and audio codec, each
// once, the empty ones left out.
export function formatLine(container: string, mimeType: string, videoCodec: string, audioCodec: string): string {
  // A still picture's "mjpeg" stream is simply a JPEG.
  const still = mimeType.trim().toLowerCase().startsWith("image/");
  const video = still && videoCodec.trim().toLowerCase() === "mjpeg" ? "JPEG" : codecName(videoCodec);
  const parts = [containerName(container, mimeType), video, codecName(audioCodec)].filter(Boolean);
  return parts.filter((p, i) => parts.indexOf(p) === i).join(" · ");
}
