#include "httpserver/request_reader.h"

// GCC's flow analysis under the sanitizers reports the parser's optional
// length fields as maybe uninitialised where they are inlined into this
// file; a false positive of the compiler, not of the parser.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http.hpp>

#include "httpserver/target.h"

namespace zelvane::httpserver {

namespace http = boost::beast::http;
namespace net = boost::asio;

struct RequestReader::Parser {
  http::request_parser<http::string_body> p;
};

RequestReader::RequestReader(std::size_t maxHeaderBytes, std::size_t maxBodyBytes, bool passOversized)
    : parser_(std::make_unique<Parser>()), maxBody_(maxBodyBytes), passOversized_(passOversized) {
  parser_->p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeaderBytes, UINT32_MAX)));
  // Passed on oversized bodies are measured here as they arrive, so the
  // parser's own limit (which refuses a large Content-Length before the
  // header is even complete) stays off.
  if (passOversized) {
    parser_->p.body_limit(boost::none);
  } else {
    parser_->p.body_limit(maxBodyBytes);
  }
}

RequestReader::~RequestReader() = default;

void RequestReader::fail(int status) {
  state_ = State::Failed;
  failure_ = status;
}

namespace {

int statusFor(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  // The peer left in the middle: nobody is there to read an answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  return 400;
}

}  // namespace

std::size_t RequestReader::Feed(std::string_view data) {
  std::size_t used = 0;
  auto& p = parser_->p;
  while (state_ == State::NeedMore || state_ == State::Header) {
    // The parser's last-chunk step takes at least five bytes ("0\r\n\r\n")
    // for granted once it has seen the start of it, and asserts so when a
    // zero-length chunked body arrives in smaller pieces. No chunked body
    // can end in fewer, so wait for them.
    if (state_ == State::Header && p.chunked() && data.size() - used < 5) break;
    boost::system::error_code ec;
    std::size_t n = p.put(net::const_buffer(data.data() + used, data.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) break;
    if (ec) {
      fail(statusFor(ec));
      break;
    }
    if (state_ == State::NeedMore && p.is_header_done()) {
      headerComplete();
      if (state_ == State::Failed) break;
    }
    if (passOversized_ && state_ == State::Header && p.get().body().size() > maxBody_) {
      request_.Body = std::move(p.get().body());
      request_.Body.resize(maxBody_ + 1);
      request_.BodyTooLarge = true;
      keepAlive_ = false;
      state_ = State::Done;
      break;
    }
    if (p.is_done()) {
      request_.Body = std::move(p.get().body());
      state_ = State::Done;
      break;
    }
    if (n == 0 || used == data.size()) break;
  }
  return used;
}

void RequestReader::FeedEOF() {
  if (state_ != State::NeedMore && state_ != State::Header) return;
  // Nothing at all arrived: the peer connected and left.
  if (!parser_->p.got_some()) return fail(0);
  boost::system::error_code ec;
  parser_->p.put_eof(ec);
  if (ec) {
    fail(statusFor(ec));
    return;
  }
  if (parser_->p.is_done()) {
    if (state_ == State::NeedMore) headerComplete();
    if (state_ == State::Failed) return;
    request_.Body = std::move(parser_->p.get().body());
    state_ = State::Done;
    return;
  }
  fail(0);
}

void RequestReader::headerComplete() {
  auto& p = parser_->p;
  const auto& msg = p.get();
  auto target = ParseTarget(std::string_view(msg.target().data(), msg.target().size()));
  if (!target) return fail(400);
  request_.Version = msg.version() == 10 ? 10 : 11;
  // One Host, and an HTTP/1.1 request must send it. When the target names
  // its own authority, that authority is the host the request is for
  // whatever the Host field says, so it faces the same checks.
  std::size_t hosts = msg.count(http::field::host);
  if (hosts > 1) return fail(400);
  if (hosts == 0 && request_.Version == 11) return fail(400);
  request_.Method = std::string(msg.method_string());
  request_.Path = std::move(target->Path);
  request_.RawPath = std::move(target->RawPath);
  request_.RawQuery = std::move(target->RawQuery);
  for (const auto& f : msg) request_.Header.Add(std::string(f.name_string()), std::string(f.value()));
  request_.Host = target->Absolute ? std::move(target->Authority) : request_.Header.Get("Host");
  keepAlive_ = msg.keep_alive();
  state_ = State::Header;
  p.eager(true);
}

}  // namespace zelvane::httpserver
