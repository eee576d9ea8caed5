/*
 * Checks the hexadecimal helpers over all byte values and on malformed text, down to the exact
 * wording of the errors.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace zelvane::base {
namespace {

TEST(Bytes, HexDigitsOfEitherCase) {
  // The counter is an int because an 8-bit one could never reach 256. From 128 up, c is negative
  // where char is signed and must still give -1.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(HexDigitValue(c), want) << b;
    EXPECT_EQ(IsHexDigit(c), want >= 0) << b;
  }
  static_assert(HexDigitValue('f') == 15 && !IsHexDigit('g'));
}

TEST(Bytes, HexRoundTripAndErrors) {
  const Bytes all = [] {
    Bytes b(256);
    for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  }();
  const std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  auto back = HexDecode(hex);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, all);
  auto mixed = HexDecode("aBcD");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(*mixed, (Bytes{0xAB, 0xCD}));

  auto odd = HexDecode("abc");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().Text(), "encoding/hex: odd length hex string");
  // The even length passes, and so does the high digit 0, so the error has to name the low digit.
  auto bad = HexDecode("0g");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "encoding/hex: invalid byte: \"g\"");
}

}  // namespace
}  // namespace zelvane::base
