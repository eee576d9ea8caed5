// For tests: a controller's handler served over real TLS on 127.0.0.1 with
// the running state committed as the server's start commits it, and a
// client that pins the server's key and sends one request per connection.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/secret.h"
#include "httpserver/pinned_client.h"
#include "httpserver/server.h"
#include "httpserver/test_client.h"
#include "servermode/controller.h"
#include "servermode/decode_capabilities.h"
#include "servermode/sessions.h"
#include "servermode/state.h"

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

// A test's own folder under /tmp, removed with its contents at the end.
struct SeamFolder {
  explicit SeamFolder(const std::string& tag) {
    std::string tmpl = "/tmp/zelvane-" + tag + "-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~SeamFolder() { std::filesystem::remove_all(path); }
  SeamFolder(const SeamFolder&) = delete;
  SeamFolder& operator=(const SeamFolder&) = delete;

  std::string path;
};

// A key whose bytes count up from first, or all zero when first is 0.
inline base::SecretArray<32> SeamKey(std::uint8_t first) {
  base::SecretArray<32> key;
  if (first != 0) {
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(first + i);
  }
  return key;
}

// A controller over host, with its state in dir, on a fake clock and the
// host name "zelvane-test", unlocked as serverName with key and served by
// a SeamServer. The host and dir must outlive it.
class SeamController {
public:
  SeamController(Authority* host, const std::string& dir, const std::string& serverName,
                 const base::SecretArray<32>& key) {
    ControllerOptions o;
    o.Clock = &clock;
    o.HostName = [] { return std::string("zelvane-test"); };
    c = NewController(host, dir + "/" + kStateFileName, o);
    EXPECT_TRUE(c->Unlock(serverName, key).ok());
    EXPECT_TRUE(seam.Start(*c));
  }
  ~SeamController() {
    seam.Stop();
    c.reset();
  }
  SeamController(const SeamController&) = delete;
  SeamController& operator=(const SeamController&) = delete;

  // A session as a sign-in from 127.0.0.1 makes it, for device number
  // device (its id that number in 32 hex digits).
  AccessSession Session(int device, const std::string& type, const std::string& name,
                        std::shared_ptr<const DecodeCapabilities> report, std::uint64_t epoch,
                        const std::string& scope) {
    char dev[33];
    std::snprintf(dev, sizeof dev, "%032x", device);
    auto s = c->sessions().CreateClientScopedSource(dev, name, type, "127.0.0.1", std::move(report), epoch, scope,
                                                    "LOCAL");
    EXPECT_TRUE(s.ok());
    return *s;
  }

  base::FakeClock clock;
  std::unique_ptr<Controller> c;
  SeamServer seam;
};

}  // namespace zelvane::servermode::testing
