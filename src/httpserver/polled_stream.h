// A client's connection on a thread of its own: one Asio operation at a
// time, each run on the connection's own io_context in short slices until
// it completes. Between slices the caller's context, the deadline of the
// whole exchange and the step's own deadline are checked; once one has
// passed, the socket is shut down and closed under the pending operation,
// which then ends with an error. Beast's synchronous HTTP parser reads
// through it (read_some), so only the connect, the handshake, one write and
// each read are asynchronous: this costs a fraction of the compile time of
// Beast's asynchronous reads over a TLS stream, which nest one operation
// type inside another for every layer.
// Header only: any package with a client of its own may use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "base/context.h"

namespace zelvane::httpserver {

// Stream: boost::asio::ip::tcp::socket or boost::asio::ssl::stream of one.
template <class Stream>
class PolledStream {
public:
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  // args follow the io_context into Stream's constructor (a TLS context).
  template <class... Args>
  PolledStream(const base::Context& ctx, Clock::time_point deadline, std::chrono::milliseconds slice, Args&&... args)
      : stream_(io_, std::forward<Args>(args)...), ctx_(ctx), deadline_(deadline), slice_(slice) {}
  ~PolledStream() {
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }
  PolledStream(const PolledStream&) = delete;
  PolledStream& operator=(const PolledStream&) = delete;

  Stream& stream() { return stream_; }
  // True once the context or a deadline cut an operation short.
  bool stopped() const { return stopped_; }

  // Runs one operation: start(done) begins it, done(error, bytes) ends it.
  template <class Start>
  error_code run(Start start, Clock::time_point stageDeadline = Clock::time_point::max()) {
    error_code result;
    bool finished = false;
    start([&](error_code e, std::size_t) {
      result = e;
      finished = true;
    });
    while (!finished) {
      const auto now = Clock::now();
      if (!stopped_ && (ctx_.Done() || now >= deadline_ || now >= stageDeadline)) {
        stopped_ = true;
        error_code ignored;
        stream_.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        stream_.lowest_layer().close(ignored);
      }
      io_.run_for(slice_);
      if (io_.stopped()) io_.restart();
    }
    return result;
  }

  error_code connect(const boost::asio::ip::tcp::endpoint& to,
                     Clock::time_point stageDeadline = Clock::time_point::max()) {
    return run([&](auto done) { stream_.lowest_layer().async_connect(to, [done](error_code e) { done(e, 0); }); },
               stageDeadline);
  }
  // The whole text in one write: one TLS record for a small request.
  error_code write(std::string_view bytes) {
    return run([&](auto done) { boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()), done); });
  }

  // Beast's SyncReadStream: one read into the first non-empty buffer, at
  // least one byte or an error.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      std::size_t got = 0;
      ec = run([&](auto done) {
        stream_.async_read_some(b, [&got, done](error_code e, std::size_t n) {
          got = n;
          done(e, n);
        });
      });
      return got;
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

private:
  boost::asio::io_context io_;
  Stream stream_;
  const base::Context& ctx_;
  const Clock::time_point deadline_;
  const std::chrono::milliseconds slice_;
  bool stopped_ = false;
};

}  // namespace zelvane::httpserver
