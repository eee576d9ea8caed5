#include "servermode/friendly_name.h"

#include <string>

#include <gtest/gtest.h>

namespace zelvane::servermode {
namespace {

struct Case {
  std::string name;
  std::string want;
};

TEST(CleanFriendlyName, Table) {
  const std::string sixtyFour = "A" + std::string(62, 'b') + "9";
  const Case cases[] = {
      {"Living Room TV", "Living Room TV"},
      {"  Kitchen  ", "Kitchen"},
      {"a.b_c-d", "a.b_c-d"},
      {"Two  spaces", "Two  spaces"},
      {"MiXeD", "MiXeD"},
      {"x", "x"},
      {"7", "7"},
      {"", ""},
      {"   ", ""},
      // Each forbidden character, anywhere in the name.
      {"a/b", ""},
      {"a:b", ""},
      {"a\\b", ""},
      {"a<b", ""},
      {"a>b", ""},
      {"a\"b", ""},
      {"a*b", ""},
      {"a?b", ""},
      {"a|b", ""},
      {"a\x7f" "b", ""},
      {std::string("a\0b", 3), ""},
      // Controls are tested before trimming.
      {"a\tb", ""},
      {"Kitchen\t", ""},
      {"Kitchen\n", ""},
      {"\r\nKitchen", ""},
      // Unicode white space is trimmed; what remains must be ASCII.
      {"\u00a0Kitchen\u3000", "Kitchen"},
      {"Caf\u00e9", ""},
      {"\xff" "abc", ""},
      // First and last must be a letter or digit.
      {"-abc", ""},
      {"abc.", ""},
      {"_abc", ""},
      {"a,b", ""},
      {"a!", ""},
      // Length.
      {sixtyFour, sixtyFour},
      {"  " + sixtyFour + "  ", sixtyFour},
      {sixtyFour + "c", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanFriendlyName(c.name), c.want) << "name: \"" << c.name << "\"";
  }
}

TEST(CleanFriendlyName, CleanFormIsAFixedPoint) {
  for (const char* name : {"Living Room TV", "  Kitchen  ", "bad/name", "x"}) {
    std::string once = CleanFriendlyName(name);
    EXPECT_EQ(CleanFriendlyName(once), once) << name;
  }
}

}  // namespace
}  // namespace zelvane::servermode
