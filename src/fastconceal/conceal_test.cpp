/*
 * Runs the plan, conceal, verify, overlay and restore cycle over small synthetic files, then the
 * ways it can fail. Most cases use MemFile, whose counters show whether a refused call wrote or
 * flushed and whose switches inject read, write and flush failures; one case uses a real
 * descriptor. The AVI fixture serves wherever two separate regions are needed, since a
 * half-finished change takes at least two writes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "fastconceal/conceal.h"
#include "fastconceal/errors.h"
#include "fastconceal/inspect.h"
#include "fastconceal/overlay.h"
#include "fastconceal/test_support.h"
#include "localisation/localisation.h"

namespace zelvane::fastconceal {
namespace {

using namespace std::literals;

using base::Bytes;
using base::Is;
using testing::BE32;
using testing::Box;
using testing::Cat;
using testing::Filler;
using testing::MemFile;
using testing::Str;

// The tests below pick entries by position (2 is png, 4 is avi), so the order matters. The
// 10000-byte body makes each file larger than one fingerprint window, so three windows are read.
// Literals with embedded zero bytes carry the sv suffix, as a plain C string would end at the
// first zero.
std::vector<std::pair<std::string, Bytes>> fixtures() {
  const Bytes body = Filler(10000, 17);
  return {
      {"matroska", Cat({Str("\x1A\x45\xDF\xA3"), body})},
      {"webm", Cat({Str("\x1A\x45\xDF\xA3"), Filler(40, 1), Str("webm"), body})},
      {"png", Cat({Str("\x89PNG\r\n\x1A\n"), body})},
      {"jpeg", Cat({Str("\xFF\xD8\xFF\xE1"), body})},
      {"avi", Cat({Str("RIFF"), BE32(7), Str("AVI LIST"), body})},
      {"mp4", Cat({Box("ftyp", Str("isom\0\0\0\0"sv)), Box("mdat", body)})},
      {"m4v", Cat({Box("free", Filler(10, 2)), Box("ftyp", Str("M4V \0\0\0\0"sv)), Box("mdat", body)})},
      {"mov", Cat({Box("wide", {}), Box("ftyp", Str("qt  \0\0\0\0"sv)), Box("mdat", body)})},
  };
}

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function with a
// result; on failure the caller gets an empty plan.
RecoveryPlan inspect(const Bytes& b) {
  base::BytesReader r(b);
  auto plan = Inspect(&r, static_cast<std::int64_t>(b.size()));
  EXPECT_TRUE(plan.ok()) << plan.error().Text();
  return plan.ok() ? *plan : RecoveryPlan{};
}

// An error without a localised description gives an empty key, so a comparison fails instead of
// dereferencing nothing.
std::string keyOf(const base::Error& err) {
  auto m = localisation::Describe(err);
  return m ? m->Key : "";
}

TEST(FastMode, ConcealOverlayAndRestoreEveryFormat) {
  for (const auto& [name, original] : fixtures()) {
    RecoveryPlan plan = inspect(original);
    ASSERT_EQ(plan.Format, name);
    MemFile f(original);
    IOCounts c = Conceal(&f, plan);
    ASSERT_FALSE(c.err) << name << ": " << c.err.Text();
    std::int64_t regionBytes = 0;
    for (const Region& r : plan.Regions) {
      regionBytes += static_cast<std::int64_t>(r.Original.size());
      EXPECT_EQ(Bytes(f.data.begin() + r.Offset, f.data.begin() + r.Offset + r.Concealed.size()), r.Concealed);
    }
    EXPECT_EQ(c.BytesWritten, regionBytes);
    // verify reads the regions once and the fingerprint reads three full windows, which overlap in
    // files this small: the AVI gives 8 + 12288 = 12296.
    EXPECT_EQ(c.BytesRead, regionBytes + 3 * 4096);
    EXPECT_EQ(f.syncs, 1);
    EXPECT_NE(f.data, original);

    // Concealed, it is no longer recognised, and verifies as concealed.
    base::BytesReader hidden(f.data);
    // Inspect must fail on the signature itself here, before any fingerprint is taken.
    EXPECT_EQ(Inspect(&hidden, plan.Size).error(), ErrUnsupportedFormat) << name;
    EXPECT_FALSE(VerifyConcealed(&f, plan).err) << name;
    EXPECT_EQ(VerifyRestored(&f, plan).err, ErrFileChanged) << name;

    // The overlay shows the original at any offset and length.
    OverlayReader overlay;
    overlay.Source = &f;
    overlay.Regions = plan.Regions;
    // Offsets and lengths fall before, inside and across region edges. In the AVI, with regions at
    // 0 to 3 and 8 to 11, offset 7 with length 4 takes one plain byte and three patched ones.
    for (std::int64_t off : {0, 1, 3, 7, 11, 13, 30, 100}) {
      for (std::size_t len : {1, 4, 5, 9, 64}) {
        Bytes buf(len);
        base::IOResult r = overlay.ReadAt(buf, off);
        ASSERT_EQ(r.n, len);
        EXPECT_EQ(buf, Bytes(original.begin() + off, original.begin() + off + len)) << name << " " << off << "+" << len;
      }
    }

    IOCounts back = Restore(&f, plan);
    ASSERT_FALSE(back.err) << name << ": " << back.err.Text();
    EXPECT_EQ(f.data, original) << name;
    EXPECT_FALSE(VerifyRestored(&f, plan).err);
  }
}

TEST(FastMode, RefusesTheWrongStartingStateWithoutWriting) {
  const Bytes original = fixtures()[4].second;  // avi: two regions
  RecoveryPlan plan = inspect(original);
  {
    MemFile f(original);
    // Restore expects concealed bytes, finds RIFF instead of ZLVN in the first region and stops
    // before any write.
    IOCounts c = Restore(&f, plan);
    EXPECT_EQ(c.err, ErrFileChanged);
    EXPECT_EQ(f.writes + f.syncs, 0);
  }
  MemFile f(original);
  ASSERT_FALSE(Conceal(&f, plan).err);
  // Clears the counts left by the successful Conceal, so the sum below covers the second attempt
  // alone.
  f.writes = f.syncs = 0;
  EXPECT_EQ(Conceal(&f, plan).err, ErrFileChanged);
  EXPECT_EQ(f.writes + f.syncs, 0);

  // Half concealed: only the first region was written.
  MemFile half(original);
  std::copy(plan.Regions[0].Concealed.begin(), plan.Regions[0].Concealed.end(), half.data.begin());
  // Restore accepts the first region and fails on the second, which still holds its original
  // bytes; Conceal already fails on the first. Neither can finish a half-done change, which leaves
  // RepairOriginal.
  EXPECT_EQ(Restore(&half, plan).err, ErrFileChanged);
  EXPECT_EQ(Conceal(&half, plan).err, ErrFileChanged);
  EXPECT_EQ(half.writes, 0);
  IOCounts repaired = RepairOriginal(&half, plan);
  ASSERT_FALSE(repaired.err);
  EXPECT_EQ(half.data, original);
  // Both four-byte regions are written, though the second was already original. BytesRead holds
  // the three windows alone, as repair does not compare region bytes.
  EXPECT_EQ(repaired.BytesWritten, 8);
  EXPECT_EQ(repaired.BytesRead, 3 * 4096);

  // A file changed outside its regions is not repaired.
  MemFile changed(original);
  // Fingerprints are sampled, so the position matters: in this 10016-byte file the windows start
  // at 0, 2960 and 5920, and offset 5000 lies in the middle one.
  changed.data[5000] ^= 1;
  EXPECT_EQ(RepairOriginal(&changed, plan).err, ErrFileChanged);
  EXPECT_EQ(changed.writes, 0);
  // Truncated by one byte: the fingerprint differs.
  MemFile concealed(f.data);
  concealed.data.pop_back();
  // The size that is hashed comes from the plan and so does not change; the last window, one byte
  // shorter, makes the difference.
  EXPECT_EQ(VerifyConcealed(&concealed, plan).err, ErrFileChanged);
  // An invalid plan is refused before anything else.
  RecoveryPlan bad = plan;
  // A repeated region overlaps itself, which validatePlan refuses.
  bad.Regions.push_back(bad.Regions[0]);
  for (IOCounts c : {Conceal(&f, bad), Restore(&f, bad), RepairOriginal(&f, bad), VerifyConcealed(&f, bad)}) {
    EXPECT_EQ(c.err, ErrInvalidRecoveryPlan);
  }
}

TEST(FastMode, WriteAndFlushFailures) {
  const Bytes original = fixtures()[4].second;
  RecoveryPlan plan = inspect(original);
  // failWrite is the number of the write that fails, counted from 1, with 0 for none. written is
  // the expected BytesWritten: 4 when the second region fails after a complete first one, 1 for
  // the short write, 8 when just the flush fails.
  struct Case {
    const char* name;
    int failWrite;
    bool shortWrite, failSync, repair;
    const char* key;
    const char* text;
    const char* param;
    std::int64_t written;
  };
  const std::vector<Case> cases = {
      {"second region", 2, false, false, false, "errors.internal_backend.fast_conceal_write_region_w",
       "fast conceal: write region: injected write failure", "write_err", 4},
      {"short write", 1, true, false, false, "errors.internal_backend.fast_conceal_write_region_w",
       "fast conceal: write region: short write", "write_err", 1},
      {"flush", 0, false, true, false, "errors.internal_backend.fast_conceal_flush_w",
       "fast conceal: flush: injected flush failure", "err", 8},
      {"repair region", 1, false, false, true, "errors.internal_backend.fast_conceal_repair_region_w",
       "fast conceal: repair region: injected write failure", "write_err", 0},
      {"repair flush", 0, false, true, true, "errors.internal_backend.fast_conceal_repair_flush_w",
       "fast conceal: repair flush: injected flush failure", "err", 8},
  };
  for (const Case& c : cases) {
    MemFile f(original);
    f.failWrite = c.failWrite;
    f.shortWrite = c.shortWrite;
    f.failSync = c.failSync;
    IOCounts got = c.repair ? RepairOriginal(&f, plan) : Conceal(&f, plan);
    EXPECT_EQ(keyOf(got.err), c.key) << c.name;
    EXPECT_EQ(got.err.Text(), c.text) << c.name;
    // writeRegions names its parameter write_err, while the flush errors carry err, so the name is
    // checked along with the key.
    EXPECT_EQ(localisation::Describe(got.err)->Parameters.count(c.param), 1u) << c.name;
    EXPECT_EQ(got.BytesWritten, c.written) << c.name;
    if (c.failWrite == 2) {
      EXPECT_EQ(f.writes, 2) << "no region after the failed one";
    }
  }
  // A region read that fails for another reason than the end of the file.
  MemFile f(original);
  // The first region at 0 is read in full and the second at 8 fails, so BytesRead stays at 4 and
  // the fingerprint is not reached.
  f.readFailFrom = 8;
  IOCounts got = VerifyRestored(&f, plan);
  EXPECT_EQ(keyOf(got.err), "errors.internal_backend.fast_conceal_verify_region_w");
  EXPECT_EQ(got.BytesRead, 4);
}

TEST(FastMode, ReadOnlyDescriptorFailsTheWrite) {
  const Bytes original = fixtures()[2].second;
  RecoveryPlan plan = inspect(original);
  char path[] = "/tmp/fastconceal-ro-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, original.data(), original.size()), static_cast<ssize_t>(original.size()));
  ::close(fd);
  auto ro = base::File::Open(path, O_RDONLY);
  ASSERT_TRUE(ro.ok());
  // Verification needs read access alone and passes, so the failure comes from the first write.
  // EBADF must still be found through the localised wrapper.
  IOCounts got = Conceal(&*ro, plan);
  EXPECT_EQ(keyOf(got.err), "errors.internal_backend.fast_conceal_write_region_w");
  EXPECT_EQ(base::ErrnoOf(got.err), EBADF);
  // Opened before the name is removed: the descriptor keeps the file usable, and a later failed
  // assertion leaves nothing behind in /tmp.
  auto rw = base::File::Open(path, O_RDWR);
  ::unlink(path);
  ASSERT_TRUE(rw.ok());
  // Succeeds only from the original state, so it also shows that the refused write changed
  // nothing.
  ASSERT_FALSE(Conceal(&*rw, plan).err);
  ASSERT_FALSE(VerifyConcealed(&*rw, plan).err);
  ASSERT_FALSE(Restore(&*rw, plan).err);
  Bytes back(original.size());
  EXPECT_EQ(rw->ReadAt(back, 0).n, original.size());
  EXPECT_EQ(back, original);
}

TEST(OverlayReader, EdgesAndSourceErrors) {
  const Bytes original = fixtures()[4].second;
  RecoveryPlan plan = inspect(original);
  MemFile f(original);
  ASSERT_FALSE(Conceal(&f, plan).err);
  OverlayReader overlay;
  overlay.Source = &f;
  overlay.Regions = plan.Regions;
  // A read that ends at the end of the file: patched bytes with the end.
  Bytes tail(20);
  // Starts five bytes before the end with room for 20, so the count is 5 and the error is the end
  // of the file.
  base::IOResult r = overlay.ReadAt(tail, static_cast<std::int64_t>(original.size()) - 5);
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(r.err, base::ErrEOF);
  // A whole-file read that hits the end is patched too.
  Bytes all(original.size() + 10);
  r = overlay.ReadAt(all, 0);
  EXPECT_EQ(r.err, base::ErrEOF);
  all.resize(r.n);
  EXPECT_EQ(all, original);
  EXPECT_EQ(overlay.ReadAt(tail, -1).err, ErrInvalidRecoveryPlan);
  OverlayReader empty;
  EXPECT_EQ(empty.ReadAt(tail, 0).err, ErrInvalidRecoveryPlan);
  // Another source error: the count and the buffer as read, unpatched.
  class Partial final : public base::ReaderAt {
  public:
    // Keeps a reference, so the bytes passed in must outlive the reader; here they belong to f.
    explicit Partial(const Bytes& d) : d_(d) {}
    base::IOResult ReadAt(base::MutableByteView b, std::int64_t off) const override {
      std::size_t n = std::min<std::size_t>(b.size(), 6);
      std::copy_n(d_.begin() + off, n, b.begin());
      return {n, base::NewError("injected read failure")};
    }

  private:
    const Bytes& d_;
  } partial(f.data);
  overlay.Source = &partial;
  Bytes head(12);
  r = overlay.ReadAt(head, 0);
  // Six bytes cover the whole first region, so a patched buffer would begin with RIFF; the ZLVN
  // below shows that the overlay left it alone.
  EXPECT_EQ(r.n, 6u);
  EXPECT_EQ(r.err.Text(), "injected read failure");
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 4), Str("ZLVN"));
}

}  // namespace
}  // namespace zelvane::fastconceal
