// The loopback media server: the one HTTP endpoint through which players in
// and next to the program read media. It listens on 127.0.0.1 only, answers
// GET and HEAD for "/play/<token>" with the whole body or one byte range of
// the session's source, and never reads a file by name: the token decides.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "httpserver/server.h"
#include "playback/manager.h"
#include "playback/observer.h"

namespace zelvane::playback {

class Server {
public:
  // Serves the manager's sessions (a new Manager when none is given). Not
  // started.
  explicit Server(std::shared_ptr<Manager> manager = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 on a free port; nothing when already listening.
  // "playback: bind loopback: %w" when the listener cannot be opened.
  base::Status Start() EXCLUDES(mu_);
  // Stops every session and shuts the HTTP server down within ctx.
  base::Status Close(const base::Context& ctx) EXCLUDES(mu_);
  // "http://127.0.0.1:<port>/play/<token>" for a 64-byte token while
  // listening; the token is not looked up.
  base::Result<std::string> URL(std::string_view token) const EXCLUDES(mu_);
  void SetObserver(Observer observer);

  const std::shared_ptr<Manager>& manager() const { return manager_; }
  // The port while listening, else 0.
  std::uint16_t Port() const EXCLUDES(mu_);

  void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) EXCLUDES(mu_);

private:
  struct Core;
  class Handler;

  std::shared_ptr<Manager> manager_;
  // Shared with the request threads, which may outlive a forced Close.
  std::shared_ptr<Core> core_;
  mutable base::SharedMutex mu_;
  std::unique_ptr<httpserver::Server> httpServer_ GUARDED_BY(mu_);
  std::uint16_t port_ GUARDED_BY(mu_) = 0;
};

}  // namespace zelvane::playback
