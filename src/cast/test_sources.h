// A fake conversion for the casting tests: a stream of known bytes (byte i
// is patternByte(i)) delivered in random chunks after random short delays,
// whose Close ends the stream at the next read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "base/io.h"
#include "serverhost/sources.h"

namespace zelvane::cast::testing {

// The multiple of 131 alone would repeat every 256 bytes; the shifted term adds one more every
// 512, so data from a wrong offset shows up. Bytes 0 and 256 are both 0, but byte 512 is 1: 67072
// + 1, masked to 8 bits.
inline std::uint8_t patternByte(std::int64_t i) { return static_cast<std::uint8_t>((i * 131 + (i >> 9)) & 0xFF); }

class FakeConversion final : public base::Reader, public base::Closer {
public:
  // The seed fixes the draws, so equal buffer sizes give equal chunks and delays; a maxDelayMicros
  // of 0 turns the delays off.
  FakeConversion(std::int64_t total, unsigned seed, int maxDelayMicros = 300)
      : total_(total), rng_(seed), maxDelay_(maxDelayMicros) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (closed_) return {0, base::ErrClosed};
    std::int64_t n;
    int delay;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (pos_ >= total_) return {0, base::ErrEOF};
      // The range starts at 1, so buf must not be empty.
      n = std::uniform_int_distribution<std::int64_t>(1, static_cast<std::int64_t>(buf.size()))(rng_);
      delay = maxDelay_ > 0 ? std::uniform_int_distribution<int>(0, maxDelay_)(rng_) : 0;
      if (n > total_ - pos_) n = total_ - pos_;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    // Looked at again because Close may have come during the sleep; the chunk is then dropped and
    // pos_ stays.
    if (closed_) return {0, base::ErrClosed};
    for (std::int64_t k = 0; k < n; ++k) buf[static_cast<std::size_t>(k)] = patternByte(pos_ + k);
    pos_ += n;
    // The last chunk carries its bytes and ErrEOF together. With a total of 10, 7 delivered and 5
    // drawn, this read returns 3 bytes with ErrEOF and the next returns none with ErrEOF.
    return {static_cast<std::size_t>(n), pos_ >= total_ ? base::ErrEOF : base::Error()};
  }
  base::Status Close() override {
    closed_ = true;
    // Counts repeated calls too, so a test can tell one close from two.
    ++closes;
    return {};
  }
  std::atomic<int> closes{0};

private:
  const std::int64_t total_;
  std::mutex mu_;
  std::mt19937 rng_;
  const int maxDelay_;
  std::int64_t pos_ = 0;
  std::atomic<bool> closed_{false};
};

// Counts its closes.
class CountingCloser final : public base::Closer {
public:
  base::Status Close() override {
    ++closes;
    return {};
  }
  std::atomic<int> closes{0};
};

// Reader and Closer share the one object, and the test's own pointer can still read its closes
// afterwards.
inline servermode::CompatibleMediaSource sourceOf(const std::shared_ptr<FakeConversion>& c, std::string jobID = "job") {
  servermode::CompatibleMediaSource s;
  s.Reader = c;
  s.Closer = c;
  s.JobID = std::move(jobID);
  s.MIMEType = "video/mp4";
  return s;
}

}  // namespace zelvane::cast::testing
