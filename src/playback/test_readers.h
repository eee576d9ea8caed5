// Readers for the playback tests: bytes in memory, a synthetic pattern of
// any size, and wrappers that fail or block on demand.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/io.h"

namespace zelvane::playback::testing {

inline std::uint8_t PatternByte(std::int64_t off) { return static_cast<std::uint8_t>((off * 7 + off / 251) % 256); }

// Byte i is PatternByte(i); nothing is held in memory.
class PatternReader : public base::ReaderAt {
public:
  explicit PatternReader(std::int64_t size) : size_(size) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    reads.fetch_add(1);
    if (off < 0) return {0, base::NewError("negative offset")};
    if (off >= size_) return {0, base::ErrEOF};
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size_ - off));
    for (std::size_t i = 0; i < n; ++i) buf[i] = PatternByte(off + static_cast<std::int64_t>(i));
    return {n, n < buf.size() ? base::ErrEOF : base::Error()};
  }
  std::int64_t size() const { return size_; }
  mutable std::atomic<int> reads{0};

private:
  std::int64_t size_;
};

// Owns its bytes.
class MemoryReader : public base::ReaderAt {
public:
  explicit MemoryReader(base::Bytes data) : data_(std::move(data)) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    return base::BytesReader(data_).ReadAt(buf, off);
  }

private:
  base::Bytes data_;
};

// Runs a hook before delegating each read (to fail, count or block).
class HookReader : public base::ReaderAt {
public:
  HookReader(std::shared_ptr<const base::ReaderAt> inner, std::function<base::Error(std::int64_t off)> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  ~HookReader() override {
    if (onDestroy) onDestroy();
  }
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    if (auto e = hook_(off)) return {0, e};
    return inner_->ReadAt(buf, off);
  }
  std::function<void()> onDestroy;

private:
  std::shared_ptr<const base::ReaderAt> inner_;
  std::function<base::Error(std::int64_t)> hook_;
};

// A one-shot gate: Wait blocks until Open.
class Gate {
public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace zelvane::playback::testing
