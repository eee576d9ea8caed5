/*
 * Checks how ParseURL splits a URL and how the two loopback rules judge the same addresses. Each
 * row of the rule table runs through both predicates, which shows where the strict playback rule
 * refuses what the ffprobe rule accepts.
 */
#include "metaprobe/input.h"

#include <gtest/gtest.h>

namespace zelvane::metaprobe {
namespace {

// Sixteen hex digits repeated four times give the 64 that a playback path needs.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(InputURL, Parse) {
  auto u = ParseURL("http://user:pw@[::1]:8080/a/b?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_TRUE(u->hasUserinfo);
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->port, "8080");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_TRUE(u->hasQuery);
  EXPECT_TRUE(u->hasFragment);
  // Refused in turn for: a scheme that starts with a digit, a single slash, a digit again, an
  // unclosed bracket, text right after the bracket, no "//" after the scheme, and no colon at all.
  for (const char* bad : {"127.0.0.1:80/play/x", "http:/127.0.0.1/", "1http://a/", "http://[::1/", "http://[::1]x/",
                          "concat:/a|/b", ""}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

// No row has playback without loopback, as the strict rule is the narrower one. The last row
// replaces three digits with "../", so its length is still right and only the digit check can
// refuse it.
TEST(InputURL, LoopbackAndPlaybackRules) {
  struct Case {
    std::string url;
    bool loopback;  // ffprobe's rule
    bool playback;  // the strict rule
  } cases[] = {
      {"http://127.0.0.1:43800/play/" + kToken, true, true},
      {"http://127.0.0.1:65535/play/" + kToken, true, true},
      {"HTTP://127.0.0.1:43800/play/" + kToken, true, false},
      {"http://localhost:43800/play/" + kToken, true, false},
      {"http://[::1]:43800/play/" + kToken, true, false},
      {"http://127.0.0.1/play/" + kToken, true, false},          // no port
      {"http://127.0.0.1:0/play/" + kToken, true, false},
      {"http://127.0.0.1:65536/play/" + kToken, true, false},
      {"http://127.0.0.1:8x/play/" + kToken, true, false},
      {"http://127.0.0.1:1@example.com/play/" + kToken, false, false},  // userinfo: the host is example.com
      {"http://u@127.0.0.1:80/play/" + kToken, false, false},
      {"http://127.0.0.1.evil:80/play/" + kToken, false, false},
      {"http://example.com:80/play/" + kToken, false, false},
      {"https://127.0.0.1:80/play/" + kToken, false, false},
      {"http://127.0.0.1:80/play/" + kToken.substr(1), true, false},            // 63 digits
      {"http://127.0.0.1:80/play/" + kToken + "0", true, false},                // 65 digits
      {"http://127.0.0.1:80/play/" + kToken.substr(0, 63) + "G", true, false},  // not hex
      {"http://127.0.0.1:80/play/ABCDEF" + kToken.substr(6), true, false},      // upper case
      {"http://127.0.0.1:80/PLAY/" + kToken, true, false},
      {"http://127.0.0.1:80/play/" + kToken + "?x", true, false},
      {"http://127.0.0.1:80/play/" + kToken + "#", true, false},
      {"http://127.0.0.1:80/play/../" + kToken.substr(3), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackURL(c.url), c.loopback) << c.url;
    EXPECT_EQ(IsPlaybackURL(c.url), c.playback) << c.url;
  }
}

}  // namespace
}  // namespace zelvane::metaprobe
