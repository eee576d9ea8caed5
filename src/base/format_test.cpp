/*
 * Pins the exact text that Sprintf and Errorf give for Go-style format strings. The first test
 * compares a table of results with the expected text, including the markers that a missing, extra
 * or mistyped argument leaves in the output. The second checks how %w and %v differ in what the
 * resulting error wraps.
 */
#include "base/format.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace zelvane::base {
namespace {

TEST(Format, VerbsAsGoPrintsThem) {
  // The value 1 shows the padding: %x gives each byte two digits (0102ff), while %v prints
  // decimals in brackets.
  std::vector<std::uint8_t> bytes{1, 2, 255};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d|%d|%d", 0, -42, std::numeric_limits<std::int64_t>::min()), "0|-42|-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v %v %v", true, 3.5, 1e21), "true 3.5 1e+21"},
      {Sprintf("%v %v %v", 1.0, 0.0001, 0.00001), "1 0.0001 1e-05"},
      {Sprintf("%q", "a\"b\n\x01\xff\u00e9"), "\"a\\\"b\\n\\x01\\xff\u00e9\""},
      {Sprintf("%s=%v", "k", std::string("v")), "k=v"},
      {Sprintf("%x %X %x", 255, 255, bytes), "ff FF 0102ff"},
      {Sprintf("%v", bytes), "[1 2 255]"},
      {Sprintf("%05d|%-4d|%4s|%.2f", 42, 7, "ab", 3.14159), "00042|7   |  ab|3.14"},
      {Sprintf("%08.3f|%+d", -3.5, 5), "-003.500|+5"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%s", std::string_view("\xe4\xb8\xad\xe6\x96\x87", 6)), "\xe4\xb8\xad\xe6\x96\x87"},
      {Sprintf("%.1s|%3s", "\xc3\xa9x", "\xc3\xa9"), "\xc3\xa9|  \xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfWrapsOnlyThroughW) {
  Error cause = NewError("cause");
  Error w = Errorf("secureblob: generate nonce: %w", cause);
  EXPECT_EQ(w.Text(), "secureblob: generate nonce: cause");
  ASSERT_EQ(w.Wrapped().size(), 1u);
  EXPECT_EQ(w.Wrapped()[0], cause);
  // The text alone does not link the errors: %v prints the cause but leaves Wrapped() empty.
  EXPECT_TRUE(Errorf("x: %v", cause).Wrapped().empty());
  // An empty Error under %w becomes a marker in the text.
  EXPECT_EQ(Errorf("x: %w", Error()).Text(), "x: %!w(<nil>)");
  EXPECT_EQ(Errorf("x: %w", "text").Text(), "x: %!w(string=text)");
}

}  // namespace
}  // namespace zelvane::base
