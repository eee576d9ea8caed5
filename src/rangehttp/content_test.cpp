#include "rangehttp/content.h"
#include "rangehttp/recording_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

namespace zelvane::rangehttp {
namespace {

using rangehttp::testing::RecordingWriter;

TEST(ParseRanges, GoServeContentGrammar) {
  struct row {
    const char* header;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // start, length
    const base::Error* err;
  } rows[] = {
      {"", {}, nullptr},
      {"bytes=0-1", {{0, 2}}, nullptr},
      {"bytes=5-", {{5, 5}}, nullptr},
      {"bytes=-3", {{7, 3}}, nullptr},
      {"bytes=-30", {{0, 10}}, nullptr},
      {"bytes=2-100", {{2, 8}}, nullptr},
      {"bytes=0-0, 4-5,, ", {{0, 1}, {4, 2}}, nullptr},
      {"bytes= 1 - 2 ", {{1, 2}}, nullptr},
      {"bytes=10-", {}, &ErrNoOverlap},
      {"bytes=20-30, 10-", {}, &ErrNoOverlap},
      {"bytes=-0", {}, &ErrNoOverlap},
      {"bytes=20-, 0-0", {{0, 1}}, nullptr},
      {"bytes=3-2", {}, &ErrInvalidRange},
      {"bytes=--1", {}, &ErrInvalidRange},
      {"bytes=a-b", {}, &ErrInvalidRange},
      {"bytes=1", {}, &ErrInvalidRange},
      {"items=0-1", {}, &ErrInvalidRange},
      {"bytes=-", {}, &ErrInvalidRange},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.header);
    RangesResult got = ParseRanges(r.header, 10);
    if (r.err) {
      EXPECT_TRUE(base::Is(got.err, *r.err)) << got.err.Text();
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.Text();
    ASSERT_EQ(got.ranges.size(), r.ranges.size());
    for (std::size_t i = 0; i < r.ranges.size(); ++i) {
      EXPECT_EQ(got.ranges[i].Start, r.ranges[i].first);
      EXPECT_EQ(got.ranges[i].Length, r.ranges[i].second);
    }
  }
}

struct served {
  RecordingWriter w;
  ServeResult result;
};

served serve(const std::string& body, const std::string& range, const std::string& method = "GET") {
  served out;
  base::BytesReader reader(base::AsBytes(body));
  httpserver::Request r;
  r.Method = method;
  if (!range.empty()) r.Header.Set("Range", range);
  out.w.headers.Set("Content-Type", "video/mp4");
  out.result = ServeContent(out.w, r, reader, static_cast<std::int64_t>(body.size()), "BOUNDARY");
  return out;
}

TEST(ServeContent, WholeSingleMultipartUnsatisfiableAndHead) {
  const std::string body = "0123456789";
  auto whole = serve(body, "");
  EXPECT_EQ(whole.w.status, 200);
  EXPECT_EQ(whole.w.body, body);
  EXPECT_EQ(whole.w.headers.Get("Content-Length"), "10");
  EXPECT_EQ(whole.w.headers.Get("Accept-Ranges"), "bytes");

  auto one = serve(body, "bytes=0-1");
  EXPECT_EQ(one.w.status, 206);
  EXPECT_EQ(one.w.body, "01");
  EXPECT_EQ(one.w.headers.Get("Content-Range"), "bytes 0-1/10");
  EXPECT_EQ(one.w.headers.Get("Content-Type"), "video/mp4");

  auto two = serve(body, "bytes=0-1,8-");
  EXPECT_EQ(two.w.status, 206);
  EXPECT_EQ(two.w.headers.Get("Content-Type"), "multipart/byteranges; boundary=BOUNDARY");
  const std::string expected =
      "--BOUNDARY\r\nContent-Range: bytes 0-1/10\r\nContent-Type: video/mp4\r\n\r\n01"
      "\r\n--BOUNDARY\r\nContent-Range: bytes 8-9/10\r\nContent-Type: video/mp4\r\n\r\n89"
      "\r\n--BOUNDARY--\r\n";
  EXPECT_EQ(two.w.body, expected);
  EXPECT_EQ(two.w.headers.Get("Content-Length"), std::to_string(expected.size()));

  // Ranges adding up to more than the body: the whole body.
  auto wasteful = serve(body, "bytes=0-8,1-9");
  EXPECT_EQ(wasteful.w.status, 200);
  EXPECT_EQ(wasteful.w.body, body);

  auto beyond = serve(body, "bytes=10-");
  EXPECT_EQ(beyond.w.status, 416);
  EXPECT_EQ(beyond.w.headers.Get("Content-Range"), "bytes */10");

  auto head = serve(body, "bytes=2-3", "HEAD");
  EXPECT_EQ(head.w.status, 206);
  EXPECT_EQ(head.w.headers.Get("Content-Length"), "2");
  EXPECT_EQ(head.result.bodyBytes, 0);
}

// Bodies of the largest size, answered to HEAD: the ranges' sum and the
// multipart framing are counted without overflowing, and an answer that
// would not fit a size is the whole body.
TEST(ServeContent, RangesOfTheLargestBodyCountWithoutOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct row {
    const char* range;
    int status;
    std::int64_t length;
  } rows[] = {
      // Each range near the whole body: their sum passes the largest value.
      {"bytes=0-,1-", 200, kMax},
      // Ranges adding up to exactly the body, whose framing would not fit.
      {"bytes=0-4611686018427387902,4611686018427387903-", 200, kMax},
      // A small multipart answer of the same body still is one.
      {"bytes=0-0,9223372036854775806-", 206, 0},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.range);
    base::BytesReader reader{base::ByteView()};
    httpserver::Request r;
    r.Method = "HEAD";
    r.Header.Set("Range", c.range);
    RecordingWriter w;
    ServeResult got = ServeContent(w, r, reader, kMax, "B");
    EXPECT_EQ(got.status, c.status);
    if (c.length > 0) EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(c.length));
    if (c.status == 206) EXPECT_EQ(w.headers.Get("Content-Type"), "multipart/byteranges; boundary=B");
  }
}

