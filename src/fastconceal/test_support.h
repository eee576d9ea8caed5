// Fixtures and doubles for the package's tests.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/io.h"

namespace zelvane::fastconceal::testing {

// A file in memory with positioned reads and writes, a flush, and faults.
class MemFile final : public base::ReaderAt, public base::WriterAt, public base::Syncer {
public:
  explicit MemFile(base::Bytes d = {}) : data(std::move(d)) {}
  base::IOResult ReadAt(base::MutableByteView b, std::int64_t off) const override {
    // Only the starting offset counts: with readFailFrom at 2000, a read of 4096 bytes from 0
    // still succeeds in full.
    if (off >= readFailFrom) return {0, base::NewError("injected read failure")};
    return base::BytesReader(data).ReadAt(b, off);
  }
  base::IOResult WriteAt(base::ByteView b, std::int64_t off) override {
    ++writes;
    // Writes are counted from 1, so failWrite = 2 makes the second one fail and the default 0
    // leaves them all working.
    if (writes == failWrite) {
      // A short write stores one byte and reports no error, so the caller can notice it only by
      // the count. It does not grow data, so off must lie inside the file.
      if (shortWrite) {
        std::memcpy(data.data() + off, b.data(), 1);
        return {1, base::Error()};
      }
      return {0, base::NewError("injected write failure")};
    }
    if (data.size() < off + b.size()) data.resize(off + b.size());
    std::memcpy(data.data() + off, b.data(), b.size());
    return {b.size(), base::Error()};
  }
  base::Status Sync() override {
    ++syncs;
    if (failSync) return base::NewError("injected flush failure");
    return base::Ok();
  }

  base::Bytes data;
  int writes = 0, syncs = 0, failWrite = 0;
  bool shortWrite = false, failSync = false;
  std::int64_t readFailFrom = INT64_MAX;
};

// The same length and seed give the same bytes, so failures repeat. Seed 9 starts 9, 140, 20,
// since 271 % 251 is 20.
inline base::Bytes Filler(std::size_t n, std::uint8_t seed) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed) % 251);
  return b;
}

inline base::Bytes Cat(std::initializer_list<base::ByteView> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline base::Bytes Str(std::string_view s) { return base::ToBytes(s); }

inline base::Bytes BE32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// An ISO box: 32-bit size, type, payload.
inline base::Bytes Box(std::string_view type, base::ByteView payload) {
  // The size field counts its own 8-byte header: an empty payload gives 8, a payload of 8 bytes
  // gives 16.
  return Cat({BE32(static_cast<std::uint32_t>(8 + payload.size())), Str(type), payload});
}

}  // namespace zelvane::fastconceal::testing
