// The still download: one GET to the loopback media server. It connects to
// 127.0.0.1 only (the URL has passed the loopback rule), uses no proxy and
// follows no redirect, and gives up after 30 seconds or when the caller's
// context ends.
#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>

#include "httpserver/polled_stream.h"
#include "metaprobe/input.h"
#include "thumbnail/thumbnail.h"

namespace zelvane::thumbnail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

const base::Error errStillRequest = base::NewError("thumbnail: still request failed");
constexpr auto kStillTimeout = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kStillSlice{100};

}  // namespace

// Reports failure at two levels: err when no complete header came, bodyErr when a 200 answer broke
// off or grew too large. In the second case body may hold the part that arrived, which the caller
// has to discard.
loopbackResponse loopbackGet(const base::Context& ctx, std::string_view url, std::size_t limit) {
  loopbackResponse out;
  auto parts = metaprobe::ParseURL(url);
  if (!parts || !metaprobe::IsPlaybackURL(url)) {
    out.err = errStillRequest;
    return out;
  }
  const auto port = static_cast<unsigned short>(std::stoul(parts->port));
  // Asking the server to close lets a body sent without a length end with the connection.
  const std::string request =
      "GET " + parts->path + " HTTP/1.1\r\nHost: 127.0.0.1:" + parts->port + "\r\nConnection: close\r\n\r\n";
  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  // Both limits are set before the first read, so the parser stops an oversized answer while it
  // arrives instead of after it is stored.
  parser.body_limit(limit);
  parser.header_limit(16 * 1024);

  // The deadline is one fixed point in time shared by connecting, writing and reading, so a slow
  // step leaves less for the next.
  httpserver::PolledStream<asio::ip::tcp::socket> stream(ctx, std::chrono::steady_clock::now() + kStillTimeout,
                                                          kStillSlice);
  beast::error_code failure =
      stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  if (!failure) failure = stream.write(request);
  if (!failure) http::read_header(stream, buffer, parser, failure);
  // For other statuses the body is left unread, since the status alone is returned.
  if (!failure && parser.get().result_int() == 200) http::read(stream, buffer, parser, failure);
  const bool stopped = stream.stopped();
  const bool headRead = parser.is_header_done();
  if (!headRead) {
    out.err = errStillRequest;
    return out;
  }
  out.status = static_cast<int>(parser.get().result_int());
  if (out.status != 200) return out;
  out.body = std::move(parser.get().body());
  // A body counts only when the parser has reached its end with no error and no stop. Exceeding
  // the limit gets its own message; other causes share the general one.
  if (failure || stopped || !parser.is_done()) {
    out.bodyErr = failure == http::error::body_limit ? base::NewError("thumbnail: still above its size limit")
                                                      : errStillRequest;
  }
  return out;
}

}  // namespace zelvane::thumbnail
