/*
 * Feeds the id and token generators from small scripted readers, so their hex output, their
 * handling of partial reads and the errors they pass on can be compared exactly. One reader hands
 * out a single byte per call, one fails at once, and a plain bytes reader runs dry one byte early.
 * The correlation value takes no random input and is checked against fixed strings.
 */
#include "servermode/identifiers.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"

namespace zelvane::servermode {
namespace {

// The cast wraps past 0xFF: index 15 gives 0xFF and index 16 gives 0x00, so 32 bytes read f0 to ff
// and then 00 to 0f.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0xF0 + i);
  return b;
}

// Delivers one byte per call, so draws must read until full.
class TrickleReader final : public base::Reader {
public:
  explicit TrickleReader(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (pos_ == data_.size()) return {0, base::ErrEOF};
    // Writes the first byte without looking at the size, so the caller's view must hold at least
    // one.
    buf[0] = data_[pos_++];
    return {1, base::Error()};
  }

private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
};

class FailingReader final : public base::Reader {
public:
  base::IOResult Read(base::MutableByteView) override { return {0, failure}; }
  // Kept as a member so that a test can check that the error handed back is this one and not a
  // replacement.
  const base::Error failure = base::NewError("random source broken");
};

TEST(Identifiers, FixedSourceGivesLowerCaseHex) {
  std::vector<std::uint8_t> raw = counting(32);
  TrickleReader idSource(raw);
  auto id = GenerateOpaqueID(&idSource);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

  // A fresh reader starts again at f0; reusing the first one would begin the token where the id's
  // 16 bytes ended.
  TrickleReader tokenSource(raw);
  auto token = randomToken(&tokenSource);
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_EQ(*token, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b0c0d0e0f");
}

TEST(Identifiers, SystemSourceWhenNoneGiven) {
  auto a = GenerateOpaqueID(nullptr);
  auto b = GenerateOpaqueID(nullptr);
  auto t = randomToken(nullptr);
  ASSERT_TRUE(a.ok() && b.ok() && t.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(t->size(), 64u);
  EXPECT_NE(*a, *b);
}

TEST(Identifiers, ShortOrFailingSourceGivesNoValue) {
  {
    // One byte fewer than the 16 an id needs; the end of the source has to surface as an error and
    // not as a shorter id.
    std::vector<std::uint8_t> raw = counting(15);
    base::BytesReader shortSource(raw);
    auto id = GenerateOpaqueID(&shortSource);
    ASSERT_FALSE(id.ok());
    EXPECT_TRUE(base::Is(id.error(), base::ErrUnexpectedEOF));
  }
  {
    std::vector<std::uint8_t> raw = counting(31);
    base::BytesReader shortSource(raw);
    auto token = randomToken(&shortSource);
    ASSERT_FALSE(token.ok());
    EXPECT_TRUE(base::Is(token.error(), base::ErrUnexpectedEOF));
  }
  FailingReader failing;
  auto id = GenerateOpaqueID(&failing);
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(base::Is(id.error(), failing.failure));
  auto token = randomToken(&failing);
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(base::Is(token.error(), failing.failure));
}

// Pins the label: every correlation value already recorded depends on it.
TEST(Identifiers, CorrelationGolden) {
  EXPECT_EQ(std::strlen(kDeviceCorrelationLabel), 34u);
  EXPECT_EQ(diagnosticCorrelation("0123456789abcdef0123456789ABCDEF"), "32857eeb11cd");
  EXPECT_EQ(diagnosticCorrelation(""), "5e19a3ee2b84");
  EXPECT_EQ(diagnosticCorrelation("0123456789abcdef0123456789ABCDEF"),
            diagnosticCorrelation("0123456789abcdef0123456789ABCDEF"));
  // The id is hashed as given: letter case is not folded.
  EXPECT_NE(diagnosticCorrelation("0123456789abcdef0123456789abcdef"),
            diagnosticCorrelation("0123456789abcdef0123456789ABCDEF"));
}

}  // namespace
}  // namespace zelvane::servermode
