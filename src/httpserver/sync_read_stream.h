// Beast's SyncReadStream over one read function: Beast's synchronous HTTP
// parser reads through it, and the function decides how one read happens
// (for the clients here, one asynchronous read of their own socket, run
// under their own deadline and cancellation). Parsing this way costs a
// fraction of the compile time of Beast's asynchronous reads over a TLS
// stream, which nest one operation type inside another for every layer.
// Header only: any package with a client of its own may use it.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace zelvane::httpserver {

// read: std::size_t(boost::asio::mutable_buffer, boost::system::error_code&),
// at least one byte or an error, as a stream's read_some.
template <class Read>
class SyncReadStream {
public:
  explicit SyncReadStream(Read read) : read_(std::move(read)) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return read_(b, ec);
    }
    ec = {};
    return 0;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

private:
  Read read_;
};

}  // namespace zelvane::httpserver
