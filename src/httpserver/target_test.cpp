/*
 * Runs ParseTarget over two tables: one covers acceptance, the decoded path, the query and the
 * authority, the other the path as it was sent. Failures name the input they came from.
 */
#include "httpserver/target.h"

#include <gtest/gtest.h>

namespace zelvane::httpserver {
namespace {

TEST(Target, DecodesPathAndSplitsQuery) {
  struct Case {
    const char* in;
    bool ok;
    const char* path;
    const char* query;
    // Defaults to empty, so origin-form and rejected rows can leave it out.
    const char* authority = "";
  };
  const Case cases[] = {
      {"/play/abc", true, "/play/abc", ""},
      {"/play/a%20b?x=1&y=%20", true, "/play/a b", "x=1&y=%20"},
      {"/a+b", true, "/a+b", ""},
      {"/%2Fplay", true, "//play", ""},
      {"http://127.0.0.1:80/p?q", true, "/p", "q", "127.0.0.1:80"},
      {"HTTP://host", true, "/", "", "host"},
      {"http://evil.example?x", true, "/", "x", "evil.example"},
      {"/play/abc#x", true, "/play/abc#x", ""},
      {"/play/a%23b", true, "/play/a#b", ""},
      {"/p?q#f", true, "/p", "q#f"},
      {"/bad%zz", false, "", ""},
      {"/bad%2", false, "", ""},
      {"*", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTarget(c.in);
    // A mismatch ends the test here, so the checks below do not dereference an empty result; rows
    // expected to fail have no fields to compare.
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) continue;
    EXPECT_EQ(t->Path, c.path);
    EXPECT_EQ(t->RawQuery, c.query);
    // The accepted rows that do not begin with "/" are absolute-form, so the first character gives
    // the expected flag.
    EXPECT_EQ(t->Absolute, c.in[0] != '/');
    EXPECT_EQ(t->Authority, c.authority);
  }
}

TEST(Target, KeepsTheRawPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/%61pp.js?v=2", "/%61pp.js"},
      {"/a%2Fb", "/a%2Fb"},
      {"http://127.0.0.1:80/p%20q?x", "/p%20q"},
      {"http://host?x", "/"},
  };
  for (const auto& [in, raw] : cases) {
    auto t = ParseTarget(in);
    ASSERT_TRUE(t.has_value()) << in;
    EXPECT_EQ(t->RawPath, raw) << in;
  }
}

}  // namespace
}  // namespace zelvane::httpserver
