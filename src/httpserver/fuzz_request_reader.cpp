// Request heads and bodies from arbitrary bytes, fed in pieces as a socket
// would deliver them: no crash, no read past what was given, and a request
// that reaches a handler always satisfies the rules the reader promises.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "httpserver/request_reader.h"

using namespace zelvane::httpserver;
using zelvane::base::FuzzSeed;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    const std::string prefix("\x05\x00", 2);
    return std::vector<FuzzSeed>{
        {"get", prefix + "GET /play/abc?x=1 HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n"},
        {"length", prefix + "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"},
        {"chunked", std::string("\x00\x02", 2) +
                        "POST http://h/p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: y\r\n\r\n"},
        {"two-hosts", prefix + "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the piece size, the second the limits.
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t maxHeader = data[1] & 1 ? 256 : 16384;
  const std::size_t maxBody = data[1] & 2 ? 16 : 65536;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  RequestReader r(maxHeader, maxBody);
  std::string pending;
  std::size_t pos = 0;
  while (r.state() == RequestReader::State::NeedMore || r.state() == RequestReader::State::Header) {
    if (pos >= in.size()) {
      r.FeedEOF();
      break;
    }
    std::size_t n = std::min(piece, in.size() - pos);
    pending.append(in.substr(pos, n));
    pos += n;
    std::size_t used = r.Feed(pending);
    if (used > pending.size()) std::abort();
    pending.erase(0, used);
    // Unconsumed bytes before the head is complete stay bounded by the limit.
    if (r.state() == RequestReader::State::NeedMore && pending.size() > maxHeader + piece) std::abort();
  }

  switch (r.state()) {
    case RequestReader::State::Done: {
      const Request& req = r.request();
      if (req.Path.empty() || req.Path.front() != '/') std::abort();
      if (req.Version != 10 && req.Version != 11) std::abort();
      if (req.Body.size() > maxBody) std::abort();
      const auto hosts = req.Header.Values("Host").size();
      if (hosts > 1 || (req.Version == 11 && hosts == 0)) std::abort();
      if (req.Method.empty()) std::abort();
      break;
    }
    case RequestReader::State::Failed: {
      const int status = r.FailureStatus();
      if (status != 0 && status != 400 && status != 413 && status != 431) std::abort();
      break;
    }
    default:
      std::abort();  // FeedEOF always decides
  }
  return 0;
}
