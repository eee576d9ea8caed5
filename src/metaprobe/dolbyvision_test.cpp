#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "metaprobe/infer.h"
#include "metaprobe/internal.h"

namespace zelvane::metaprobe {
namespace {

using internal::containsDolbyVisionBox;

std::string be32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

std::string box(const std::string& type, const std::string& payload) {
  return be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}

std::string box64(const std::string& type, const std::string& payload) {
  std::uint64_t size = 16 + payload.size();
  return be32(1) + type + be32(static_cast<std::uint32_t>(size >> 32)) + be32(static_cast<std::uint32_t>(size)) +
         payload;
}

bool walk(const std::string& s) { return containsDolbyVisionBox(base::AsBytes(s)); }

// The walks below are bounded in this thread's CPU time, not in wall time:
// they must stay linear, and a quadratic walk over millions of boxes would
// take hours, while a loaded machine or a sanitized build only stretches a
// linear one by a constant.
std::chrono::nanoseconds threadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
constexpr std::chrono::seconds kLinearWalkBound{30};

// A sample description the way a muxer writes it: version, entry count,
// then the entry; the walk resynchronises past the fields.
std::string movie(const std::string& sampleEntry) {
  std::string stsd = box("stsd", std::string("\0\0\0\0\0\0\0\x01", 8) + sampleEntry);
  return box("ftyp", "isom") +
         box("moov", box("trak", box("mdia", box("minf", box("stbl", stsd))))) + box("mdat", std::string(64, '\x55'));
}

TEST(DolbyVision, BoxWalk) {
  const std::string visual(78, '\0');  // the fixed fields of a visual sample entry
  const std::string hvcC = box("hvcC", std::string(23, '\x01'));
  const std::string dvcC = box("dvcC", std::string(24, '\x02'));
  struct Case {
    const char* what;
    std::string data;
    bool want;
  } cases[] = {
      {"dvcC inside hvc1", movie(box("hvc1", visual + hvcC + dvcC)), true},
      {"dvvC inside hev1 after junk", movie(box("hev1", visual + "\x01\x02\x03" + box("dvvC", "xx"))), true},
      {"dvh1 sample entry", movie(box("dvh1", visual + hvcC)), true},
      {"dvhe sample entry", movie(box("dvhe", visual)), true},
      {"encv with dvcC", movie(box("encv", visual + dvcC)), true},
      {"plain HEVC", movie(box("hvc1", visual + hvcC)), false},
      {"plain AVC", movie(box("avc1", visual + box("avcC", "....") + dvcC.substr(0, 8))), false},
      // A dvcC inside an avc1 entry: avc1 is neither a container nor
      // scanned, and the walk jumps over it whole.
      {"dvcC hidden in avc1", movie(box("avc1", visual + dvcC)), false},
      {"under meta/ilst", box("meta", box("ilst", box("dvvC", ""))), true},
      {"64-bit size", box64("moov", box("trak", dvcC)), true},
      {"zero-size box skipped byte by byte", be32(0) + "mdat" + dvcC, true},
      {"oversized box skipped", be32(0xFFFFFFF0) + "moov" + "...." + dvcC, true},
      {"64-bit size cut short", be32(1) + "moov" + "1234", false},
      {"huge 64-bit size", be32(1) + "moov" + be32(0xFFFFFFFF) + be32(0xFFFFFFFF) + dvcC, true},
      {"nothing", std::string(4096, '\0'), false},
      {"too short", "dvcC", false},
      {"empty", "", false},
      {"type only at the tail", std::string(100, 'x') + be32(8) + "dvc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk(c.data), c.want) << c.what;
  }
}

TEST(DolbyVision, NestingIsBounded) {
  // Containers nested within the depth bound are walked; far deeper nesting
  // neither recurses without bound nor takes long.
  auto nested = [](int depth) {
    std::string out;
    out.reserve(static_cast<std::size_t>(depth) * 8 + 8);
    for (int i = 0; i < depth; ++i) out += be32(static_cast<std::uint32_t>(8 * (depth - i) + 8)) + "moov";
    return out + box("dvcC", "");
  };
  EXPECT_TRUE(walk(nested(internal::kMaxBoxDepth)));
  EXPECT_FALSE(walk(nested(internal::kMaxBoxDepth + 2)));
  // The clock covers the walk alone: building two million boxes is slow in
  // a sanitized build, and is not what is bounded.
  const std::string deep = nested(2000000);
  const auto start = threadCPU();
  EXPECT_FALSE(walk(deep));
  EXPECT_LT(threadCPU() - start, kLinearWalkBound);
}

TEST(DolbyVision, FullWindowOfTinyBoxes) {
  // 16 MiB of nine-byte sample entries, each scanned, and junk between
  // them: the walk stays linear in its window.
  std::string unit = be32(9) + "hvc1" + "x" + "\x01\x02\x03";
  std::string data;
  data.reserve(16 * 1024 * 1024);
  while (data.size() + unit.size() <= 16 * 1024 * 1024) data += unit;
  const auto start = threadCPU();
  EXPECT_FALSE(walk(data));
  EXPECT_LT(threadCPU() - start, kLinearWalkBound);
}

// A large file of zeros with a few pieces placed in it.
class SparseReader final : public base::ReaderAt {
public:
  SparseReader(std::int64_t size, std::int64_t at, std::string piece) : size_(size), at_(at), piece_(std::move(piece)) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    ++reads;
    if (failHead && off == 0) return {0, base::NewError("device gone")};
    if (off >= size_) return {0, base::ErrEOF};
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(size_ - off, static_cast<std::int64_t>(buf.size())));
    std::memset(buf.data(), 0, n);
    for (std::size_t i = 0; i < piece_.size(); ++i) {
      std::int64_t pos = at_ + static_cast<std::int64_t>(i);
      if (pos >= off && pos < off + static_cast<std::int64_t>(n)) buf[static_cast<std::size_t>(pos - off)] = piece_[i];
    }
    return {n, n < buf.size() ? base::ErrEOF : base::Error()};
  }
  mutable int reads = 0;
  bool failHead = false;

private:
  std::int64_t size_, at_;
  std::string piece_;
};

TEST(DolbyVision, HeadAndTailWindows) {
  constexpr std::int64_t MiB = 1024 * 1024;
  const std::string dvcC = box("dvcC", std::string(24, '\x02'));
  struct Case {
    std::int64_t size, at;
    bool want;
    int reads;
  } cases[] = {
      {100 * MiB, 1000, true, 1},
      {100 * MiB, 100 * MiB - 100, true, 2},
      {100 * MiB, 50 * MiB, false, 2},  // between the windows
      {20 * MiB, 10 * MiB, true, 1},    // windows overlap under 32 MiB
      {1 * MiB, 1 * MiB - 32, true, 1},
  };
  for (const Case& c : cases) {
    SparseReader r(c.size, c.at, dvcC);
    EXPECT_EQ(DetectDolbyVision(&r, c.size), c.want) << c.size << " " << c.at;
    EXPECT_EQ(r.reads, c.reads);
  }
  // A head that cannot be read answers no, even with a box in the tail.
  SparseReader broken(100 * MiB, 100 * MiB - 100, dvcC);
  broken.failHead = true;
  EXPECT_FALSE(DetectDolbyVision(&broken, 100 * MiB));
  EXPECT_EQ(broken.reads, 1);
  SparseReader tiny(7, 0, "dvcC");
  EXPECT_FALSE(DetectDolbyVision(&tiny, 7));
  EXPECT_EQ(tiny.reads, 0);
  EXPECT_FALSE(DetectDolbyVision(nullptr, 1000));
}

}  // namespace
}  // namespace zelvane::metaprobe
