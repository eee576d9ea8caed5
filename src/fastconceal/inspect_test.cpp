/*
 * Checks format recognition, fingerprinting and plan validation on small files built in memory.
 * Inspect runs over byte buffers, and its plan is compared with the expected format and regions
 * and with a fingerprint recomputed from those regions. Fingerprint is then checked against a
 * digest assembled step by step in the test, which pins down the exact layout that is hashed. Each
 * test builds its own data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "fastconceal/errors.h"
#include "fastconceal/fingerprint.h"
#include "fastconceal/inspect.h"
#include "fastconceal/test_support.h"

namespace zelvane::fastconceal {
namespace {

using namespace std::literals;

using base::Bytes;
using base::Is;
using testing::BE32;
using testing::Box;
using testing::Cat;
using testing::Filler;
using testing::Str;

// States the buffer's true length as the file size; tests that need the two to differ call Inspect
// themselves.
base::Result<RecoveryPlan> inspectBytes(const Bytes& b) {
  base::BytesReader r(b);
  return Inspect(&r, static_cast<std::int64_t>(b.size()));
}

// The EBML header ID, shared by Matroska and WebM, so only the text "webm" further on in the probe
// tells them apart.
const Bytes kMKV = Str("\x1A\x45\xDF\xA3");

TEST(Inspect, RecognisesEveryFormat) {
  struct Case {
    const char* name;
    Bytes file;
    const char* format;
    const char* mime;
    std::vector<std::pair<std::int64_t, std::string>> regions;
  };
  const Bytes body = Filler(3000, 9);
  // Region offsets follow from the box sizes. An empty "free" box takes 8 bytes, so the "ftyp"
  // after it starts at 8 and its type field at 12, where the second region sits. The 64-bit box is
  // 4 + 4 + 8 + 8 = 24 bytes, which puts the type at 28. When "ftyp" comes first its type is at 4,
  // already inside the 8-byte region at 0, so one region is expected.
  const std::vector<Case> cases = {
      {"matroska", Cat({kMKV, body}), "matroska", "video/x-matroska", {{0, "ZLVN"}}},
      {"webm late in the header", Cat({kMKV, Filler(700, 3), Str("webm"), body}), "webm", "video/webm", {{0, "ZLVN"}}},
      {"png", Cat({Str("\x89PNG\r\n\x1A\n"), body}), "png", "image/png", {{0, "ZLVNMARK"}}},
      {"jpeg", Cat({Str("\xFF\xD8\xFF\xE0"), body}), "jpeg", "image/jpeg", {{0, "ZLV"}}},
      {"avi", Cat({Str("RIFF"), BE32(0), Str("AVI LIST"), body}), "avi", "video/x-msvideo", {{0, "ZLVN"}, {8, "MARK"}}},
      {"mp4 ftyp first", Cat({Box("ftyp", Str("isom\0\0\0\0"sv)), Box("mdat", body)}), "mp4", "video/mp4",
       {{0, std::string("\0\0\0\x02zlvn", 8)}}},
      {"m4v after free", Cat({Box("free", {}), Box("ftyp", Str("M4V \0\0\0\0"sv)), Box("mdat", body)}), "m4v",
       "video/x-m4v", {{0, std::string("\0\0\0\x02zlvn", 8)}, {12, "zlvn"}}},
      {"M4VH", Cat({Box("ftyp", Str("M4VH\0\0\0\0"sv)), body}), "m4v", "video/x-m4v", {{0, std::string("\0\0\0\x02zlvn", 8)}}},
      {"M4VP", Cat({Box("ftyp", Str("M4VP\0\0\0\0"sv)), body}), "m4v", "video/x-m4v", {{0, std::string("\0\0\0\x02zlvn", 8)}}},
      {"quicktime after a 64-bit box",
       Cat({BE32(1), Str("wide"), Bytes{0, 0, 0, 0, 0, 0, 0, 24}, Bytes(8, 0), Box("ftyp", Str("qt  \0\0\0\0"sv)), body}),
       "mov", "video/quicktime", {{0, std::string("\0\0\0\x02zlvn", 8)}, {28, "zlvn"}}},
      {"ftyp box running to the end", Cat({BE32(0), Str("ftyp"), Str("avc1\0\0\0\0"sv), body}), "mp4", "video/mp4",
       {{0, std::string("\0\0\0\x02zlvn", 8)}}},
  };
  for (const Case& c : cases) {
    auto plan = inspectBytes(c.file);
    // An ASSERT, because the lines below dereference the plan, which a failed result does not
    // hold.
    ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error().Text();
    EXPECT_EQ(plan->Format, c.format) << c.name;
    EXPECT_EQ(plan->MIMEType, c.mime) << c.name;
    EXPECT_EQ(plan->Size, static_cast<std::int64_t>(c.file.size()));
    EXPECT_EQ(plan->ProbedBytes, static_cast<std::int64_t>(c.file.size()));
    ASSERT_EQ(plan->Regions.size(), c.regions.size()) << c.name;
    for (std::size_t i = 0; i < c.regions.size(); ++i) {
      const Region& r = plan->Regions[i];
      EXPECT_EQ(r.Offset, c.regions[i].first) << c.name;
      EXPECT_EQ(base::AsString(r.Concealed), c.regions[i].second) << c.name;
      EXPECT_EQ(r.Original, Bytes(c.file.begin() + r.Offset, c.file.begin() + r.Offset + r.Original.size())) << c.name;
    }
    base::BytesReader rd(c.file);
    EXPECT_EQ(plan->Fingerprint, Fingerprint(&rd, plan->Size, plan->Regions).Fingerprint) << c.name;
  }
}

TEST(Inspect, Unsupported) {
  // 32 boxes of 8 bytes use up the whole walk, so an "ftyp" appended after them is not reached.
  Bytes thirtyTwoBoxes;
  for (int i = 0; i < 32; ++i) {
    Bytes b = Box("free", {});
    thirtyTwoBoxes.insert(thirtyTwoBoxes.end(), b.begin(), b.end());
  }
  const Bytes ftyp = Box("ftyp", Str("isom\0\0\0\0"sv));
  struct Case {
    const char* name;
    Bytes file;
  };
  // The box cases stop the walk in different ways: a size of 4 is less than the 8-byte header,
  // 4000 runs past the file, and 2^63 does not fit a signed 64-bit offset. In the cut header case
  // the box begins at 12 and its 64-bit size would fill bytes 20 to 27, but the file ends after 22
  // bytes.
  const std::vector<Case> cases = {
      {"wave", Cat({Str("RIFF"), BE32(0), Str("WAVEfmt "), Filler(64, 1)})},
      {"png cut after 7 bytes", Str("\x89PNG\r\n\x1A")},
      {"avi shorter than 12 bytes", Str("RIFF\0\0\0\0AVI"sv)},
      {"ftyp as 33rd box", Cat({thirtyTwoBoxes, ftyp})},
      {"box smaller than its header", Cat({BE32(4), Str("free"), ftyp})},
      {"box past the end", Cat({BE32(4000), Str("free"), ftyp})},
      {"64-bit size of 2^63", Cat({BE32(1), Str("wide"), Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}, ftyp})},
      {"64-bit size header outside the probe", Cat({Box("free", Filler(4, 1)), BE32(1), Str("wide"), Bytes{0, 0}})},
      {"ftyp without a brand", Cat({Box("ftyp", Str("isom")), Filler(40, 1)})},
      {"probe under 16 bytes", ftyp.size() >= 16 ? Bytes(ftyp.begin(), ftyp.begin() + 15) : ftyp},
      {"text", Str("hello, this is not media at all")},
  };
  for (const Case& c : cases) {
    auto plan = inspectBytes(c.file);
    ASSERT_FALSE(plan.ok()) << c.name << " gave " << plan->Format;
    EXPECT_EQ(plan.error(), ErrUnsupportedFormat) << c.name << ": " << plan.error().Text();
  }
  // The 32nd box is still found.
  Bytes thirtyOne(thirtyTwoBoxes.begin(), thirtyTwoBoxes.end() - 8);
  // 31 empty boxes fill 248 bytes, so "ftyp" starts at 248 and its type, the second region, at
  // 252.
  auto found = inspectBytes(Cat({thirtyOne, ftyp}));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Regions.size(), 2u);
  EXPECT_EQ(found->Regions[1].Offset, 31 * 8 + 4);

  base::BytesReader r(ftyp);
  // An empty file and a missing reader count as unsupported, while the failed read below keeps its
  // own error, so a caller can tell a read fault from an unknown format.
  EXPECT_EQ(Inspect(&r, 0).error(), ErrUnsupportedFormat);
  EXPECT_EQ(Inspect(nullptr, 100).error(), ErrUnsupportedFormat);
  testing::MemFile failing(Cat({kMKV, Filler(100, 1)}));
  failing.readFailFrom = 0;
  base::Error err = Inspect(&failing, 104).error();
  EXPECT_EQ(err.Text(), "fast conceal: probe: injected read failure");
  EXPECT_FALSE(Is(err, ErrUnsupportedFormat));
}

TEST(Inspect, ProbeIsAtMostOneMiB) {
  // "webm" starts 100 bytes beyond the 1 MiB limit, so the format has to stay "matroska".
  Bytes big = Cat({kMKV, Bytes((1u << 20) - 4 + 100, 0), Str("webm")});
  auto plan = inspectBytes(big);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->ProbedBytes, 1 << 20);
  EXPECT_EQ(plan->Format, "matroska");
  // A file that is shorter than its stated size is probed as far as it goes.
  Bytes small = Cat({kMKV, Filler(50, 2)});
  base::BytesReader r(small);
  auto shortPlan = Inspect(&r, 10000);
  ASSERT_TRUE(shortPlan.ok());
  EXPECT_EQ(shortPlan->ProbedBytes, 54);
  EXPECT_EQ(shortPlan->Size, 10000);
}

TEST(Fingerprint, WindowsAndMasking) {
  struct Case {
    std::size_t size;
    std::vector<std::int64_t> starts;
  };
  // A window is 4096 bytes. Larger files get one at the start, one at (size - 4096) / 2 and one at
  // size - 4096: for 100000 the last two are 47952 and 95904. At 4097 the middle start rounds down
  // to 0 and merges with the first. Up to 4096 bytes one window holds the whole file, and an empty
  // file has none.
  const std::vector<Case> cases = {
      {0, {}}, {100, {0}}, {4096, {0}}, {4097, {0, 1}}, {8192, {0, 2048, 4096}}, {100000, {0, 47952, 95904}}};
  // The second region covers bytes 4098 to 4100. At size 8192 it lies in two overlapping windows
  // and must be zeroed in both; at 100000 it falls between windows and has no effect.
  const std::vector<Region> regions = {{2, Bytes(4, 1), Bytes(4, 2)}, {4098, Bytes(3, 1), Bytes(3, 2)}};
  for (const Case& c : cases) {
    Bytes file = Filler(c.size, 5);
    base::BytesReader r(file);
    FingerprintResult got = Fingerprint(&r, static_cast<std::int64_t>(c.size), regions);
    ASSERT_FALSE(got.err) << c.size;
    // The same digest computed by hand.
    Bytes in(8);
    // The hashed input is the size as 8 little-endian bytes, then for each window its start in the
    // same form, followed by its bytes with those inside a region set to zero.
    base::PutLE64(in.data(), c.size);
    std::int64_t read = 0;
    for (std::int64_t s : c.starts) {
      std::size_t n = std::min<std::size_t>(4096, c.size - s);
      Bytes w(file.begin() + s, file.begin() + s + n);
      for (const Region& reg : regions) {
        for (std::size_t i = 0; i < reg.Original.size(); ++i) {
          std::int64_t at = reg.Offset + static_cast<std::int64_t>(i);
          if (at >= s && at < s + static_cast<std::int64_t>(n)) w[at - s] = 0;
        }
      }
      Bytes le(8);
      base::PutLE64(le.data(), static_cast<std::uint64_t>(s));
      in.insert(in.end(), le.begin(), le.end());
      in.insert(in.end(), w.begin(), w.end());
      read += static_cast<std::int64_t>(n);
    }
    EXPECT_EQ(got.Fingerprint, crypto::Sha256(in)) << c.size;
    EXPECT_EQ(got.BytesRead, read) << c.size;
  }
  // Region bytes do not count; bytes outside them and the size do.
  Bytes a = Filler(9000, 1);
  Bytes b = a;
  // Byte 3 is inside the region from 2 to 5; byte 10, changed below, is outside the regions but in
  // the first window.
  b[3] ^= 0xFF;
  Bytes c = a;
  c[10] ^= 0xFF;
  auto fp = [&](const Bytes& f, std::int64_t size) {
    base::BytesReader r(f);
    return Fingerprint(&r, size, regions).Fingerprint;
  };
  EXPECT_EQ(fp(a, 9000), fp(b, 9000));
  EXPECT_NE(fp(a, 9000), fp(c, 9000));
  EXPECT_NE(fp(a, 9000), fp(a, 8999));
  EXPECT_EQ(Fingerprint(nullptr, 10, regions).err, ErrInvalidRecoveryPlan);
  base::BytesReader r(a);
  EXPECT_EQ(Fingerprint(&r, -1, regions).err, ErrInvalidRecoveryPlan);
  testing::MemFile failing(a);
  // For 9000 bytes the windows start at 0, 2452 and 4904. MemFile fails a read by its starting
  // offset, so the first window is read whole and the second fails, which leaves 4096 bytes
  // counted.
  failing.readFailFrom = 2000;
  FingerprintResult bad = Fingerprint(&failing, 9000, regions);
  EXPECT_EQ(bad.err.Text(), "fast conceal: fingerprint: injected read failure");
  EXPECT_EQ(localisation::Describe(bad.err)->Key, "errors.internal_backend.fast_conceal_fingerprint_w");
  EXPECT_EQ(bad.BytesRead, 4096);
}

TEST(ValidatePlan, Rules) {
  auto region = [](std::int64_t off, std::size_t len) { return Region{off, Bytes(len, 1), Bytes(len, 2)}; };
  auto plan = [&](std::vector<Region> rs) {
    RecoveryPlan p;
    p.Format = "png";
    p.MIMEType = "image/png";
    p.Size = 100;
    p.Regions = std::move(rs);
    return p;
  };
  struct Case {
    const char* name;
    RecoveryPlan p;
    bool ok;
  };
  RecoveryPlan noFormat = plan({region(0, 4)});
  noFormat.Format.clear();
  RecoveryPlan noMime = plan({region(0, 4)});
  noMime.MIMEType.clear();
  RecoveryPlan zeroSize = plan({region(0, 4)});
  zeroSize.Size = 0;
  RecoveryPlan mismatch = plan({region(0, 4)});
  mismatch.Regions[0].Concealed.pop_back();
  // Limits are tried from both sides: 96 + 4 ends exactly at the size of 100 and passes, 97 + 4
  // gives 101 and fails. Regions may touch, but in the overlapping case both hold byte 3.
  const std::vector<Case> cases = {
      {"one region", plan({region(0, 4)}), true},
      {"touching", plan({region(0, 4), region(4, 4)}), true},
      {"out of order", plan({region(50, 4), region(0, 4)}), true},
      {"ending at the size", plan({region(96, 4)}), true},
      {"four", plan({region(0, 1), region(1, 1), region(2, 1), region(3, 1)}), true},
      {"five", plan({region(0, 1), region(1, 1), region(2, 1), region(3, 1), region(4, 1)}), false},
      {"none", plan({}), false},
      {"overlapping", plan({region(0, 4), region(3, 4)}), false},
      {"past the size", plan({region(97, 4)}), false},
      {"offset past the size", plan({region(200, 1)}), false},
      {"negative offset", plan({region(-1, 4)}), false},
      {"empty original", plan({region(0, 0)}), false},
      {"lengths differ", mismatch, false},
      {"no format", noFormat, false},
      {"no MIME type", noMime, false},
      {"size 0", zeroSize, false},
  };
  for (const Case& c : cases) {
    base::Status st = validatePlan(c.p);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!st.ok()) {
      EXPECT_EQ(st.error(), ErrInvalidRecoveryPlan) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelvane::fastconceal
