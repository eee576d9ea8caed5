/*
 * Checks the canonical spelling of names and that adding, replacing, reading and deleting fields
 * ignore case.
 */
#include "httpserver/headers.h"

#include <gtest/gtest.h>

namespace zelvane::httpserver {
namespace {

TEST(Headers, CanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-CONTENT-type-OPTIONS"), "X-Content-Type-Options");
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
  // The space is no token character, so the name comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(Headers, SetReplacesAddAppends) {
  Headers h;
  // Both spellings are stored as "Accept", which gives Set two values to replace with one.
  h.Add("accept", "a");
  h.Add("Accept", "b");
  EXPECT_EQ(h.Values("ACCEPT"), (std::vector<std::string>{"a", "b"}));
  h.Set("accept", "c");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(h.Get("accept"), "c");
  h.Del("Accept");
  EXPECT_FALSE(h.Has("accept"));
  EXPECT_EQ(h.Get("accept"), "");
}

}  // namespace
}  // namespace zelvane::httpserver
