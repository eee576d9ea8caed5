// A minimal blocking HTTP/1.1 client over raw sockets for tests: every call
// has a receive time-out, so no test waits without bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/text.h"

namespace zelvane::httpserver::testing {

// Returns a connected loopback socket that the caller must close, or -1. The time-outs are set
// before connecting, so they are in force from the first call that can block.
inline int Connect(std::uint16_t port, int timeoutMs = 5000) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop resumes at off. False can mean that some bytes
// already went out. MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
inline bool SendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

struct Response {
  int status = 0;                              // 0: no status line arrived
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool complete = false;  // the whole announced body arrived
  bool closed = false;    // the server closed the connection

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

// Reads one response. head: the request was HEAD (no body follows).
// maxBody: stop reading the body after this many bytes.
class Reader {
public:
  // The descriptor is borrowed: the Reader does not close it.
  explicit Reader(int fd) : fd_(fd) {}
  // Reads through source instead (a TLS client, say): bytes read, 0 at the
  // end, negative on an error or time-out.
  explicit Reader(std::function<long(char*, std::size_t)> source) : source_(std::move(source)) {}

  // Bytes received beyond this response stay in buf_, so pipelined responses must be read through
  // the same Reader; a second one on the same socket would miss them.
  Response Read(bool head = false, std::size_t maxBody = SIZE_MAX) {
    Response r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        r.closed = true;
        return r;
      }
    }
    std::string headText = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t lineEnd = headText.find("\r\n");
    std::string statusLine = headText.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code occupies indexes 9 to 11, hence at least 12 characters.
    if (statusLine.size() >= 12) r.status = std::stoi(statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
    while (pos < headText.size()) {
      std::size_t e = headText.find("\r\n", pos);
      if (e == std::string::npos) e = headText.size();
      std::string line = headText.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = base::LowerASCII(std::string_view(line).substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A repeated header name keeps only its last value.
        r.headers[name] = value;
      }
      pos = e + 2;
    }
    // These responses end with the head even if it announces a length; waiting for a body would
    // block until the time-out.
    if (head || r.status == 204 || r.status == 304) {
      r.complete = true;
      return r;
    }
    if (r.has("content-length")) {
      std::size_t want = std::stoull(r.header("content-length"));
      // With 100 bytes announced and maxBody 10, the body holds 10 bytes and complete stays false.
      // The Reader is then no longer at a response boundary.
      std::size_t limit = std::min(want, maxBody);
      while (buf_.size() < limit) {
        if (!fill()) {
          r.closed = true;
          break;
        }
      }
      std::size_t take = std::min(buf_.size(), limit);
      r.body = buf_.substr(0, take);
      buf_.erase(0, take);
      r.complete = r.body.size() == want;
      return r;
    }
    if (r.header("transfer-encoding") == "chunked") {
      for (;;) {
        std::size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) {
            r.closed = true;
            return r;
          }
        }
        // The size line is hexadecimal: "1a" gives 26. Parsing stops at the first non-hex
        // character, so an extension after ";" is ignored.
        std::size_t n = std::stoull(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        // The two extra bytes are the CRLF after the chunk's data; for the zero chunk they are the
        // blank line that ends the body.
        while (buf_.size() < n + 2) {
          if (!fill()) {
            r.closed = true;
            return r;
          }
        }
        r.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
        if (n == 0) {
          r.complete = true;
          return r;
        }
      }
    }
    // With neither a length nor chunking, the body runs to the end of the connection, so
    // everything up to the failing fill() belongs to it.
    while (fill()) {
    }
    r.body = buf_;
    buf_.clear();
    r.closed = true;
    r.complete = true;
    return r;
  }

  // True when the server closed the connection (EOF or reset) before the
  // time-out of the socket.
  bool WaitClosed() {
    char c[4096];
    for (;;) {
      ssize_t n = source_ ? source_(c, sizeof c) : ::recv(fd_, c, sizeof c, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET || errno == EPIPE;
    }
  }

private:
  // Appends one read of up to 64 KiB to buf_. End of stream, error and time-out all give false; an
  // interrupted recv is retried.
  bool fill() {
    char tmp[65536];
    ssize_t n;
    if (source_) {
      n = source_(tmp, sizeof tmp);
    } else {
      do {
        n = ::recv(fd_, tmp, sizeof tmp, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::function<long(char*, std::size_t)> source_;
  // Received but not yet consumed; each parsing step erases what it has used.
  std::string buf_;
};

// One request on a fresh connection.
inline Response Fetch(std::uint16_t port, const std::string& request, bool head = false) {
  int fd = Connect(port);
  // A failed connect or send gives a default Response, recognisable by status 0.
  if (fd < 0) return {};
  Response r;
  if (SendAll(fd, request)) {
    Reader reader(fd);
    r = reader.Read(head);
  }
  ::close(fd);
  return r;
}

}  // namespace zelvane::httpserver::testing
