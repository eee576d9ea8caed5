// A LAN server stand-in for the client's tests: the real HTTP layer over
// TLS on 127.0.0.1 with a test-made certificate, answering the public
// description itself and every other request as the test scripts it,
// recording what it was sent.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "httpserver/server.h"
#include "remoteclient/probe.h"
#include "remoteclient/testing/tls_fixture.h"

namespace zelvane::remoteclient::testing {

struct SeenRequest {
  std::string Method;
  std::string Path;
  std::string RawQuery;
  std::string Authorization;
  std::string ContentType;
  std::string Range;
  std::string Cookie;
  std::string CSRF;
  std::string Body;
};

class ScriptedServer {
public:
  using Script = std::function<void(httpserver::ResponseWriter&, const httpserver::Request&)>;

  explicit ScriptedServer(Script script, const TestCertificate* cert = nullptr)
      : ScriptedServer(std::move(script), cert, "127.0.0.1", 0) {}
  // On another loopback address and port (inside a test's own network
  // namespace), describing itself by serverID; a null cert names host.
  ScriptedServer(Script script, const TestCertificate* cert, std::string host, std::uint16_t port,
                 std::string serverID = "0123456789abcdef0123456789abcdef")
      : owned_(cert == nullptr ? std::make_unique<TestCertificate>(MakeCertificate(namedFor(host))) : nullptr),
        cert_(cert != nullptr ? cert : owned_.get()), host_(std::move(host)), serverID_(std::move(serverID)),
        handler_(std::make_shared<handler>(this)) {
    script_ = std::move(script);
    auto tls = httpserver::TLSConfig::New(cert_->DER, cert_->KeyPKCS8);
    auto listener = httpserver::Listener::Listen(host_, port);
    if (!listener.ok()) return;
    port_ = (*listener)->Address().Port;
    server_ = std::make_unique<httpserver::Server>(handler_);
    (void)server_->ServeSplit(std::move(*listener), *tls);
  }
  ~ScriptedServer() {
    if (!server_) return;
    (void)server_->Shutdown(base::WithTimeout(base::Context(), std::chrono::seconds(2)).first);
    server_.reset();
  }

  std::uint16_t Port() const { return port_; }
  std::string Address() const { return host_ + ":" + std::to_string(port_); }
  // False when the listener could not be had (the port was taken).
  bool Listening() const { return port_ != 0; }
  // Public descriptions answered so far (probes).
  int Descriptions() const { return descriptions_.load(); }
  const TestCertificate& Certificate() const { return *cert_; }
  void SetScript(Script s) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    script_ = std::move(s);
  }
  std::vector<SeenRequest> Seen() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return seen_;
  }
  // The probed endpoint of this server.
  Endpoint Probed() const {
    auto e = Probe(base::Context(), Address());
    return e.ok() ? *e : Endpoint{};
  }

private:
  struct handler final : httpserver::Handler {
    explicit handler(ScriptedServer* s) : s(s) {}
    void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) override { s->serve(w, r); }
    ScriptedServer* s;
  };

  void serve(httpserver::ResponseWriter& w, const httpserver::Request& r) EXCLUDES(mu_) {
    if (r.Path == "/api/v1/public/server") {
      descriptions_.fetch_add(1);
      const std::string body = PublicServerJSON(*cert_, serverID_);
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("X-Zelvane-Build-Commit", "abc123");
      (void)w.Write(base::AsBytes(body));
      return;
    }
    Script script;
    {
      base::MutexLock lock(mu_);
      seen_.push_back(SeenRequest{r.Method, r.Path, r.RawQuery, r.Header.Get("Authorization"),
                                  r.Header.Get("Content-Type"), r.Header.Get("Range"), r.Header.Get("Cookie"),
                                  r.Header.Get("X-CSRF-Token"), r.Body});
      script = script_;
    }
    script(w, r);
  }

  static CertificateOptions namedFor(const std::string& host) {
    CertificateOptions o;
    o.IPNames = {host};
    return o;
  }

  std::unique_ptr<TestCertificate> owned_;
  const TestCertificate* cert_;
  std::string host_;
  std::string serverID_;
  std::atomic<int> descriptions_{0};
  std::shared_ptr<handler> handler_;
  std::unique_ptr<httpserver::Server> server_;
  std::uint16_t port_ = 0;
  base::Mutex mu_;
  Script script_ GUARDED_BY(mu_);
  std::vector<SeenRequest> seen_ GUARDED_BY(mu_);
};

inline void ReplyJSON(httpserver::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::AsBytes(body));
}

}  // namespace zelvane::remoteclient::testing
