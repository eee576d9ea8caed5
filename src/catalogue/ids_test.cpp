/*
 * Checks the identifier helpers at the edges of their rules: lengths one off, a single wrong
 * digit, either letter case, and names or white space outside ASCII. The table-driven tests print
 * the failing input, and none of the tests needs a catalogue.
 */
#include "catalogue/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace zelvane::catalogue {
namespace {

// Mixes both letter cases, so each test that accepts it also shows that case does not matter.
const std::string kHex32 = "0123456789abcdef0123456789ABCDEF";

TEST(IDs, ValidID) {
  EXPECT_TRUE(validID(kHex32));
  EXPECT_TRUE(validID(std::string(32, 'F')));
  // One digit short and one too many, 31 and 33, pin the length from both sides.
  EXPECT_FALSE(validID(kHex32.substr(1)));
  EXPECT_FALSE(validID(kHex32 + "0"));
  EXPECT_FALSE(validID("0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(validID(""));
}

TEST(IDs, NewIDIsLowerCaseHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = NewID();
    EXPECT_TRUE(validID(id));
    // validID also accepts upper case, so the lower-case promise of NewID needs its own check.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // A repeated id would leave the set smaller than the 64 draws.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(IDs, OpaqueBasename) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {kHex32 + ".bak", true},
      {std::string(32, 'A') + ".BAK", true},
      {kHex32 + ".Bak", true},
      {kHex32, false},
      {"dir/" + kHex32 + ".bak", false},
      {"dir\\" + kHex32 + ".bak", false},
      {kHex32.substr(2) + ".bak", false},
      {kHex32 + "0.bak", false},
      {kHex32 + ".bak.bak", false},
      {"0123456789abcdef0123456789abcdeg.bak", false},
      // A Kelvin sign lowers to "k", but the name on disk is not ".bak".
      {kHex32 + ".ba\xe2\x84\xaa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validOpaqueBasename(c.name), c.valid) << c.name;
}

TEST(IDs, ValidUniqueIDs) {
  std::string a = std::string(32, 'a'), b = std::string(32, 'b');
  EXPECT_TRUE(validUniqueIDs({}, 0));
  EXPECT_TRUE(validUniqueIDs({a, b}, 2));
  // The ids are valid and distinct; only the limit refuses them.
  EXPECT_FALSE(validUniqueIDs({a, b}, 1));
  EXPECT_FALSE(validUniqueIDs({a, a}, 5));
  // Equal only as texts: letter case makes them different ids.
  EXPECT_TRUE(validUniqueIDs({a, std::string(32, 'A')}, 5));
  EXPECT_FALSE(validUniqueIDs({a, "short"}, 5));
}

TEST(IDs, NormalisePrivateName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Holiday  ", "holiday"},
      {"\xe3\x80\x80\xc4\xb0zmir\xc2\xa0", "izmir"},     // ideographic space, İ, no-break space
      {"\xce\xa3\xce\x9f\xce\xa3", "\xcf\x83\xce\xbf\xcf\x83"},  // ΣΟΣ -> σοσ (no final form)
      {"\xe2\x84\xaa" "ELVIN", "kelvin"},
      {"Stra\xc3\x9f" "E", "stra\xc3\x9f" "e"},
      {"\t\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalisePrivateName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zelvane::catalogue
