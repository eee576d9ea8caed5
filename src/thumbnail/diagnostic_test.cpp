/*
 * Tests the cleaning of diagnostics and the reading of the orientation from EXIF data. The
 * orientation tests build their input in layers: exif makes a payload with one directory, segment
 * wraps it in a JPEG marker and length, and jpegWith places segments between the start and the
 * scan. The TIFF test strips the EXIF prefix and hands over the directory data directly. Wherever
 * no valid orientation can be read, the expected answer is 1.
 */
#include "thumbnail/diagnostic.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "thumbnail/orientation.h"

namespace zelvane::thumbnail {
namespace {

TEST(SanitiseDiagnostic, HidesPathsArgumentsAndLoopbackURLs) {
  struct {
    std::string in;
    std::vector<std::string> hide;
    std::string out;
  } cases[] = {
      {"", {""}, "thumbnail extraction failed"},
      {"  \n\t ", {}, "thumbnail extraction failed"},
      {"/opt/ff/ffmpeg: error opening /media/a.mkv", {"/opt/ff/ffmpeg", "", "/media/a.mkv"},
       "[REDACTED]: error opening [REDACTED]"},
      {"http://127.0.0.1:4000/play/tok?x=1: Server returned 404\nretry http://127.0.0.1:4000/play/tok?x=1: again",
       {},
       "[REDACTED_LOOPBACK_URL] Server returned 404\nretry [REDACTED_LOOPBACK_URL] again"},
      {"see https://127.0.0.1:9/play/s and http://localhost:9/play/s", {},
       "see [REDACTED_LOOPBACK_URL] and http://localhost:9/play/s"},
      {"  padded  ", {}, "padded"},
      {"bad \xff byte", {}, "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitiseDiagnostic(c.in, c.hide), c.out) << c.in;
}

TEST(SanitiseDiagnostic, KeepsAtMost240BytesOfWholeCodePoints) {
  EXPECT_EQ(SanitiseDiagnostic(std::string(300, 'x'), {}), std::string(240, 'x'));
  // 239 ASCII bytes then "é" (two bytes): the cut would split it, so it goes.
  const std::string out = SanitiseDiagnostic(std::string(239, 'x') + "\xc3\xa9yyy", {});
  EXPECT_EQ(out, std::string(239, 'x'));
}

// A JPEG start, the given segments, then a scan.
base::Bytes jpegWith(const std::vector<base::Bytes>& segments) {
  base::Bytes out = {0xFF, 0xD8};
  for (const base::Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  // A start-of-scan marker whose length of 2 covers only the length field itself, then the
  // end-of-image marker.
  const base::Bytes tail = {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9};
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

base::Bytes segment(std::uint8_t marker, const base::Bytes& payload) {
  // A JPEG segment length is big-endian and counts its own two bytes but not the marker: a payload
  // of 32 bytes is declared as 34.
  base::Bytes s = {0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                   static_cast<std::uint8_t>(payload.size() + 2)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// An EXIF payload with one directory holding the given entries (tag, type,
// count, value), little- or big-endian.
base::Bytes exif(bool little, std::vector<std::array<std::uint32_t, 4>> entries) {
  base::Bytes t;
  auto put16 = [&](std::uint32_t v) {
    if (little) {
      t.push_back(static_cast<std::uint8_t>(v));
      t.push_back(static_cast<std::uint8_t>(v >> 8));
    } else {
      t.push_back(static_cast<std::uint8_t>(v >> 8));
      t.push_back(static_cast<std::uint8_t>(v));
    }
  };
  auto put32 = [&](std::uint32_t v) {
    if (little) {
      put16(v & 0xFFFF);
      put16(v >> 16);
    } else {
      put16(v >> 16);
      put16(v & 0xFFFF);
    }
  };
  // The TIFF header: the byte order written twice, the number 42, and the offset 8 of the first
  // directory, which follows directly.
  t.push_back(little ? 'I' : 'M');
  t.push_back(little ? 'I' : 'M');
  put16(42);
  put32(8);
  put16(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put16(e[0]);
    put16(e[1]);
    put32(e[2]);
    // A 16-bit value sits in the first two bytes of the four-byte value field, in either byte
    // order; the other two are filled with zero.
    put16(e[3]);
    put16(0);
  }
  // Offset 0 means that no further directory follows.
  put32(0);
  // This prefix comes before the TIFF header, and offsets inside the data count from after it.
  // That is why the tests add or skip 6.
  base::Bytes p = {'E', 'x', 'i', 'f', 0, 0};
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

// APP1 segments (0xE1) carry XMP as well as EXIF, so the walk must look past one without the EXIF
// prefix. An orientation of 9 lies outside 1 to 8 and does not end the search, whereas the scan
// does.
TEST(JpegEXIFOrientation, WalksSegmentsToTheFirstEXIFOrientation) {
  const base::Bytes xmp = segment(0xE1, base::ToBytes("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"));
  const base::Bytes app0 = segment(0xE0, base::ToBytes("JFIF\0\1\1\0\0\1\0\1\0\0"));
  struct {
    const char* name;
    base::Bytes data;
    int want;
  } cases[] = {
      {"little-endian 6", jpegWith({app0, segment(0xE1, exif(true, {{274, 3, 1, 6}}))}), 6},
      {"big-endian 8", jpegWith({segment(0xE1, exif(false, {{256, 4, 1, 9}, {274, 3, 1, 8}}))}), 8},
      {"XMP first, EXIF second", jpegWith({xmp, segment(0xE1, exif(true, {{274, 3, 1, 3}}))}), 3},
      {"out of range goes on", jpegWith({segment(0xE1, exif(true, {{274, 3, 1, 9}})),
                                         segment(0xE1, exif(true, {{274, 3, 1, 5}}))}), 5},
      {"wrong type", jpegWith({segment(0xE1, exif(true, {{274, 4, 1, 6}}))}), 1},
      {"directory past the end", [] {
         base::Bytes p = exif(true, {{274, 3, 1, 6}});
         // Bytes 4 and 5 of the TIFF header are the low half of the little-endian directory
         // offset, so 8 becomes 0x4000, or 16384.
         p[6 + 4] = 0x00;
         p[6 + 5] = 0x40;  // the directory offset now points past the data
         return jpegWith({segment(0xE1, p)});
       }(), 1},
      {"no EXIF", jpegWith({app0}), 1},
      {"not a JPEG", base::ToBytes("\x89PNG\r\n\x1a\n0000"), 1},
      {"segment past the data", {0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00, 'E', 'x'}, 1},
      {"EXIF after the scan", [&] {
         // Appended behind the scan that jpegWith has already written, so the valid orientation in
         // it must not be found.
         base::Bytes d = jpegWith({app0});
         base::Bytes late = segment(0xE1, exif(true, {{274, 3, 1, 6}}));
         d.insert(d.end(), late.begin(), late.end());
         return d;
       }(), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(jpegEXIFOrientation(c.data), c.want) << c.name;
}

TEST(TiffOrientation, RefusesMalformedDirectories) {
  base::Bytes ok(exif(true, {{274, 3, 1, 7}}));
  base::ByteView tiff = base::ByteView(ok).subspan(6);
  EXPECT_EQ(tiffOrientation(tiff), 7);
  // Seven bytes are one short of the TIFF header.
  EXPECT_EQ(tiffOrientation(tiff.first(7)), 1);
  // One entry makes 26 bytes: 8 of header, 2 of count, 12 of entry and 4 of next offset. Dropping
  // 8 leaves 18, while the entry ends at 22.
  EXPECT_EQ(tiffOrientation(tiff.first(tiff.size() - 8)), 1);  // the entry no longer fits
  base::Bytes bad(tiff.begin(), tiff.end());
  bad[2] = 43;
  EXPECT_EQ(tiffOrientation(bad), 1);
  // 129 entries of another tag put the orientation in place 130, so a valid value is present but
  // the directory is too long to be accepted.
  std::vector<std::array<std::uint32_t, 4>> many(129, {1, 3, 1, 1});
  many.push_back({274, 3, 1, 6});
  base::Bytes big = exif(true, many);
  EXPECT_EQ(tiffOrientation(base::ByteView(big).subspan(6)), 1);  // more than 128 entries
}

}  // namespace
}  // namespace zelvane::thumbnail
