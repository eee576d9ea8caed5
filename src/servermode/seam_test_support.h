// For tests: a controller's handler served over real TLS on 127.0.0.1 with
// the running state committed as the server's start commits it, and a
// client that pins the server's key and sends one request per connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "httpserver/pinned_client.h"
#include "httpserver/server.h"
#include "httpserver/test_client.h"
#include "servermode/controller.h"

namespace zelvane::servermode::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

class SeamServer {
public:
  // The controller must be unlocked; false when anything fails.
  bool Start(Controller& c) {
    auto l = httpserver::Listener::Listen("127.0.0.1", 0);
    if (!l.ok()) return false;
    port = (*l)->Address().Port;
    auto tls = c.commitRunning(port);
    if (!tls.ok()) return false;
    server = std::make_unique<httpserver::Server>(std::shared_ptr<httpserver::Handler>(&c, [](auto*) {}),
                                                  Controller::ServerOptions());
    if (!server->ServeSplit(std::move(*l), *tls).ok()) return false;
    std::string hex = c.IdentityFingerprint();
    hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
    auto bytes = base::HexDecode(hex);
    if (!bytes.ok()) return false;
    pin.assign(bytes->begin(), bytes->end());
    return true;
  }
  void Stop() {
    if (!server) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    (void)server->Shutdown(ctx);
    cancel();
    server.reset();
  }
  ~SeamServer() { Stop(); }

  std::string HostHeader() const { return "127.0.0.1:" + std::to_string(port); }

  // One request with the bearer (none when empty); a JSON body gets its
  // content type.
  httpserver::testing::Response Call(const std::string& method, const std::string& path, std::string_view bearer,
                                     const std::string& body = "", const Headers& headers = {},
                                     std::chrono::seconds readLimit = std::chrono::seconds(10)) const {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + HostHeader() + "\r\n";
    if (!bearer.empty()) req += "Authorization: Bearer " + std::string(bearer) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty()) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    httpserver::testing::PinnedClient client(pin);
    if (client.Connect(port)) return {};
    if (client.Write(req)) return {};
    httpserver::testing::Reader reader([&](char* buf, std::size_t n) -> long {
      boost::system::error_code ec;
      const std::size_t got = client.ReadSome(buf, n, ec, readLimit);
      if (got > 0) return static_cast<long>(got);
      return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated ? 0 : -1;
    });
    return reader.Read(method == "HEAD");
  }

  std::uint16_t port = 0;
  std::vector<std::uint8_t> pin;
  std::unique_ptr<httpserver::Server> server;
};

}  // namespace zelvane::servermode::testing
