/*
 * Walks the top-level boxes of an MP4, going from each header to the next by the declared size,
 * and notes where the first ftyp, moov and mdat begin. Read errors are passed on unchanged. A walk
 * that ends early, at the box limit or at a tail under 8 bytes, is judged by what it found so far.
 */
#include "library/finalised_mp4.h"

#include <array>
#include <cstring>

namespace zelvane::library {

namespace {
std::uint64_t bigEndian(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

base::Result<finalisedMP4Layout> validateFinalisedMP4(const base::ReaderAt* reader, std::int64_t size) {
  if (reader == nullptr || size < kFinalisedMP4MinSize) return ErrFinalisedMP4Empty;
  std::int64_t offset = 0;
  std::int64_t ftyp = -1, moov = -1, mdat = -1;
  int examined = 0;
  while (size - offset >= 8 && examined < kFinalisedMP4MaxBoxes) {
    std::array<std::uint8_t, 8> head{};
    if (auto r = base::ReadFullAt(*reader, head, offset); r.err) return r.err;
    const std::uint64_t size32 = bigEndian(head.data(), 4);
    const std::uint64_t remaining = static_cast<std::uint64_t>(size - offset);
    std::uint64_t boxSize = 0;
    std::uint64_t header = 8;
    if (size32 == 1) {
      std::array<std::uint8_t, 8> wide{};
      if (auto r = base::ReadFullAt(*reader, wide, offset + 8); r.err) return r.err;
      boxSize = bigEndian(wide.data(), 8);
      header = 16;
    } else if (size32 == 0) {
      boxSize = remaining;
    } else {
      boxSize = size32;
    }
    // A size below its own header, such as 4, is refused, so the offset grows by at least 8 bytes
    // a turn and the walk cannot stall.
    if (boxSize < header || boxSize > remaining) return ErrFinalisedMP4Layout;
    const char* type = reinterpret_cast<const char*>(head.data() + 4);
    if (ftyp < 0 && std::memcmp(type, "ftyp", 4) == 0) ftyp = offset;
    if (moov < 0 && std::memcmp(type, "moov", 4) == 0) moov = offset;
    if (mdat < 0 && std::memcmp(type, "mdat", 4) == 0) mdat = offset;
    ++examined;
    if (boxSize == remaining) break;
    offset += static_cast<std::int64_t>(boxSize);
  }
  // The place of ftyp is not checked, only its presence.
  if (ftyp < 0 || moov < 0 || mdat < 0 || moov > mdat) return ErrFinalisedMP4NotReady;
  return finalisedMP4Layout{moov, mdat};
}

}  // namespace zelvane::library
