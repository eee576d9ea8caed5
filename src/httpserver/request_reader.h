// Reading one HTTP/1.x request from bytes as they arrive: the request line,
// the header fields and a bounded body, then the checks that decide whether
// the request may reach a handler at all (target form, the Host rules). The
// server feeds it what the socket delivered; it never touches a socket, so
// the same code can be driven from memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "httpserver/server.h"

namespace zelvane::httpserver {

class RequestReader {
public:
  enum class State {
    NeedMore,  // feed more bytes
    Header,    // the header is complete, the body is still to come
    Done,      // the whole request has been read
    Failed,    // the request cannot be served; FailureStatus tells the answer
  };

  // With passOversized, a body beyond maxBodyBytes does not fail the
  // request: once more than that has arrived the request is Done, its body
  // cut to maxBodyBytes + 1 bytes, BodyTooLarge set and the connection not
  // kept, so the handler gives the answer and nothing more is read.
  RequestReader(std::size_t maxHeaderBytes, std::size_t maxBodyBytes, bool passOversized = false);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Consumes what it can of data and returns the count; bytes it did not
  // consume must be fed again, followed by more. Once the state is Done or
  // Failed nothing more is consumed (later bytes belong to the next request).
  std::size_t Feed(std::string_view data);
  // The peer will send nothing more.
  void FeedEOF();

  State state() const { return state_; }
  // The answer owed to a failed request: 400, 413 or 431, or 0 when the
  // connection is simply closed (the peer left before a complete request).
  int FailureStatus() const { return failure_; }

  // Once the header is complete (Header or Done): the request as a handler
  // sees it, without its connection and context, and whether the connection
  // may be kept after the answer. The body is there once Done.
  Request& request() { return request_; }
  bool keepAlive() const { return keepAlive_; }

private:
  struct Parser;
  void headerComplete();
  void fail(int status);

  std::unique_ptr<Parser> parser_;
  State state_ = State::NeedMore;
  int failure_ = 0;
  Request request_;
  bool keepAlive_ = false;
  std::size_t maxBody_;
  bool passOversized_;
};

}  // namespace zelvane::httpserver
