/*
 * Drives RequestReader from memory, without a socket. One test checks that the way the bytes are
 * split does not change the parsed request, the other that each refusal or early departure ends in
 * Failed with the expected status. Both send their text through feed, which keeps Feed's rule that
 * unconsumed bytes are offered again.
 */
#include "httpserver/request_reader.h"

#include <gtest/gtest.h>

namespace zelvane::httpserver {
namespace {

// Feeds the text in pieces of the given size, as a slow socket would.
RequestReader& feed(RequestReader& r, std::string_view text, std::size_t piece) {
  // Holds what Feed left unconsumed, with the next piece appended. After a chunked header,
  // one-byte pieces pile up here until there are five, since Feed takes none before that.
  std::string pending;
  for (std::size_t pos = 0; pos < text.size() && (r.state() == RequestReader::State::NeedMore ||
                                                  r.state() == RequestReader::State::Header);
       pos += piece) {
    pending.append(text.substr(pos, piece));
    pending.erase(0, r.Feed(pending));
  }
  return r;
}

TEST(RequestReader, ReadsWholeRequestsWhateverThePieces) {
  struct Case {
    const char* name;
    std::string text;
    std::string body;
  };
  const Case cases[] = {
      {"no body", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"length", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"chunked", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc"},
      // An empty chunked body with a trailer, arriving a byte at a time.
      {"empty chunked with trailer",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: y\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    // One-byte pieces put a break at every position, and the last size delivers the whole text at
    // once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.text.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      RequestReader r(16384, 1024);
      feed(r, c.text, piece);
      // Reached without FeedEOF, so the reader must find the end of the request by itself.
      ASSERT_EQ(r.state(), RequestReader::State::Done);
      EXPECT_EQ(r.request().Path, "/a");
      EXPECT_EQ(r.request().Host, "h");
      EXPECT_EQ(r.request().Body, c.body);
      EXPECT_TRUE(r.keepAlive());
    }
  }
}

TEST(RequestReader, RefusalsAndDepartures) {
  struct Case {
    const char* name;
    std::string text;
    int status;
  };
  // With limits of 256 and 16 bytes, the 300-byte field gives 431, and a Content-Length of 40
  // gives 413 before any body byte arrives. Status 0 marks a peer that left early.
  const Case cases[] = {
      {"head beyond the limit", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431},
      {"body beyond the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n", 413},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"left in the head", "GET / HTTP/1.1\r\nHo", 0},
      {"left in the body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", 0},
      {"left in a chunked body", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", 0},
      {"left before a byte", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader r(256, 16);
    feed(r, c.text, 1);
    // Ends the unfinished requests. It does nothing once the reader has failed, so an earlier 400,
    // 413 or 431 stays.
    r.FeedEOF();
    EXPECT_EQ(r.state(), RequestReader::State::Failed);
    EXPECT_EQ(r.FailureStatus(), c.status);
  }
}

}  // namespace
}  // namespace zelvane::httpserver
