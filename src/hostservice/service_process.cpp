// "--service" as a systemd Type=notify service: READY=1 once the runtime
// is built (the service manager's RUNNING), STATUS= lines on the way,
// STOPPING=1 on SIGTERM. The owner's sessions come from logind: a lock of
// one of them, its LockedHint or its end locks the library, as does the
// announcement of sleep, for which a delay inhibitor is held while the
// library is unlocked.
#include <pwd.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "hostservice/capture.h"
#include "hostservice/identity.h"
#include "hostservice/library_access.h"
#include "hostservice/places.h"
#include "hostservice/runtime.h"
#include "hostservice/server_host.h"
#include "paths/folders.h"
#include "platform/session_watch_logind.h"

namespace zelvane::hostservice {

using SysClock = std::chrono::system_clock;

namespace {
void notify(const std::string& text) { (void)sd_notify(0, text.c_str()); }

std::string workingDirectory() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The account's name, as the journal names accounts; its uid when it has
// none.
std::string processAccount() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[16384];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return std::to_string(::geteuid());
}
}  // namespace

ServiceProcessOptions libraryServiceProcessOptions() {
  if (const char* cache = std::getenv("CACHE_DIRECTORY"); cache && cache[0] == '/') {
    ::setenv("XDG_CACHE_HOME", cache, 1);
  }
  ServiceProcessOptions options;
  options.runtime.serverMode = libraryServerModeHost;
  if (auto local = paths::LocalApplicationDataFolder(); local.ok()) options.runtime.service.cacheDir = *local;
  return options;
}

base::Error RunWindowsService(const std::string& rawDataDir, ServiceProcessOptions options) {
  const std::string dataDir(base::TrimSpace(rawDataDir));
  if (dataDir.empty()) return ErrDataDirRequired;
  UseServiceManagerPlaces();
  const std::string handlerID = activeServiceDiagnosticID(dataDir);
  auto journal = [&](const std::string& stage, SysClock::time_point at, const base::Error& err, Details d = {}) {
    if (!validModeChangeID(handlerID)) return;
    ServiceDiagnosticEvent e = diagnosticStageEvent(handlerID, kSourceService, stage, at, {}, err, std::move(d));
    e.Error = windowsErrorDetail(err);
    (void)appendServiceDiagnosticEvent(dataDir, e);
  };
  journal("service_process_launch", SysClock::now(), {},
          {{"processId", DetailValue::Int(::getpid())},
           {"executablePath", DetailValue::Text(runningExecutablePath())},
           {"actualWorkingDirectory", DetailValue::Text(workingDirectory())},
           {"processAccount", DetailValue::Text(processAccount())},
           {"serviceAccount", DetailValue::Text(kServiceAccount)},
           {"processIdentity", processIdentityDetail(captureCurrentProcessIdentity())}});
  // Only the service manager starts the service: it hands us the socket
  // that READY=1 goes to.
  const char* notifySocket = std::getenv("NOTIFY_SOCKET");
  if (!notifySocket || !*notifySocket) {
    return NewWindowsError(1063, "background service: the service was not started by the service manager");
  }

  // SIGTERM and SIGINT are taken by sigwait below; blocked before any
  // thread starts, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  notify("STATUS=Starting");
  journal("service_handler_start_pending", SysClock::now(), {}, {{"scmState", DetailValue::Text("START_PENDING")}});
  // What the library makes in the owner's granted folders keeps the
  // owner's and this user's entries in effect, and no one else's.
  if (auto c = loadConfig(dataDir); c.ok()) {
    if (auto owner = parseOwnerUID(c->OwnerSID)) keepGrantedCreationEntriesFor(*owner);
  }
  options.runtime.dataDir = dataDir;
  options.runtime.correlationID = handlerID;
  auto rt = runtimeHost::newRuntime(options.runtime);
  if (!rt.ok()) {
    journal("service_runtime_initialisation", SysClock::now(), rt.error(),
            {{"serviceSpecificExitCode", DetailValue::Int(1)}});
    notify("STATUS=Start failed: " + rt.error().Text());
    return rt.error();
  }
  journal("service_runtime_initialisation", SysClock::now(), {});
  runtimeHost& host = **rt;

  auto readyAt = SysClock::now();
  Status s = host.snapshot();
  const bool ready = s.Server == "AVAILABLE";
  Details readiness = {{"scmState", DetailValue::Text("RUNNING")},
                       {"applicationReady", DetailValue::Bool(ready)},
                       {"libraryState", DetailValue::Text(s.Library)},
                       {"serverState", DetailValue::Text(s.Server)}};
  if (host.config().Mode == kModeUnlockAfterRestart && !ready) {
    if (validModeChangeID(handlerID)) {
      ServiceDiagnosticEvent e;
      e.CorrelationID = handlerID;
      e.StartedAt = formatJournalTime(readyAt);
      e.Timestamp = e.CompletedAt = formatJournalTime(SysClock::now());
      e.Source = kSourceService;
      e.Stage = "service_application_readiness";
      e.Result = "WAITING_FOR_LOCAL_AUTHORISATION";
      e.Details = readiness;
      (void)appendServiceDiagnosticEvent(dataDir, e);
    }
  } else {
    journal("service_application_readiness", readyAt,
            host.config().Mode == kModeAlwaysOn && !ready ? ErrNotReady : base::Error(), readiness);
  }

  // The owner's sessions and the machine's sleep.
  std::unique_ptr<platform::SessionWatch> watch;
  if (auto owner = parseOwnerUID(host.config().OwnerSID)) {
    platform::LogindWatchOptions lo;
    lo.busAddress = options.logindBus;
    lo.uid = *owner;
    lo.followUserSessions = true;
    std::atomic<platform::SessionWatch*> watchPtr{nullptr};
    auto keepInhibitor = [&host, &watchPtr] {
      platform::SessionWatch* w = watchPtr.load();
      if (!w) return;
      if (host.libraryUnlocked()) {
        w->holdSleepInhibitor();
      } else {
        w->releaseSleepInhibitor();
      }
    };
    watch = platform::StartLogindSessionWatch(
        lo,
        [&host, keepInhibitor](const platform::SessionEvent& e) {
          if (e.State != platform::kSessionLocked) return;
          host.lock("WindowsSessionBoundary");
          keepInhibitor();
        },
        [&host, keepInhibitor] {
          host.lock("WindowsSuspend");
          keepInhibitor();
        });
    watchPtr.store(watch.get());
    keepInhibitor();
    // The library unlocks later through the control socket too: the
    // inhibitor follows it on a slow tick.
    std::jthread follower([&keepInhibitor](std::stop_token stop) {
      while (!stop.stop_requested()) {
        keepInhibitor();
        for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    notify("READY=1\nSTATUS=Running; library " + host.snapshot().Library);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    notify("STOPPING=1\nSTATUS=Stopping");
    follower.request_stop();
    follower.join();
    watch.reset();
  } else {
    notify("READY=1\nSTATUS=Running; library " + host.snapshot().Library);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    notify("STOPPING=1\nSTATUS=Stopping");
  }
  host.close();
  return {};
}

}  // namespace zelvane::hostservice
