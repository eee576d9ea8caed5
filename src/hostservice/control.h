// The local control socket between the desktop and the service: one JSON
// request and one JSON response per connection, the request ended by the
// client's half-close. A stream socket in the service's runtime folder;
// both ends check who the other is (SO_PEERCRED) before a byte moves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/secret.h"
#include "hostservice/types.h"

namespace zelvane::hostservice {

inline constexpr std::size_t kMaxControlMessage = 2 * 1024 * 1024;

inline const base::Error ErrInvalidControlRequest =
    base::NewError("background service: invalid local control request");
inline const base::Error ErrUnsupportedControlOperation =
    base::NewError("background service: unsupported local control operation");
inline const base::Error ErrCastingSettingsMissing =
    base::NewError("background service: casting settings are missing");
inline const base::Error ErrInvalidOwnerIdentity = base::NewError("background service: invalid owner identity");
inline const base::Error ErrServiceIdentity =
    base::NewError("background service: could not resolve the service identity");

struct CastingSettingsView {
  bool Enabled = false;
  bool ConsentGranted = false;
  bool SendRealTitle = false;
  std::string LastReceiver;  // omitted when empty
};

struct ControlRequest {
  std::int64_t Version = 1;
  std::string Operation;
  base::SecretBuffer Authorisation;  // omitted when empty
  std::string Scope;                 // omitted when empty
  std::string Value;                 // omitted when empty
  bool Approve = false;              // omitted when false
  std::optional<CastingSettingsView> Casting;
};

struct ControlResponse {
  std::int64_t Version = 1;
  hostservice::Status Status;
  std::string Error;  // omitted when empty
};

// Compact JSON and a line feed, in a buffer that is wiped.
base::SecretBuffer encodeControlRequest(const ControlRequest& r);
// Strict: unknown keys, a second value and stray text refused.
base::Result<ControlRequest> decodeControlRequest(std::string_view text);
base::Result<std::string> encodeControlResponse(const ControlResponse& r);
base::Result<ControlResponse> decodeControlResponse(std::string_view text);

// "background service: local control %s failed: %v"; unwraps to the cause.
class localControlError : public base::ErrorImpl {
public:
  localControlError(std::string phase, std::string pipeName, base::Error cause);
  const std::string& phase() const { return phase_; }
  const std::string& pipeName() const { return pipeName_; }

private:
  std::string phase_;
  std::string pipeName_;
};

// The socket for the owner: the runtime folder's "ctl-" and the first 8
// bytes of SHA-256 of the owner's uid text in hex, ".sock".
std::string pipeName(const std::string& ownerSID);

// The uids a connection may come from: root, the service user, the owner.
struct PeerSet {
  std::vector<uid_t> uids;
  bool allows(uid_t uid) const;
};
base::Result<PeerSet> pipeSecurityDescriptor(const std::string& ownerSID);
// The owner's uid from its decimal text; nullopt for anything else.
std::optional<uid_t> parseOwnerUID(std::string_view sid);

struct ControlTimeouts {
  std::chrono::milliseconds clientCap{5000};
  // "authorise" may unlock and start the LAN server (up to 20 s), so the
  // client waits past the server's read deadline and its answer.
  std::chrono::milliseconds authoriseCap{25000};
  std::chrono::milliseconds serverRead{15000};
  std::chrono::milliseconds serverAnswer{5000};
  std::chrono::milliseconds dialRetry{10};
};

struct CallResult {
  Status status;
  base::Error err;
};
// One exchange. The default status comes back with every error before the
// service's answer; the answer's status with its error after.
CallResult callControl(const base::Context& ctx, const std::string& socketPath, const ControlRequest& request,
                       const ControlTimeouts& timeouts = {});

// "background service: " and the text without a leading one.
std::string safeControlError(const base::Error& err);

// The service side: accepts on the socket, checks each peer, reads one
// request and answers it, each connection on a thread of its own.
class ControlServer {
public:
  using Execute = std::function<CallResult(ControlRequest& request)>;
  using Snapshot = std::function<Status()>;

  // A stale socket is unlinked before bind; the socket is made 0666 before
  // listen (the peer check is the access rule).
  static base::Result<std::unique_ptr<ControlServer>> Listen(const std::string& path, PeerSet peers, Execute execute,
                                                              Snapshot snapshot, ControlTimeouts timeouts = {});
  ~ControlServer();
  // Stops accepting, ends the connections in flight and joins them.
  void Close();

private:
  ControlServer(int fd, std::string path, PeerSet peers, Execute execute, Snapshot snapshot, ControlTimeouts t);
  void serve();
  void handle(int fd);
  void reap(bool all);

  int listenFd_;
  int wake_[2] = {-1, -1};
  const std::string path_;
  const PeerSet peers_;
  const Execute execute_;
  const Snapshot snapshot_;
  const ControlTimeouts timeouts_;
  std::thread acceptor_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  struct conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    int fd;
  };
  std::vector<conn> conns_ GUARDED_BY(mu_);
};

}  // namespace zelvane::hostservice
