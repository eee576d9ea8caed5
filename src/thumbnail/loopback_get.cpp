// The still download: one GET to the loopback media server. It connects to
// 127.0.0.1 only (the URL has passed the loopback rule), uses no proxy and
// follows no redirect, and gives up after 30 seconds or when the caller's
// context ends.
#include <chrono>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "metaprobe/input.h"
#include "thumbnail/thumbnail.h"

namespace zelvane::thumbnail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

const base::Error errStillRequest = base::NewError("thumbnail: still request failed");
constexpr auto kStillTimeout = std::chrono::seconds(30);

}  // namespace

loopbackResponse loopbackGet(const base::Context& ctx, std::string_view url, std::size_t limit) {
  loopbackResponse out;
  auto parts = metaprobe::ParseURL(url);
  if (!parts || !metaprobe::IsPlaybackURL(url)) {
    out.err = errStillRequest;
    return out;
  }
  const auto port = static_cast<unsigned short>(std::stoul(parts->port));
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, parts->path, 11};
  req.set(http::field::host, "127.0.0.1:" + parts->port);
  req.set(http::field::connection, "close");
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  parser.body_limit(limit);
  parser.header_limit(16 * 1024);

  enum class stage { connecting, writing, head, body, done };
  stage at = stage::connecting;
  beast::error_code failure;
  auto fail = [&](beast::error_code ec) {
    failure = ec;
    at = stage::done;
  };
  const auto deadline = std::chrono::steady_clock::now() + kStillTimeout;
  stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                       [&](beast::error_code ec) {
                         if (ec) return fail(ec);
                         at = stage::writing;
                         http::async_write(stream, req, [&](beast::error_code ec2, std::size_t) {
                           if (ec2) return fail(ec2);
                           at = stage::head;
                           http::async_read_header(stream, buffer, parser, [&](beast::error_code ec3, std::size_t) {
                             if (ec3) return fail(ec3);
                             if (parser.get().result_int() != 200) {
                               at = stage::done;
                               return;
                             }
                             at = stage::body;
                             http::async_read(stream, buffer, parser, [&](beast::error_code ec4, std::size_t) {
                               if (ec4) return fail(ec4);
                               at = stage::done;
                             });
                           });
                         });
                       });
  bool stopped = false;
  while (!ioc.stopped()) {
    if (!stopped && (ctx.Done() || std::chrono::steady_clock::now() >= deadline)) {
      // Closing the socket ends the pending operation with an error.
      stopped = true;
      beast::error_code ignored;
      stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
    }
    ioc.run_for(std::chrono::milliseconds(100));
  }
  const bool headRead = parser.is_header_done();
  if (!headRead) {
    out.err = errStillRequest;
    return out;
  }
  out.status = static_cast<int>(parser.get().result_int());
  if (out.status != 200) return out;
  out.body = std::move(parser.get().body());
  if (failure || stopped || !parser.is_done()) {
    out.bodyErr = failure == http::error::body_limit ? base::NewError("thumbnail: still above its size limit")
                                                      : errStillRequest;
  }
  (void)at;
  return out;
}

}  // namespace zelvane::thumbnail
