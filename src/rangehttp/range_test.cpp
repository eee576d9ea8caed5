/*
 * Checks the range grammar, its labels and the response headers. The grammar is a table run
 * through Parse, where a refused row is compared by its error alone. The header test takes a fresh
 * header set for each function call it checks, so one call's values cannot satisfy the checks of
 * another.
 */
#include "rangehttp/range.h"

#include <gtest/gtest.h>

#include "httpserver/headers.h"
#include "rangehttp/headers.h"

namespace zelvane::rangehttp {
namespace {

struct Case {
  const char* header;
  std::int64_t size;
  // When false, the three fields below are not looked at.
  bool ok;
  std::int64_t start;
  std::int64_t length;
  bool partial;
};

TEST(Parse, Grammar) {
  const Case cases[] = {
      {"", 0, true, 0, 0, false},
      {"bytes=0-", 0, false, 0, 0, false},
      {"", 10, true, 0, 10, false},
      {"bytes=0-", 10, true, 0, 10, true},
      {"bytes=2-5", 10, true, 2, 4, true},
      {"bytes=2-100", 10, true, 2, 8, true},
      {"bytes=-3", 10, true, 7, 3, true},
      {"bytes=-30", 10, true, 0, 10, true},
      {"bytes= 1 - 2", 10, true, 1, 2, true},
      {"bytes=+1-+2", 10, true, 1, 2, true},
      {"bytes=9-9", 10, true, 9, 1, true},
      {"bytes=0-9223372036854775807", 10, true, 0, 10, true},
      {" bytes=1-2", 10, false, 0, 0, false},
      {"Bytes=1-2", 10, false, 0, 0, false},
      {"bytes=10-", 10, false, 0, 0, false},
      {"bytes=5-4", 10, false, 0, 0, false},
      {"bytes=-0", 10, false, 0, 0, false},
      {"bytes=--3", 10, false, 0, 0, false},
      {"bytes=0-1,3-4", 10, false, 0, 0, false},
      {"bytes=abc", 10, false, 0, 0, false},
      {"bytes=1-2-3", 10, false, 0, 0, false},
      {"items=0-1", 10, false, 0, 0, false},
      {"bytes=-", 10, false, 0, 0, false},
      {"bytes=99999999999999999999-", 10, false, 0, 0, false},
      {"", -1, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the rows share the same assertions.
    SCOPED_TRACE(testing::Message() << "header " << c.header << " size " << c.size);
    ParseResult r = Parse(c.header, c.size);
    if (!c.ok) {
      EXPECT_EQ(r.err, ErrUnsatisfiableRange);
      continue;
    }
    // Ends the whole test on an unexpected refusal, so later rows do not run.
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.range.Start, c.start);
    EXPECT_EQ(r.range.Length, c.length);
    EXPECT_EQ(r.range.Partial, c.partial);
  }
}

TEST(Kind, Labels) {
  EXPECT_EQ(Kind(""), "full");
  EXPECT_EQ(Kind("bytes=-5"), "suffix");
  EXPECT_EQ(Kind("bytes=5-"), "open_ended");
  // Parse refuses this header, yet it gets a label: Kind only looks at how the text begins and
  // ends.
  EXPECT_EQ(Kind("bytes=0-1,3-4"), "bounded");
  EXPECT_EQ(Status(true), 206);
  EXPECT_EQ(Status(false), 200);
}

TEST(Headers, PrivateAndRange) {
  httpserver::Headers h;
  // Set in lower case first, so that the single value expected below shows that names match
  // without regard to case and that the new value replaces the old one.
  h.Set("cache-control", "public");
  SetPrivateHeaders(h);
  EXPECT_EQ(h.Values("Cache-Control").size(), 1u);
  EXPECT_EQ(h.Get("Cache-Control"), "no-store, no-cache, must-revalidate, private, max-age=0");
  EXPECT_EQ(h.Get("Pragma"), "no-cache");
  EXPECT_EQ(h.Get("Expires"), "0");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(h.Get("Clear-Site-Data"), "\"cache\"");

  httpserver::Headers whole;
  SetRangeResponseHeaders(whole, "", 0, 10, 10, false);
  EXPECT_EQ(whole.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.Get("Content-Length"), "10");
  // The start and size were passed here too; only the partial flag decides whether this header
  // appears.
  EXPECT_FALSE(whole.Has("Content-Range"));

  httpserver::Headers part;
  // Three bytes from offset 2 end at offset 4, not 5.
  SetRangeResponseHeaders(part, "video/mp4", 2, 3, 10, true);
  EXPECT_EQ(part.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(part.Get("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(part.Get("Content-Length"), "3");
}

}  // namespace
}  // namespace zelvane::rangehttp
