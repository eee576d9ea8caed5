// The service process's runtime: its own library and LAN server for the
// owner's library, the control socket, the always-on unlock, and the locks
// that suspend, the owner's session boundaries and the desktop ask for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "hostservice/control.h"
#include "hostservice/journal.h"
#include "hostservice/server_host.h"
#include "hostservice/types.h"
#include "library/service.h"

namespace zelvane::hostservice {

inline const base::Error ErrDataDirRequired = base::NewError("background service: data directory is required");
inline const base::Error ErrDisabledMode = base::NewError("background service: disabled mode cannot start");
inline const base::Error ErrDataDirMismatch =
    base::NewError("background service: the data folder is not the configured one");
inline const base::Error ErrNotReady = base::NewError("background service: SCM is running but Zelvane is not ready");

inline constexpr char kServiceAccount[] = "zelvane";
inline constexpr char kMsgAlwaysOnRecovery[] =
    "Automatic startup authorization could not be recovered. Open the desktop app and configure Always-on again.";
inline constexpr char kMsgUnlockFailed[] = "The background service could not open the protected library.";
inline constexpr char kMsgMediaRoots[] = "The background service could not read every configured media location.";
inline constexpr char kMsgListener[] =
    "The protected library opened, but the approved network listener could not start.";

struct RuntimeOptions {
  std::string dataDir;
  std::string correlationID;
  library::ServiceOptions service;
  std::function<std::unique_ptr<ServerModeHost>(library::Service&)> serverMode = waitingServerModeHost;
  ControlTimeouts timeouts;
  std::chrono::milliseconds serverStartLimit{20000};
  std::chrono::milliseconds shutdownLimit{10000};
};

class runtimeHost {
public:
  static base::Result<std::unique_ptr<runtimeHost>> newRuntime(RuntimeOptions options);
  ~runtimeHost();

  base::Status authorise(base::ByteView key, const std::string& scope);
  void lock(const std::string& reason);
  Status snapshot();
  void close();
  CallResult execute(ControlRequest& request);

  const Config& config() const { return config_; }
  bool libraryUnlocked() const { return library_->SessionUnlocked(); }
  const std::string& correlationID() const { return correlationID_; }

private:
  runtimeHost(RuntimeOptions o, Config c, std::unique_ptr<library::Service> lib);
  void journal(const std::string& stage, std::chrono::system_clock::time_point started, const base::Error& err,
               Details details = {});
  Status snapshotLocked() REQUIRES(mu);

  RuntimeOptions opts_;
  const Config config_;
  std::unique_ptr<library::Service> library_;
  std::unique_ptr<ServerModeHost> server_;
  std::unique_ptr<ControlServer> listener_;
  std::string correlationID_;
  base::Mutex mu;
  Status status_ GUARDED_BY(mu);
  bool closed_ = false;
};

// The media roots the service must read, each opened and one entry read;
// a root that is missing is skipped (an unplugged drive), an unreadable
// one fails. The number checked.
base::Result<int> verifyServiceMediaRootAccess(library::Service& library);
base::Status verifyServiceProfileWriteAccess(const std::string& folder);
bool canOpenDirectory(const std::string& folder);
std::string protectedUnlockFailureStage(const base::Error& err);

// The process entry of "--service": a systemd Type=notify service. Blocks
// until SIGTERM (exit 0) or a failed start (its error: exit 1).
struct ServiceProcessOptions {
  RuntimeOptions runtime;
  // The logind bus to follow the owner's sessions on; empty: the system bus.
  std::string logindBus;
};
base::Error RunWindowsService(const std::string& dataDir, ServiceProcessOptions options = {});
// The options of a service process that serves its own library's LAN
// server. systemd hands the process its cache folder (CacheDirectory=),
// which becomes its local application-data folder: the converted and
// replayed cast files go in it, as the desktop's go in its own.
ServiceProcessOptions libraryServiceProcessOptions();

}  // namespace zelvane::hostservice
