// A response writer that keeps what a handler answers (status, headers,
// body) in memory, for the tests and the fuzz program of this package.
#pragma once

#include <functional>
#include <string>

#include "base/io.h"
#include "httpserver/server.h"

namespace zelvane::rangehttp::testing {

class RecordingWriter final : public httpserver::ResponseWriter {
public:
  httpserver::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::IOResult Write(base::ByteView data) override {
    if (status == 0) status = 200;
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), {}};
  }
  void SetStallCheck(std::function<bool()>) override {}
  httpserver::Headers headers;
  int status = 0;
  std::string body;
};

}  // namespace zelvane::rangehttp::testing