// A body that a decrypting reader serves, whose chunks decode whole: in
// passes, or at offsets for a body short enough to be read in one read.
class chunkedReader final : public base::ReaderAt, public base::PassOpener {
public:
  explicit chunkedReader(std::string body) : body_(std::move(body)) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    ++offsetReads;
    return base::BytesReader(base::AsBytes(std::string_view(body_))).ReadAt(buf, off);
  }
  std::unique_ptr<base::Reader> OpenPass(std::int64_t off, std::int64_t length) const override {
    ++passes;
    return std::make_unique<base::BytesReader>(
        base::AsBytes(std::string_view(body_).substr(static_cast<std::size_t>(off), static_cast<std::size_t>(length))));
  }
  mutable int passes = 0;
  mutable int offsetReads = 0;

private:
  std::string body_;
};

// Every body, whole, single-range or multipart, goes through the media copy
// path (its passes, its one read of a short body, and its wiped buffers),
// never a copy loop of its own.
TEST(ServeContent, BodiesGoThroughTheMediaCopyPath) {
  std::string body;
  while (body.size() <= kWholeBodySize + 10) body += "0123456789";
  struct Case {
    const char* range;
    int passes;
    int offsetReads;
  };
  for (const Case& c : {Case{"", 1, 0}, Case{"bytes=2-4", 0, 1}, Case{"bytes=0-1,8-", 1, 1}}) {
    SCOPED_TRACE(c.range);
    chunkedReader reader(body);
    RecordingWriter w;
    httpserver::Request r;
    r.Method = "GET";
    if (*c.range) r.Header.Set("Range", c.range);
    ServeResult got = ServeContent(w, r, reader, static_cast<std::int64_t>(body.size()), "B");
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(reader.passes, c.passes);
    EXPECT_EQ(reader.offsetReads, c.offsetReads);
    EXPECT_EQ(got.bodyBytes, static_cast<std::int64_t>(w.body.size()));
    EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(w.body.size()));
  }
}

}  // namespace
}  // namespace zelvane::rangehttp
