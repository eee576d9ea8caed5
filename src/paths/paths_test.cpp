/*
 * Checks the path rules against tables of input and expected text: the lexical clean, the
 * root-relative form with its refusals, folding per code point, name checks and absolute
 * comparison. A seeded random test then holds IdentityForm to CanonicalRelative followed by
 * SimpleLower, because IdentityForm takes a shortcut for plain ASCII paths that must give the same
 * text. The tests work on strings alone and share no state.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.h"

namespace zelvane::paths {
namespace {

// The ".." rows differ by rooting: in "a/../.." the first ".." removes "a" and the second, with
// nothing left to remove, stays as text, while in "/../a" it vanishes at the root. "..." and "..b"
// are ordinary names.
TEST(Paths, WindowsClean) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"a/b", "a\\b"},
      {"a\\\\b//c\\", "a\\b\\c"},
      {"./a/./b/.", "a\\b"},
      {"a/b/../c", "a\\c"},
      {"a/../..", ".."},
      {"../a", "..\\a"},
      {"../../a/..", "..\\.."},
      {"\\", "\\"},
      {"/../a", "\\a"},
      {"\\a\\..\\..\\b", "\\b"},
      {"a/...", "a\\..."},
      {"a/..b/.c", "a\\..b\\.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsClean(c.in), c.want) << c.in;
}

// The drive check runs before and after the clean: "a/../C:b" starts harmlessly but cleans to
// "C:b" and is refused, while "x/C:y" passes because only the first two characters count.
TEST(Paths, CanonicalRelative) {
  struct Case {
    std::string_view in;
    std::string_view want;  // empty: refused with err
    base::Error err;
  } cases[] = {
      {"a", "a", {}},
      {"\\a", "a", {}},
      {"/a", "a", {}},
      {"///a//b/", "a\\b", {}},
      {"\\", ".", {}},
      {"", ".", {}},
      {"a/b/../c", "a\\c", {}},
      {"Film/Été.mkv", "Film\\Été.mkv", {}},
      {"x/C:y", "x\\C:y", {}},
      {"C:\\a", "", ErrVolumePath},
      {"C:a", "", ErrVolumePath},
      {"c:", "", ErrVolumePath},
      {"\\\\srv\\share", "", ErrVolumePath},
      {"//srv/share", "", ErrVolumePath},
      {"\\\\?\\C:\\a", "", ErrVolumePath},
      {"/C:a", "", ErrVolumePath},
      {"a/../C:b", "", ErrVolumePath},
      {"..", "", ErrEscapesRoot},
      {"a/../../b", "", ErrEscapesRoot},
      {"/../a", "", ErrEscapesRoot},
      {"a\xff", "", ErrInvalidText},
      {std::string_view("a\0b", 3), "", ErrInvalidText},
  };
  for (const auto& c : cases) {
    auto got = CanonicalRelative(c.in);
    // A default Error tests false, so rows with {} take the accepting branch.
    if (c.err) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_TRUE(base::Is(got.error(), c.err)) << c.in << ": " << got.error().Text();
      // The shortcut in IdentityForm must not accept a path that the canonical form refuses.
      EXPECT_FALSE(IdentityForm(c.in).ok()) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(Paths, IdentityFoldsPerCodePoint) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"Music/ABC.mp3", "music\\abc.MP3", true},
      {"/a/b/", "a\\b", true},
      {"\xc4\xb0stanbul", "istanbul", true},        // İ lowers to plain i
      {"\xce\xa3\xce\xb1", "\xcf\x83\xce\xb1", true},  // Σ and σ
      {"\xcf\x82", "\xcf\x83", false},              // final ς is its own letter
      {"\xe2\x84\xaa" "elvin", "kelvin", true},     // Kelvin sign and k
      {"Stra\xc3\x9f" "e", "strasse", false},       // ß has no simple mapping to ss
      {"STRA\xc3\x9f" "E", "stra\xc3\x9f" "e", true},
      {"a", "b", false},
      {"..", "..", false},  // refused paths are never the same
  };
  for (const auto& c : cases) EXPECT_EQ(SameRelative(c.a, c.b), c.same) << c.a << " / " << c.b;
  // Folding can shorten the text: the two-byte and three-byte letters here each become one ASCII
  // byte.
  EXPECT_EQ(*IdentityForm("\xc4\xb0/\xe2\x84\xaa"), "i\\k");
  EXPECT_EQ(FoldName("\xe2\x84\xaa"), FoldName("K"));
}

// The identity form is the canonical form lower-cased, whichever way it is
// reached: random paths of separators, dots, drive-like and non-ASCII
// pieces, against CanonicalRelative then SimpleLower.
TEST(Paths, IdentityFormIsTheCanonicalFormLowerCased) {
  // The pieces mix paths that qualify for the ASCII shortcut with ones that leave it ("/", a
  // leading ".", non-ASCII bytes), and a NUL and a stray 0xFF that must be refused.
  const std::vector<std::string> pieces = {"a", "Bc", "Z", ".", "..", ".x", "\\", "/", ":", "C:", " ",
                                           "\xc3\x89", "\xe2\x84\xaa", std::string(1, '\0'), "\xff"};
  // The fixed seed gives the same paths on each run, so a failure can be repeated.
  std::mt19937 random(5);
  for (int k = 0; k < 20000; ++k) {
    std::string path;
    // Zero to six pieces are joined, so the empty path is covered too.
    for (int n = static_cast<int>(random() % 7); n > 0; --n) path += pieces[random() % pieces.size()];
    auto got = IdentityForm(path);
    auto canonical = CanonicalRelative(path);
    ASSERT_EQ(got.ok(), canonical.ok()) << path;
    if (got.ok()) {
      EXPECT_EQ(*got, base::SimpleLower(*canonical)) << path;
    } else {
      EXPECT_TRUE(base::Is(got.error(), canonical.error())) << path;
    }
  }
}

TEST(Paths, NamesAndNativeForm) {
  EXPECT_TRUE(CheckName("C:x", false).ok());
  EXPECT_TRUE(base::Is(CheckName("C:x", true).error(), ErrDriveLikeName));
  EXPECT_TRUE(base::Is(CheckName("a\\b", false).error(), ErrBackslashInName));
  EXPECT_TRUE(base::Is(CheckName("a\xc3", false).error(), ErrInvalidText));
  // A digit before ":" is no drive letter, so the name passes even at the top of a root.
  EXPECT_TRUE(CheckName("1:x", true).ok());
  EXPECT_EQ(ToNative(*CanonicalRelative("/a\\b/c")), "a/b/c");
}

TEST(Paths, AbsolutePathsCompareExactly) {
  EXPECT_TRUE(SameAbsolute("/media/Films/", "/media//Films"));
  EXPECT_TRUE(SameAbsolute("/media/x/../Films", "/media/Films"));
  EXPECT_FALSE(SameAbsolute("/media/Films", "/media/films"));
}

}  // namespace
}  // namespace zelvane::paths
