/*
 * Checks the byte-stream helpers against scripted and real sources. A reader that hands out a few
 * bytes per call drives ReadFull and ReadRandom through short reads, early ends and failures, so
 * the tests can tell a complete fill from a clean end and from a partial one. Temporary-file and
 * device tests then cover positioned reads shared by threads, a read across the end of the file,
 * and a failed write.
 */
#include "base/io.h"

#include <fcntl.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/random.h"

namespace zelvane::base {
namespace {

// Delivers its data a few bytes at a time, then ends with the given error.
class PieceReader final : public Reader {
public:
  PieceReader(Bytes data, std::size_t piece, Error end) : data_(std::move(data)), piece_(piece), end_(end) {}
  IOResult Read(MutableByteView buf) override {
    // The end error comes alone, on the read after the last byte: 12 bytes in pieces of 3 take
    // four clean reads, and a caller wanting 12 never meets it.
    if (pos_ >= data_.size()) return {0, end_};
    std::size_t n = std::min({piece_, buf.size(), data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, Error()};
  }

private:
  Bytes data_;
  std::size_t piece_, pos_ = 0;
  Error end_;
};

TEST(IO, ReadFullOutcomes) {
  const Error broken = NewError("device gone");
  struct Case {
    std::size_t have;
    Error end;
    std::size_t want;
    Error err;
    std::size_t n;
  } cases[] = {
      {12, ErrEOF, 12, Error(), 12},            // pieces add up
      {20, ErrEOF, 12, Error(), 12},            // more than needed
      {11, ErrEOF, 12, ErrUnexpectedEOF, 11},   // ends part-way
      {0, ErrEOF, 12, ErrEOF, 0},               // nothing at all
      {5, broken, 12, broken, 5},               // fails part-way
  };
  for (const auto& c : cases) {
    PieceReader r(Bytes(c.have, 7), 3, c.end);
    Bytes buf(c.want);
    IOResult got = ReadFull(r, buf);
    EXPECT_EQ(got.n, c.n);
    EXPECT_TRUE(c.err ? Is(got.err, c.err) : !got.err) << got.err.Text();
  }
}

TEST(IO, RandomDrawsUseReadFullSemantics) {
  PieceReader pieces(Bytes(32, 1), 5, ErrEOF);
  Bytes key(32);
  EXPECT_TRUE(ReadRandom(&pieces, key).ok());
  // One read yields 11 of the 12 bytes, so the end falls part-way and must surface as an error,
  // not as a short nonce.
  PieceReader shortSource(Bytes(11, 1), 11, ErrEOF);
  Bytes nonce(12);
  Status s = ReadRandom(&shortSource, nonce);
  EXPECT_TRUE(Is(s.error(), ErrUnexpectedEOF));
  Bytes a(32), b(32);
  ASSERT_TRUE(ReadRandom(nullptr, a).ok());
  ASSERT_TRUE(ReadRandom(nullptr, b).ok());
  EXPECT_NE(a, b);
  std::string id = NewRandomID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, NewRandomID());
}

TEST(IO, FileServesConcurrentPositionedReads) {
  char tmpl[] = "/tmp/zelvane-io-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  Fd owner(fd);
  std::string path = tmpl;
  Bytes data(1 << 20);
  // The shift term makes neighbouring 256-byte blocks differ (byte 0 is 0, byte 256 is 1), so a
  // read that lands one block off is noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
  {
    auto f = File::Open(path, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f->Write(data).err);
  }
  auto f = File::Open(path, O_RDONLY);
  ASSERT_TRUE(f.ok());
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Bytes buf(4096);
      for (int k = 0; k < 200; ++k) {
        // The modulus keeps off + 4096 inside the file, so a short read here is a failure and not
        // the end of the data.
        std::int64_t off = static_cast<std::int64_t>((t * 7919 + k * 104729) % (data.size() - buf.size()));
        IOResult r = f->ReadAt(buf, off);
        if (r.err || !std::equal(buf.begin(), buf.end(), data.begin() + off)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  Bytes tail(10);
  // Starts 4 bytes before the end with room for 10: the count and the end error arrive together.
  IOResult r = f->ReadAt(tail, static_cast<std::int64_t>(data.size()) - 4);
  EXPECT_EQ(r.n, 4u);
  EXPECT_TRUE(Is(r.err, ErrEOF));
  unlink(path.c_str());
}

TEST(IO, WriteToFullDeviceFails) {
  auto f = File::Open("/dev/full", O_WRONLY);
  ASSERT_TRUE(f.ok());
  Bytes data(100, 1);
  IOResult r = f->Write(data);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(ErrnoOf(r.err), ENOSPC);
}

}  // namespace
}  // namespace zelvane::base
