/*
 * Finds the orientation by walking JPEG segments up to the scan and handing each EXIF payload to
 * the TIFF reader, which searches the first directory for the tag. Offsets and lengths from the
 * data are compared with the size before they are followed. Malformed or missing data gives 1, so
 * callers need no error path.
 */
#include "thumbnail/orientation.h"

#include <cstdint>

namespace zelvane::thumbnail {

namespace {

std::uint16_t be16(base::ByteView d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

}  // namespace

int tiffOrientation(base::ByteView t) {
  if (t.size() < 8) return 1;
  bool little;
  if (t[0] == 'I' && t[1] == 'I') {
    little = true;
  } else if (t[0] == 'M' && t[1] == 'M') {
    little = false;
  } else {
    return 1;
  }
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? (t[at] | (t[at + 1] << 8)) : ((t[at] << 8) | t[at + 1]);
  };
  // Widened to 64 bits so that the sums below cannot wrap: an offset of 0xFFFFFFFF plus 2 stays
  // large and is refused.
  auto u32 = [&](std::size_t at) -> std::uint64_t {
    return little ? (std::uint64_t{t[at]} | (std::uint64_t{t[at + 1]} << 8) | (std::uint64_t{t[at + 2]} << 16) |
                     (std::uint64_t{t[at + 3]} << 24))
                  : ((std::uint64_t{t[at]} << 24) | (std::uint64_t{t[at + 1]} << 16) |
                     (std::uint64_t{t[at + 2]} << 8) | std::uint64_t{t[at + 3]});
  };
  if (u16(2) != 42) return 1;
  const std::uint64_t ifd = u32(4);
  if (ifd + 2 > t.size()) return 1;
  const std::uint64_t count = u16(static_cast<std::size_t>(ifd));
  // The whole directory must fit before an entry is read: one entry at offset 8 needs 8 + 2 + 12 =
  // 22 bytes.
  if (count > 128 || ifd + 2 + count * 12 > t.size()) return 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t e = static_cast<std::size_t>(ifd + 2 + i * 12);
    // A single 16-bit value sits in the first two bytes of the field in either byte order. It is
    // returned as found; the JPEG walk checks its range.
    if (u16(e) == 274 && u16(e + 2) == 3 && u32(e + 4) == 1) return static_cast<int>(u16(e + 8));
  }
  return 1;
}

int jpegEXIFOrientation(base::ByteView d) {
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return 1;
  std::size_t pos = 2;
  while (pos + 4 <= d.size()) {
    if (d[pos] != 0xFF) return 1;
    const std::uint8_t marker = d[pos + 1];
    // These markers stand alone with no length field, so only their two bytes are skipped.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return 1;
    // The length counts its own two bytes but not the marker, hence the payload of length - 2 and
    // the step of 2 + length. Below 2 the subtraction would wrap.
    const std::size_t length = be16(d, pos + 2);
    if (length < 2 || pos + 2 + length > d.size()) return 1;
    base::ByteView payload = d.subspan(pos + 4, length - 2);
    // A length of 16 leaves 14 payload bytes: six for the prefix and eight for the smallest TIFF
    // header.
    if (marker == 0xE1 && length >= 16 && payload[0] == 'E' && payload[1] == 'x' && payload[2] == 'i' &&
        payload[3] == 'f' && payload[4] == 0 && payload[5] == 0) {
      int o = tiffOrientation(payload.subspan(6));
      if (o >= 1 && o <= 8) return o;
    }
    pos += 2 + length;
  }
  return 1;
}

}  // namespace zelvane::thumbnail
