import { describe, expect, it } from "vitest";
import { codecName, containerName, formatLine } from "../../src/lib/medianames";

describe("media names", () => {
  it.each([
    ["an MP4 video", "mov,mp4,m4a,3gp,3g2,mj2", "video/mp4", "h264", "aac", "MP4 · H.264 · AAC"],
    ["an M4A song of the same demuxer", "mov,mp4,m4a,3gp,3g2,mj2", "audio/mp4", "", "aac", "M4A · AAC"],
    ["a QuickTime film", "mov,mp4,m4a,3gp,3g2,mj2", "video/quicktime", "prores", "pcm_s16le", "QuickTime · ProRes · PCM"],
    ["a WebM of the Matroska demuxer", "matroska,webm", "video/webm", "vp9", "opus", "WebM · VP9 · Opus"],
    ["a Matroska film", "matroska,webm", "video/x-matroska", "hevc", "ac3", "Matroska · H.265 · AC-3"],
    ["an unknown file type of that family", "mov,mp4,m4a,3gp,3g2,mj2", "", "h264", "", "MP4 · H.264"],
    ["an MP3, named once", "mp3", "audio/mpeg", "", "mp3", "MP3"],
    ["a PNG picture, named once", "png_pipe", "image/png", "png", "", "PNG"],
    ["a JPEG picture, named once", "jpeg_pipe", "image/jpeg", "mjpeg", "", "JPEG"],
    ["a Motion JPEG film", "avi", "video/x-msvideo", "mjpeg", "mp3", "AVI · Motion JPEG · MP3"],
    ["names the tables lack", "nut", "", "ffv1", "", "NUT · FFV1"],
    ["nothing known", "", "", "", "", ""],
  ] as const)("%s", (_, container, mime, video, audio, want) => {
    expect(formatLine(container, mime, video, audio)).toBe(want);
  });

  it("reads any case and space as FFmpeg's name", () => {
    expect(codecName(" H264 ")).toBe("H.264");
    expect(containerName("AVI")).toBe("AVI");
    expect(codecName("pcm_u8")).toBe("PCM");
  });
});
