// Media the tests make for metadata extraction: a JPEG that EXIF says is
// turned (orientation 6) and an MP3 whose tags TagLib writes.
#pragma once

#include <string>

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include "library/test_support.h"

namespace zelvane::library {

// Both files made with FFmpeg at the given paths; false when FFmpeg is not
// installed.
inline bool makeTaggedMedia(const std::string& jpegPath, const std::string& mp3Path) {
  const std::string ffmpeg = findProgram("ffmpeg");
  if (ffmpeg.empty()) return false;
  if (runProgram(ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48",
                          "-frames:v", "1", jpegPath}) != 0 ||
      runProgram(ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=0.5", mp3Path}) != 0) {
    return false;
  }
  base::Bytes jpeg = readAll(jpegPath);
  const base::Bytes exif = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                            0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  jpeg.insert(jpeg.begin() + 2, exif.begin(), exif.end());
  writeAll(jpegPath, jpeg);
  TagLib::MPEG::File f(mp3Path.c_str());
  TagLib::ID3v2::Tag* tag = f.ID3v2Tag(true);
  tag->setTitle("Evening\ttone");
  tag->setArtist("Test Artist");
  tag->setTrack(4);
  return f.save(TagLib::MPEG::File::ID3v2);
}

}  // namespace zelvane::library
