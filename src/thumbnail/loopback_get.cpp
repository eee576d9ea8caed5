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

#include "httpserver/sync_read_stream.h"
#include "metaprobe/input.h"
#include "thumbnail/thumbnail.h"

namespace zelvane::thumbnail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

const base::Error errStillRequest = base::NewError("thumbnail: still request failed");
constexpr auto kStillTimeout = std::chrono::seconds(30);


// The download's socket: one Asio operation at a time, run on its own
// io_context until it completes, with the caller's context and the
// deadline checked between slices; once either has ended the socket is
// shut down and closed under the pending operation, which then ends with
// an error. Beast's parser reads through it as a synchronous stream
// (SyncReadStream), so only the connect, the write and the read below are
// asynchronous.
class stillStream {
public:
  stillStream(const base::Context& ctx, std::chrono::steady_clock::time_point deadline)
      : socket_(io_), ctx_(ctx), deadline_(deadline) {}

  bool stopped() const { return stopped_; }

  beast::error_code connect(const asio::ip::tcp::endpoint& to) {
    return run([&](auto done) { socket_.async_connect(to, [done](beast::error_code e) { done(e, 0); }); });
  }
  beast::error_code write(std::string_view bytes) {
    return run([&](auto done) { asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), done); });
  }

  // One read, at least one byte or an error.
  std::size_t readSome(asio::mutable_buffer b, beast::error_code& ec) {
    std::size_t got = 0;
    ec = run([&](auto done) {
      socket_.async_read_some(b, [&got, done](beast::error_code e, std::size_t n) {
        got = n;
        done(e, n);
      });
    });
    return got;
  }

private:
  template <class Start>
  beast::error_code run(Start start) {
    beast::error_code result;
    bool finished = false;
    start([&](beast::error_code e, std::size_t) {
      result = e;
      finished = true;
    });
    while (!finished) {
      if (!stopped_ && (ctx_.Done() || std::chrono::steady_clock::now() >= deadline_)) {
        // Closing the socket ends the pending operation with an error.
        stopped_ = true;
        beast::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
      }
      io_.run_for(std::chrono::milliseconds(100));
      if (io_.stopped()) io_.restart();
    }
    return result;
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  const base::Context& ctx_;
  const std::chrono::steady_clock::time_point deadline_;
  bool stopped_ = false;
};

}  // namespace

loopbackResponse loopbackGet(const base::Context& ctx, std::string_view url, std::size_t limit) {
  loopbackResponse out;
  auto parts = metaprobe::ParseURL(url);
  if (!parts || !metaprobe::IsPlaybackURL(url)) {
    out.err = errStillRequest;
    return out;
  }
  const auto port = static_cast<unsigned short>(std::stoul(parts->port));
  const std::string request =
      "GET " + parts->path + " HTTP/1.1\r\nHost: 127.0.0.1:" + parts->port + "\r\nConnection: close\r\n\r\n";
  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  parser.body_limit(limit);
  parser.header_limit(16 * 1024);

  stillStream stream(ctx, std::chrono::steady_clock::now() + kStillTimeout);
  beast::error_code failure =
      stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  if (!failure) failure = stream.write(request);
  httpserver::SyncReadStream reader(
      [&](asio::mutable_buffer b, beast::error_code& ec) { return stream.readSome(b, ec); });
  if (!failure) http::read_header(reader, buffer, parser, failure);
  if (!failure && parser.get().result_int() == 200) http::read(reader, buffer, parser, failure);
  const bool stopped = stream.stopped();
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
  return out;
}

}  // namespace zelvane::thumbnail
