/*
 * Checks Copy and CopyReader by the bytes that reach an in-memory writer and, for Copy, by how
 * many reads fetched them and how large they were. The source derives its bytes from their
 * offsets, so a piece taken from the wrong place shows in a comparison of one byte. A plain
 * ReaderAt and one that is also a PassOpener take Copy through its different choices of buffer and
 * read size.
 */
#include "rangehttp/copy.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "rangehttp/range.h"

namespace zelvane::rangehttp {
namespace {

// A source of a given size whose byte at i is i mod 251; it may end early.
class PatternReader : public base::ReaderAt {
public:
  PatternReader(std::int64_t size, std::int64_t endsAt) : size_(size), endsAt_(endsAt) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    ++reads;
    std::int64_t end = std::min(size_, endsAt_);
    if (off >= end) return {0, base::ErrEOF};
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), end - off));
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((off + static_cast<std::int64_t>(i)) % 251);
    // A short read hands over its bytes together with ErrEOF, so Copy has to write them before it
    // acts on the error.
    return {n, n < buf.size() ? base::ErrEOF : base::Error()};
  }
  mutable int reads = 0;

private:
  std::int64_t size_;
  std::int64_t endsAt_;
};

class CountingWriter : public base::Writer {
public:
  base::IOResult Write(base::ByteView b) override {
    ++writes;
    // Runs inside Write, before the bytes are kept: a cancel made here leaves this write
    // successful and is first seen at Copy's next context test.
    if (cancelAfterFirst) cancelAfterFirst();
    data.insert(data.end(), b.begin(), b.end());
    return {b.size(), {}};
  }
  int writes = 0;
  std::vector<std::uint8_t> data;
  std::function<void()> cancelAfterFirst;
};

TEST(Copy, MillionBytesInFourSteps) {
  PatternReader src(2000000, 2000000);
  CountingWriter w;
  base::Context bg;
  ASSERT_TRUE(Copy(&bg, &bg, &w, &src, 5, 1000000).ok());
  // Without a PassOpener the pieces are 262144 bytes: three make 786432, and the fourth read asks
  // for the remaining 213568.
  EXPECT_EQ(src.reads, 4);
  EXPECT_EQ(w.writes, 4);
  ASSERT_EQ(w.data.size(), 1000000u);
  EXPECT_EQ(w.data[0], 5);
  EXPECT_EQ(w.data[999999], (5 + 999999) % 251);
}

// A source that, like a decrypting reader, can open passes; it records how
// the body was read.
class ChunkedReader final : public PatternReader, public base::PassOpener {
public:
  explicit ChunkedReader(std::int64_t size) : PatternReader(size, size) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    // Records the size asked for, not the size returned, which shows the buffer Copy chose.
    readSizes.push_back(buf.size());
    return PatternReader::ReadAt(buf, off);
  }
  std::unique_ptr<base::Reader> OpenPass(std::int64_t, std::int64_t) const override {
    ++passes;
    return nullptr;  // the caller then reads at offsets
  }
  mutable std::vector<std::size_t> readSizes;
  mutable int passes = 0;
};

// A short body from such a source is read in one read, with no pass; a
// longer one goes through a pass in copy-buffer pieces.
TEST(Copy, ShortBodyOfChunkedReaderInOneRead) {
  struct Case {
    std::int64_t length;
    int passes;
    std::vector<std::size_t> reads;
  };
  const std::int64_t whole = static_cast<std::int64_t>(kWholeBodySize);
  const std::size_t piece = kCopyBufferSize;
  // The second case is one byte too long for the copy buffer and needs the larger pooled one.
  // kWholeBodySize itself still counts as short; one byte more opens a pass and splits into four
  // pieces of 262144 and one of 1.
  for (const Case& c : {Case{1000, 0, {1000}}, Case{static_cast<std::int64_t>(piece) + 1, 0, {piece + 1}},
                        Case{whole, 0, {kWholeBodySize}},
                        Case{whole + 1, 1, {piece, piece, piece, piece, 1}}}) {
    ChunkedReader src(3 * whole);
    CountingWriter w;
    base::Context bg;
    ASSERT_TRUE(Copy(&bg, &bg, &w, &src, 7, c.length).ok()) << c.length;
    EXPECT_EQ(src.passes, c.passes) << c.length;
    EXPECT_EQ(src.readSizes, c.reads) << c.length;
    ASSERT_EQ(w.data.size(), static_cast<std::size_t>(c.length));
    EXPECT_EQ(w.data[0], 7);
    EXPECT_EQ(w.data.back(), (7 + c.length - 1) % 251) << c.length;
  }
}

// The one read asks for 1000 bytes and gets 900 with ErrEOF. With 100 still owed, Copy passes the
// error on instead of reporting success.
TEST(Copy, EarlyEndReturnsEOFAfterWriting) {
  PatternReader src(1000, 900);
  CountingWriter w;
  base::Context bg;
  auto st = Copy(&bg, &bg, &w, &src, 0, 1000);
  EXPECT_EQ(st.error(), base::ErrEOF);
  EXPECT_EQ(w.data.size(), 900u);
}

TEST(Copy, ContextsAndArguments) {
  PatternReader src(10, 10);
  CountingWriter w;
  base::Context bg;
  auto [ended, cancel] = base::WithCancel(bg);
  cancel();
  EXPECT_EQ(Copy(&bg, &ended, &w, &src, 0, 10).error(), base::ErrCanceled);
  EXPECT_EQ(Copy(&ended, &bg, &w, &src, 0, 10).error(), base::ErrCanceled);
  EXPECT_EQ(w.writes, 0);
  EXPECT_EQ(Copy(nullptr, &bg, &w, &src, 0, 1).error(), ErrUnsatisfiableRange);
  EXPECT_EQ(Copy(&bg, &bg, nullptr, &src, 0, 1).error(), ErrUnsatisfiableRange);
  EXPECT_EQ(Copy(&bg, &bg, &w, nullptr, 0, 1).error(), ErrUnsatisfiableRange);
  EXPECT_EQ(Copy(&bg, &bg, &w, &src, -1, 1).error(), ErrUnsatisfiableRange);
  EXPECT_EQ(Copy(&bg, &bg, &w, &src, 0, -1).error(), ErrUnsatisfiableRange);
  EXPECT_TRUE(Copy(&bg, &bg, &w, &src, 3, 0).ok());
  // Still zero after all the calls above: ended contexts, bad arguments and an empty window are
  // each settled before the first read.
  EXPECT_EQ(src.reads, 0);
}

// The body would take four pieces. The cancel comes during the first write, so the loop stops at
// the test before the second read.
TEST(Copy, SessionEndedMidCopyStopsBeforeNextWrite) {
  PatternReader src(1 << 20, 1 << 20);
  CountingWriter w;
  base::Context bg;
  auto [session, cancel] = base::WithCancel(bg);
  w.cancelAfterFirst = cancel;
  EXPECT_EQ(Copy(&bg, &session, &w, &src, 0, 1 << 20).error(), base::ErrCanceled);
  EXPECT_EQ(w.writes, 1);
}

TEST(CopyReader, WholeStream) {
  std::vector<std::uint8_t> data(600000, 7);
  base::BytesReader r(data);
  CountingWriter w;
  // At most 262144 bytes fit a read, so 600000 take at least three; the ErrEOF that ends the
  // stream is not reported as an error.
  CopyResult res = CopyReader(&w, &r);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, 600000);
  EXPECT_EQ(w.data, data);
  EXPECT_EQ(CopyReader(nullptr, &r).err, ErrUnsatisfiableRange);
}

}  // namespace
}  // namespace zelvane::rangehttp
