#include <algorithm>

#include "metaprobe/infer.h"
#include "metaprobe/internal.h"

namespace zelvane::metaprobe {

namespace {

using base::ByteView;

constexpr std::int64_t kWindowBytes = 16 * 1024 * 1024;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

bool typeIs(const std::uint8_t* p, std::initializer_list<const char*> types) {
  for (const char* t : types) {
    if (std::equal(p, p + 4, reinterpret_cast<const std::uint8_t*>(t))) return true;
  }
  return false;
}

// The walk resynchronises byte by byte, so it also finds boxes behind
// version fields, entry counts and damaged data. Depth and the number of
// steps are bounded, so a crafted file costs at most a fixed multiple of its
// window, and nesting never grows the stack without bound.
bool walk(ByteView data, int depth, std::uint64_t& budget) {
  std::size_t pos = 0;
  while (true) {
    if (budget == 0) return false;
    --budget;
    std::size_t remain = data.size() - pos;
    if (remain < 8) return false;
    const std::uint8_t* p = data.data() + pos;
    std::uint64_t size = be32(p);
    std::size_t header = 8;
    if (size == 1) {
      if (remain < 16) return false;
      size = be64(p + 8);
      header = 16;
    }
    if (size < header || size > remain) {
      pos += 1;
      continue;
    }
    const std::uint8_t* type = p + 4;
    if (typeIs(type, {"dvh1", "dvhe", "dvcC", "dvvC"})) return true;
    ByteView payload = data.subspan(pos + header, static_cast<std::size_t>(size) - header);
    if (typeIs(type, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "meta", "ilst", "dinf", "edts"})) {
      if (depth < internal::kMaxBoxDepth && walk(payload, depth + 1, budget)) return true;
    } else if (typeIs(type, {"hvc1", "hev1", "encv"})) {
      for (std::size_t i = 0; i + 8 <= payload.size(); ++i) {
        if (budget == 0) return false;
        --budget;
        std::uint32_t inner = be32(payload.data() + i);
        if (inner >= 8 && inner <= payload.size() - i && typeIs(payload.data() + i + 4, {"dvcC", "dvvC"})) {
          return true;
        }
      }
    }
    pos += static_cast<std::size_t>(size);
  }
}

enum class WindowResult { Found, NotFound, ReadFailed };

WindowResult walkWindow(const base::ReaderAt& r, std::int64_t off, std::int64_t len) {
  base::Bytes buf(static_cast<std::size_t>(len));
  base::IOResult res = r.ReadAt(buf, off);
  if (res.err && !base::Is(res.err, base::ErrEOF)) return WindowResult::ReadFailed;
  buf.resize(res.n);
  return internal::containsDolbyVisionBox(buf) ? WindowResult::Found : WindowResult::NotFound;
}

}  // namespace

namespace internal {

bool containsDolbyVisionBox(ByteView data) {
  std::uint64_t budget = kBoxStepsPerByte * data.size() + 64;
  return walk(data, 0, budget);
}

}  // namespace internal

bool DetectDolbyVision(const base::ReaderAt* reader, std::int64_t size) {
  if (reader == nullptr || size <= 7) return false;
  // A failed read of the head answers "no" at once: the tail alone is not
  // looked at for a file that cannot be read from its start.
  WindowResult head = walkWindow(*reader, 0, std::min(size, kWindowBytes));
  if (head != WindowResult::NotFound) return head == WindowResult::Found;
  if (size > kWindowBytes) return walkWindow(*reader, size - kWindowBytes, kWindowBytes) == WindowResult::Found;
  return false;
}

}  // namespace zelvane::metaprobe
