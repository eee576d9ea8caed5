#include "base/text.h"

#include <gtest/gtest.h>

namespace zelvane::base {
namespace {

TEST(Text, Utf8ValidityFollowsGo) {
  struct Case {
    std::string_view s;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},                // é
      {"\xf0\x9f\x8e\xac", true},        // U+1F3AC
      {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF
      {"\xf4\x90\x80\x80", false},       // above U+10FFFF
      {"\xed\xa0\x80", false},           // surrogate U+D800
      {"\xc0\xaf", false},               // overlong "/"
      {"\xe0\x80\xaf", false},           // overlong
      {"\xf0\x80\x80\xaf", false},       // overlong
      {"\xc3", false},                   // truncated
      {"\x80", false},                   // lone continuation
      {"ok\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.s), c.valid) << testing::PrintToString(c.s);
  EXPECT_EQ(ReplaceInvalidUTF8("a\xffz\xed\xa0\x80"), "a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Text, SimpleLowerIsPerCodePoint) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"ABC def", "abc def"},
      {"\xc4\xb0", "i"},                  // İ simple-lowers to plain i
      {"\xce\xa3\xcf\x83\xcf\x82", "\xcf\x83\xcf\x83\xcf\x82"},  // Σσς -> σσς (no final-sigma rule)
      {"\xe2\x84\xaa", "k"},               // Kelvin sign -> k
      {"\xc3\x9f", "\xc3\x9f"},            // ß stays
      {"\xe1\xba\x9e", "\xc3\x9f"},        // ẞ -> ß
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"Holiday FILM \xc3\x84 12 \xce\xa3X", "holiday film \xc3\xa4 12 \xcf\x83x"},  // ASCII run, then code points
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SimpleLower(c.in), c.out) << c.in;
  EXPECT_TRUE(EqualFold("K", "\xe2\x84\xaa"));
  EXPECT_EQ(SimpleLower("A\xff"), "a\xef\xbf\xbd");
}

TEST(Text, SimpleUpperIsPerCodePoint) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"abc DEF 1", "ABC DEF 1"},
      {"\xc3\xbf", "\xc5\xb8"},            // ÿ -> Ÿ
      {"\xc5\xbf", "S"},                   // long s -> S
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},
      {"a\xff", "A\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(SimpleUpper(c.in), c.out) << c.in;
}

TEST(Text, ASCIICaseMappingLeavesEveryOtherByte) {
  // Every byte value: only A-Z and a-z move, and only to each other, so
  // UTF-8 (İ, ſ, the Kelvin sign) and control bytes come through as they are.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char lower = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    const char upper = b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c;
    EXPECT_EQ(LowerASCII(c), lower) << b;
    EXPECT_EQ(UpperASCII(c), upper) << b;
  }
  EXPECT_EQ(LowerASCII(std::string_view("HTTPS://Host\xc4\xb0\xe2\x84\xaa")), "https://host\xc4\xb0\xe2\x84\xaa");
  EXPECT_EQ(UpperASCII(std::string_view("ab:cd\xc5\xbf\0z", 9)), std::string("AB:CD\xc5\xbf\0Z", 9));

  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Type", "content-TYPE", true},
      {"_Services", "_services", true},
      {"https", "http", false},
      {"[", "{", false},  // differ by the case bit but are not letters
      {"@", "`", false},
      {"\xc4\xb0", "i", false},  // no Unicode folding
      {"k", "\xe2\x84\xaa", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace("\xc2\xa0\xe3\x80\x80name\xe2\x80\xa8"), "name");  // NBSP, ideographic space, U+2028
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bname"), "\xe2\x80\x8bname");          // zero-width space is not White_Space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(Text, FieldsSplitAtAnyWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields("  a \t b\n\xc2\xa0" "c  "), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \r\n "), V{});
  EXPECT_EQ(Fields("\xff x"), (V{"\xff", "x"}));
}

TEST(Text, CutUTF8KeepsWholeCodePoints) {
  struct {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xc3\xa9", 2, "a"},                 // é split after its first byte
      {"a\xc3\xa9", 3, "a\xc3\xa9"},
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},  // € split after two bytes
      {"\xf0\x9f\x98\x80x", 3, ""},          // a four-byte emoji cut inside
  };
  for (const auto& c : cases) EXPECT_EQ(CutUTF8(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(Text, FormEncodeKeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(FormEncode(""), "");
  EXPECT_EQ(FormEncode("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(FormEncode("a b+c&d=e;f%"), "a+b%2Bc%26d%3De%3Bf%25");
  EXPECT_EQ(FormEncode(std::string_view("caf\xC3\xA9\0\xFF", 7)), "caf%C3%A9%00%FF");
}

}  // namespace
}  // namespace zelvane::base
