// Random sources for the tests: a fixed stream, a stream that ends early,
// and one that must not be read at all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/bytes.h"
#include "base/io.h"

namespace zelvane::profile::testing {

// Byte i of the stream is a fixed function of the seed and i; at most 7
// bytes per read, so callers must read in full.
class FixedRandom final : public base::Reader {
public:
  explicit FixedRandom(std::uint8_t seed) : seed_(seed) {}
  static std::uint8_t At(std::uint8_t seed, std::size_t i) {
    return static_cast<std::uint8_t>(seed + i * 37 + (i >> 3));
  }
  base::IOResult Read(base::MutableByteView buf) override {
    std::size_t n = std::min<std::size_t>(buf.size(), 7);
    for (std::size_t i = 0; i < n; ++i, ++pos_) buf[i] = At(seed_, pos_);
    return {n, base::Error()};
  }
  // The bytes [from, from+n) of this seed's stream.
  base::Bytes Stream(std::size_t from, std::size_t n) const {
    base::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = At(seed_, from + i);
    return b;
  }
  std::size_t consumed() const { return pos_; }

private:
  std::uint8_t seed_;
  std::size_t pos_ = 0;
};

// Delivers `limit` bytes, then reports the end of its input.
class ShortRandom final : public base::Reader {
public:
  explicit ShortRandom(std::size_t limit) : left_(limit) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (left_ == 0) return {0, base::ErrEOF};
    std::size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.begin(), n, std::uint8_t{0x5C});
    left_ -= n;
    return {n, base::Error()};
  }

private:
  std::size_t left_;
};

// Counts every read; for checks that nothing is drawn.
class CountingRandom final : public base::Reader {
public:
  base::IOResult Read(base::MutableByteView buf) override {
    ++reads;
    std::fill(buf.begin(), buf.end(), std::uint8_t{1});
    return {buf.size(), base::Error()};
  }
  int reads = 0;
};

inline base::Bytes Repeat(char c, std::size_t n) { return base::Bytes(n, static_cast<std::uint8_t>(c)); }

}  // namespace zelvane::profile::testing
