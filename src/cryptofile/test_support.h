// Doubles and fixtures shared by the package's tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "crypto/crypto.h"
#include "cryptofile/key.h"

namespace zelvane::cryptofile::testing {

// A reproducible random source: SHA-256 of a seed and a block counter. The
// golden files are made with it, so it must not change.
class DeterministicRandom final : public base::Reader {
public:
  // The seed alone decides the stream, so two sources built from one seed yield the same bytes.
  explicit DeterministicRandom(std::string seed) : seed_(std::move(seed)) {}
  base::IOResult Read(base::MutableByteView buf) override {
    for (std::size_t i = 0; i < buf.size(); ++i) {
      // Bytes left over from one block are kept for the next read, so the stream does not depend
      // on how it is cut: reads of 10 and 22 bytes give what one read of 32 gives.
      if (used_ == block_.size()) refill();
      buf[i] = block_[used_++];
    }
    total_ += buf.size();
    return {buf.size(), base::Error()};
  }
  std::size_t total() const { return total_; }

private:
  // Hashes the seed followed by the counter as 8 little-endian bytes. The counter moves on after
  // each block, so the first block uses 0, the second 1.
  void refill() {
    base::Bytes in = base::ToBytes(seed_);
    std::uint8_t le[8];
    base::PutLE64(le, counter_++);
    in.insert(in.end(), le, le + 8);
    block_ = crypto::Sha256(in);
    used_ = 0;
  }
  std::string seed_;
  std::uint64_t counter_ = 0;
  crypto::Digest block_{};
  // Starts at the block's end, so the first read makes block 0 instead of handing out the zeros
  // block_ is initialised with.
  std::size_t used_ = 32;
  std::size_t total_ = 0;
};

// Yields zero bytes forever, or fails after a number of bytes.
class ScriptedRandom final : public base::Reader {
public:
  explicit ScriptedRandom(std::size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
  base::IOResult Read(base::MutableByteView buf) override {
    // The read that crosses the limit succeeds but comes back short; the one after it fails. With
    // failAfter 16, a 32-byte read gives 16 bytes and no error, then the next gives the error.
    if (given_ >= failAfter_) return {0, base::NewError("injected random failure")};
    std::size_t n = std::min(buf.size(), failAfter_ - given_);
    std::fill_n(buf.begin(), n, std::uint8_t{0});
    given_ += n;
    return {n, base::Error()};
  }

private:
  std::size_t failAfter_;
  std::size_t given_ = 0;
};

// A sequential source over bytes that counts its reads and can fail.
class SourceReader final : public base::Reader {
public:
  explicit SourceReader(base::ByteView data, std::size_t failAt = SIZE_MAX) : data_(data), failAt_(failAt) {}
  base::IOResult Read(base::MutableByteView buf) override {
    ++reads;
    // Tested before the end of the data, so a failAt equal to the data's length gives the failure
    // where the end would be reported.
    if (pos_ >= failAt_) return {0, base::NewError("injected read failure")};
    if (buf.empty()) return {0, base::Error()};
    if (pos_ >= data_.size()) return {0, base::ErrEOF};
    std::size_t n = std::min({buf.size(), data_.size() - pos_, failAt_ - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, base::Error()};
  }
  // Counts each call, including those that fail, hit the end or ask for nothing.
  int reads = 0;

private:
  base::ByteView data_;
  std::size_t pos_ = 0;
  std::size_t failAt_;
};

// An in-memory file with injectable faults: the n-th Write (1-based) fails or
// stops short, the n-th Seek fails.
class MemFile : public base::Writer, public base::Seeker, public base::ReaderAt, public base::Truncater {
public:
  base::IOResult Write(base::ByteView b) override {
    ++writes;
    // With shortWrite the call reports 0 bytes and no error, so the caller has to notice the
    // missing bytes itself. Either way nothing is stored and pos stays put.
    if (writes == failWrite) return {0, shortWrite ? base::Error() : writeErr};
    // Overwrites in place and grows the data only past its end: 140 bytes at 176 in a file of 400
    // leave it 400 long.
    std::size_t end = static_cast<std::size_t>(pos) + b.size();
    if (data.size() < end) data.resize(end);
    std::memcpy(data.data() + pos, b.data(), b.size());
    pos = static_cast<std::int64_t>(end);
    return {b.size(), base::Error()};
  }
  base::Result<std::int64_t> Seek(std::int64_t offset, base::Whence whence) override {
    ++seeks;
    if (seeks == failSeek) return seekErr;
    std::int64_t base = whence == base::Whence::Start ? 0 : whence == base::Whence::Current ? pos
                                                                                            : static_cast<std::int64_t>(data.size());
    pos = base + offset;
    return pos;
  }
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    return base::BytesReader(data).ReadAt(buf, off);
  }
  base::Status Truncate(std::int64_t size) override {
    if (failTruncate) return base::NewError("injected truncate failure");
    data.resize(static_cast<std::size_t>(size));
    return base::Ok();
  }

  base::Bytes data;
  std::int64_t pos = 0;
  int writes = 0, seeks = 0;
  // 0 turns a fault off, because the counters are raised before the comparison and so start at 1.
  int failWrite = 0, failSeek = 0;
  bool shortWrite = false, failTruncate = false;
  base::Error writeErr = base::NewError("injected write failure");
  base::Error seekErr = base::NewError("injected seek failure");
};

// A destination that writes and seeks but cannot truncate.
class PlainDestination final : public base::Writer, public base::Seeker {
public:
  explicit PlainDestination(MemFile& f) : f_(f) {}
  base::IOResult Write(base::ByteView b) override { return f_.Write(b); }
  base::Result<std::int64_t> Seek(std::int64_t o, base::Whence w) override { return f_.Seek(o, w); }

private:
  // Faults, counters and data stay those of the MemFile, which must outlive this wrapper.
  MemFile& f_;
};

// A positioned source over bytes that fails every read reaching past an
// offset, and counts its reads and the longest one asked for.
class FaultyReaderAt final : public base::ReaderAt {
public:
  explicit FaultyReaderAt(base::ByteView data, std::int64_t failFrom = INT64_MAX) : data_(data), failFrom_(failFrom) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    reads.fetch_add(1, std::memory_order_relaxed);
    std::size_t seen = longest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this length is stored or another
    // thread has stored one at least as long.
    while (buf.size() > seen && !longest.compare_exchange_weak(seen, buf.size(), std::memory_order_relaxed)) {
    }
    // Judged by the length asked for, not by the bytes there: with failFrom 100, 16 bytes at 84
    // pass and 16 at 85 fail.
    if (off + static_cast<std::int64_t>(buf.size()) > failFrom_) return {0, base::NewError("injected pread failure")};
    return base::BytesReader(data_).ReadAt(buf, off);
  }
  mutable std::atomic<int> reads{0};
  mutable std::atomic<std::size_t> longest{0};

private:
  base::ByteView data_;
  std::int64_t failFrom_;
};

// Bytes count up from first and wrap at 256, so keys made from different values differ in each
// position.
inline Key KeyFromByte(std::uint8_t first) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

inline base::Bytes Pattern(std::size_t n, std::uint32_t seed = 1) {
  base::Bytes b(n);
  // The + 1 keeps seed 0 from starting at state 0, from which the shifts below would produce
  // nothing but zeros.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<std::uint8_t>(x);
  }
  return b;
}

}  // namespace zelvane::cryptofile::testing
