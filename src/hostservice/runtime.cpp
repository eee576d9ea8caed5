/*
 * Runs the background host: it checks the configuration and data folder, opens the library,
 * listens on the local control channel and, once unlocked, starts the network server. newRuntime
 * performs the startup stages in order and journals each one. Control requests enter through
 * execute, which calls authorise, lock or the server and answers with a fresh snapshot. The mutex
 * mu guards status_ and keeps unlocking and locking from overlapping. close stops the channel
 * before it shuts the library down.
 */
#include "hostservice/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/bytes.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "hostservice/authorisation.h"
#include "hostservice/identity.h"
#include "servermode/build_info.h"

namespace zelvane::hostservice {

using SysClock = std::chrono::system_clock;

namespace {
// A free function because newRuntime must journal stages before a runtimeHost exists. Without a
// valid id the event is dropped, and a failed append is ignored, so journalling cannot stop the
// host.
void journalStage(const std::string& dataDir, const std::string& id, const std::string& stage,
                  SysClock::time_point started, const base::Error& err, Details details) {
  if (!validModeChangeID(id)) return;
  ServiceDiagnosticEvent e = diagnosticStageEvent(id, kSourceService, stage, started, {}, err, std::move(details));
  e.Error = windowsErrorDetail(err);
  (void)appendServiceDiagnosticEvent(dataDir, e);
}
}  // namespace

// Picks the stage by searching the lowercased error text for plain substrings: "Database is
// locked" gives the catalogue stage, while no match or an empty error gives the profile stage.
// Rewording an unlock error can therefore change its stage.
std::string protectedUnlockFailureStage(const base::Error& err) {
  const std::string text = base::LowerASCII(err ? err.Text() : "");
  for (const char* word : {"sqlite", "catalogue", "database", "journal", "wal"}) {
    if (text.find(word) != std::string::npos) return "sqlite_catalogue_open_or_journal";
  }
  return "protected_profile_unlock";
}

// Proves access by doing it: creates a file, writes and syncs one byte, closes it and deletes it.
// Permission bits alone would not show a read-only mount or a full disk.
base::Status verifyServiceProfileWriteAccess(const std::string& folder) {
  // Eight random bytes become 16 hex digits in the name. Together with O_EXCL this keeps the probe
  // from touching an existing file.
  std::uint8_t rnd[8];
  if (auto r = base::ReadRandom(nullptr, rnd); !r.ok()) return r.error();
  const std::string path = base::JoinPath(folder, ".service-access-" + base::HexEncode(rnd) + ".tmp");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Errorf("background service: profile data write preflight: %w", base::PathErr("open", path, errno));
  }
  base::Error err;
  const char zero = 0;
  if (::write(fd, &zero, 1) != 1) {
    err = base::PathErr("write", path, errno);
  } else if (::fsync(fd) != 0) {
    err = base::PathErr("sync", path, errno);
  }
  // The descriptor is closed on every path, but a close error is kept only if nothing failed
  // earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && !err) err = base::PathErr("close", path, errno);
  if (err) {
    ::unlink(path.c_str());
    return base::Errorf("background service: profile data write preflight: %w", err);
  }
  // Deleting is part of the test, so its failure is an error with its own text.
  if (::unlink(path.c_str()) != 0) {
    return base::Errorf("background service: profile data delete preflight: %w", base::PathErr("remove", path, errno));
  }
  return base::Ok();
}

bool canOpenDirectory(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Opens each media root and reads until the first real entry. The result counts all listed roots,
// absent ones included: three roots with the second missing give 3. The number in an error is the
// root's place in the list, from 1.
base::Result<int> verifyServiceMediaRootAccess(library::Service& library) {
  auto roots = library.BackgroundServiceAccessPaths(base::Context::Background());
  if (!roots.ok()) return roots.error();
  int n = 0;
  for (const auto& root : *roots) {
    ++n;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // Saved at once, since building the error text may change errno.
      int e = errno;
      // An unplugged drive or a removed folder is retried at the next
      // unlock; only a root that is there and cannot be read fails.
      if (e == ENOENT) continue;
      return base::Errorf("background service: media root %d access preflight: %w", n, base::PathErr("open", root, e));
    }
    // On success the stream owns the descriptor and closedir releases it; on failure it is still
    // ours to close.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      return base::Errorf("background service: media root %d enumeration preflight: %w", n,
                          base::PathErr("readdir", root, e));
    }
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero beforehand.
    errno = 0;
    for (;;) {
      struct dirent* ent = ::readdir(d);
      if (!ent) {
        if (errno != 0) {
          int e = errno;
          ::closedir(d);
          return base::Errorf("background service: media root %d enumeration preflight: %w", n,
                              base::PathErr("readdir", root, e));
        }
        break;
      }
      // One entry other than the dot names is proof enough. An empty folder runs to the end and
      // passes as well.
      if (std::string_view(ent->d_name) != "." && std::string_view(ent->d_name) != "..") break;
    }
    if (::closedir(d) != 0) return base::PathErr("close", root, errno);
  }
  return n;
}

// ---- The runtime ----

runtimeHost::runtimeHost(RuntimeOptions o, Config c, std::unique_ptr<library::Service> lib)
    : opts_(std::move(o)), config_(std::move(c)), library_(std::move(lib)) {
  // Reads config_ rather than c, which has already been moved from. The configuration's id wins
  // when valid, the same choice newRuntime makes, so events from before and after construction
  // share one id.
  correlationID_ = validModeChangeID(config_.ServiceModeChangeID) ? config_.ServiceModeChangeID : opts_.correlationID;
}

runtimeHost::~runtimeHost() { close(); }

void runtimeHost::journal(const std::string& stage, SysClock::time_point started, const base::Error& err,
                          Details details) {
  journalStage(opts_.dataDir, correlationID_, stage, started, err, std::move(details));
}

// The order matters: nothing opens the library until the mode, the folder and write access have
// passed, and the channel listens only when library, server and status are in place. Failures up
// to the listener end startup; a failure to load or use the always-on key does not.
base::Result<std::unique_ptr<runtimeHost>> runtimeHost::newRuntime(RuntimeOptions o) {
  const std::string configPath = base::JoinPath(o.dataDir, kConfigFileName);
  auto started = SysClock::now();
  auto config = loadConfig(o.dataDir);
  if (!config.ok()) {
    journalStage(o.dataDir, o.correlationID, "service_configuration_read", started, config.error(),
                 {{"configurationPath", DetailValue::Text(configPath)}});
    return config.error();
  }
  const std::string id =
      validModeChangeID(config->ServiceModeChangeID) ? config->ServiceModeChangeID : o.correlationID;
  auto stage = [&](const std::string& name, SysClock::time_point at, const base::Error& err, Details d = {}) {
    journalStage(o.dataDir, id, name, at, err, std::move(d));
  };
  stage("service_configuration_read", started, {},
        {{"configurationPath", DetailValue::Text(configPath)},
         {"configuredMode", DetailValue::Text(config->Mode)},
         {"listenerPort", DetailValue::Int(config->Port)}});
  // Restarted for each stage, so an event's duration covers its own stage and not the whole
  // startup.
  started = SysClock::now();
  if (config->Mode == kModeOff) {
    stage("service_configuration_validation", started, ErrDisabledMode);
    return ErrDisabledMode;
  }
  // The service opens only the library the configuration names, and only
  // from the folder it was started for.
  if (base::CleanPOSIX(o.dataDir) != base::CleanPOSIX(config->DataDir)) {
    stage("service_configuration_validation", started, ErrDataDirMismatch);
    return ErrDataDirMismatch;
  }
  started = SysClock::now();
  if (base::Status w = verifyServiceProfileWriteAccess(o.dataDir); !w.ok()) {
    stage("profile_write_preflight", started, w.error(),
          {{"pathClass", DetailValue::Text("PROFILE_DATA")}, {"sentinelCleaned", DetailValue::Bool(true)}});
    return w.error();
  }
  stage("profile_write_preflight", started, {},
        {{"pathClass", DetailValue::Text("PROFILE_DATA")}, {"sentinelCleaned", DetailValue::Bool(true)}});

  started = SysClock::now();
  auto lib = library::New(config->DataDir, o.service);
  if (!lib.ok()) {
    // Filled only because stat needs a target; the event records just whether the call succeeded.
    struct stat st;
    stage("profile_configuration_initialisation", started, lib.error(),
          {{"requiredPath", DetailValue::Text(config->DataDir)},
           {"pathExists", DetailValue::Bool(::stat(config->DataDir.c_str(), &st) == 0)},
           {"basicAccessSucceeded", DetailValue::Bool(canOpenDirectory(config->DataDir))}});
    return lib.error();
  }
  stage("profile_configuration_initialisation", started, {},
        {{"requiredPath", DetailValue::Text(config->DataDir)},
         {"pathExists", DetailValue::Bool(true)},
         {"basicAccessSucceeded", DetailValue::Bool(true)}});
  (*lib)->SetRuntimeMode("windows-service");
  (*lib)->RecordHostStartup({"windows-service", config->Mode, configPath,
                             base::JoinPath(config->DataDir, kAuthorisationFileName), kAuthorisationStoreType,
                             kServiceAccount});

  // From here o, config and lib are moved from. Use the members of rt, and rt->journal in place of
  // the stage lambda, which still refers to o.
  std::unique_ptr<runtimeHost> rt(new runtimeHost(std::move(o), std::move(*config), std::move(*lib)));
  // Built from the library, so library_ must be set first. Nothing listens on the network yet;
  // authorise starts that.
  rt->server_ = rt->opts_.serverMode(*rt->library_);
  rt->library_->RecordRemoteDiagnostic("Service", "Started",
                                       {{"mode", rt->config_.Mode}, {"remoteProvider", std::string("none")}});
  {
    // The status must be complete before Listen, because a request may ask for it as soon as the
    // channel is open.
    base::MutexLock held(rt->mu);
    Status s = defaultStatus();
    s.Installation = "INSTALLED_RUNNING";
    s.Mode = rt->config_.Mode;
    s.ServiceRunning = true;
    s.CanInstall = false;
    s.CanRemove = true;
    s.UnlockRequired = rt->config_.Mode == kModeUnlockAfterRestart;
    rt->status_ = std::move(s);
  }

  started = SysClock::now();
  auto peers = pipeSecurityDescriptor(rt->config_.OwnerSID);
  // Carries either failure, from the peer rule or from listening, to the single exit below.
  base::Error listenErr = peers.ok() ? base::Error() : peers.error();
  if (peers.ok()) {
    // The callbacks keep this raw pointer. It stays good when the unique_ptr is returned, since
    // the object itself does not move, and close shuts the listener before the members go.
    runtimeHost* self = rt.get();
    auto listener = ControlServer::Listen(
        pipeName(rt->config_.OwnerSID), *peers, [self](ControlRequest& r) { return self->execute(r); },
        [self] { return self->snapshot(); }, rt->opts_.timeouts);
    if (listener.ok()) {
      rt->listener_ = std::move(*listener);
    } else {
      listenErr = listener.error();
    }
  }
  if (listenErr) {
    rt->journal("local_control_channel_initialisation", started, listenErr);
    (void)rt->library_->Shutdown(base::Context::Background());
    // The library is already shut down, so this turns the destructor's close into a no-op instead
    // of a second shutdown.
    rt->closed_ = true;
    return listenErr;
  }
  rt->journal("local_control_channel_initialisation", started, {}, {{"pipeReady", DetailValue::Bool(true)}});

  if (rt->config_.Mode == kModeAlwaysOn) {
    started = SysClock::now();
    const std::string storePath = base::JoinPath(rt->config_.DataDir, kAuthorisationFileName);
    auto auth = loadPersistentAuthorisation(rt->config_.DataDir);
    // A missing or unreadable stored key leaves the host running with its library in the ERROR
    // state, so the owner can still unlock it through the control channel.
    if (!auth.ok()) {
      auto exists = base::Exists(storePath);
      rt->journal("protected_data_decryption", started, auth.error(),
                  {{"protectedStorePath", DetailValue::Text(storePath)},
                   {"storeExists", DetailValue::Bool(exists.ok() && *exists)},
                   {"materialLogged", DetailValue::Bool(false)}});
      base::MutexLock held(rt->mu);
      rt->status_.Library = "ERROR";
      rt->status_.LastError = kMsgAlwaysOnRecovery;
    } else {
      rt->journal("protected_data_decryption", started, {},
                  {{"protectedStorePath", DetailValue::Text(storePath)},
                   {"storeExists", DetailValue::Bool(true)},
                   {"materialLogged", DetailValue::Bool(false)}});
      (void)rt->authorise(auth->Key.view(), auth->Scope);
      // Cleared whether or not authorise succeeded. Its result can be dropped because it has
      // already put a failure into status_ and the journal.
      auth->Key.Clear();
      keyWiped("always-on", auth->Key.view());
    }
  }
  return rt;
}

// Unlocks the library, checks the media roots and starts the server, all under mu, so status and
// lock requests wait until it finishes. A failure after the unlock locks the library again, so a
// failed call does not leave it open. When a session is already unlocked, it returns Ok without
// using key or scope.
base::Status runtimeHost::authorise(base::ByteView key, const std::string& scope) {
  base::MutexLock held(mu);
  if (library_->SessionUnlocked()) return base::Ok();
  auto started = SysClock::now();
  base::Status unlocked = library_->UnlockHostAuthorisation(key, scope);
  if (!unlocked.ok()) {
    std::string stage = protectedUnlockFailureStage(unlocked.error());
    Details none = {{"materialLogged", DetailValue::Bool(false)},
                    {"sqliteCatalogueReady", DetailValue::Bool(false)},
                    {"sqliteJournalReady", DetailValue::Bool(false)}};
    // A catalogue failure is journalled twice, under its own stage and under the general unlock
    // stage; other failures only under the latter.
    if (stage == "sqlite_catalogue_open_or_journal") journal(stage, started, unlocked.error(), none);
    journal("protected_profile_unlock", started, unlocked.error(), {{"materialLogged", DetailValue::Bool(false)}});
    status_.Library = "ERROR";
    status_.LastError = kMsgUnlockFailed;
    return unlocked.error();
  }
  Details ready = {{"materialLogged", DetailValue::Bool(false)},
                   {"sqliteCatalogueReady", DetailValue::Bool(true)},
                   {"sqliteJournalReady", DetailValue::Bool(true)}};
  journal("protected_profile_unlock", started, {}, ready);
  journal("sqlite_catalogue_open_and_journal", started, {},
          {{"sqliteCatalogueReady", DetailValue::Bool(true)}, {"sqliteJournalReady", DetailValue::Bool(true)}});

  started = SysClock::now();
  auto roots = verifyServiceMediaRootAccess(*library_);
  journal("media_root_access_preflight", started, roots.ok() ? base::Error() : roots.error(),
          {{"pathClass", DetailValue::Text("MEDIA_LIBRARY_ROOT")},
           {"rootCount", DetailValue::Int(roots.ok() ? *roots : 0)}});
  if (!roots.ok()) {
    // Undoes the unlock above, as the listener failure below also does.
    library_->Lock();
    status_.Library = "ERROR";
    status_.LastError = kMsgMediaRoots;
    return roots.error();
  }

  started = SysClock::now();
  // The limit covers only the start call; cancel releases the context once that call has returned.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.serverStartLimit);
  base::Status startedServer = server_->StartServerMode(ctx, config_.Port);
  cancel();
  if (!startedServer.ok()) {
    journal("network_listener_initialisation", started, startedServer.error(),
            {{"bindPort", DetailValue::Int(config_.Port)}, {"applicationReady", DetailValue::Bool(false)}});
    library_->Lock();
    status_.Library = "ERROR";
    status_.LastError = kMsgListener;
    return startedServer.error();
  }
  // The event takes the port from the running server, while the failure event above can only give
  // the configured one.
  HostServerStatus host = server_->ServerStatus();
  journal("network_listener_initialisation", started, {},
          {{"bindPort", DetailValue::Int(host.Port)},
           {"serverState", DetailValue::Text(host.State)},
           {"addressCount", DetailValue::Int(static_cast<std::int64_t>(host.Addresses.size()))},
           {"addresses", DetailValue::Texts(host.Addresses)},
           {"applicationReady", DetailValue::Bool(host.State == "Running")}});
  status_.Library = "UNLOCKED";
  status_.UnlockRequired = false;
  // Drops the message of an earlier failed attempt, which would otherwise stay in each snapshot.
  status_.LastError.clear();
  journal("service_application_readiness", started, {},
          {{"scmState", DetailValue::Text("RUNNING")},
           {"applicationReady", DetailValue::Bool(true)},
           {"libraryState", DetailValue::Text("UNLOCKED")},
           {"serverState", DetailValue::Text("AVAILABLE")}});
  return base::Ok();
}

// Does nothing when no session is unlocked, so an ERROR state and its message survive a lock
// request. The diagnostic is recorded while the library is still unlocked.
void runtimeHost::lock(const std::string& reason) {
  base::MutexLock held(mu);
  if (!library_->SessionUnlocked()) return;
  library_->RecordRemoteDiagnostic("Server", "ServiceSecurityBoundary", {{"reasonCategory", reason}});
  library_->Lock();
  status_.Library = "LOCKED";
  status_.Server = "UNAVAILABLE";
  status_.LAN = "UNAVAILABLE";
  status_.UnlockRequired = true;
}

Status runtimeHost::snapshot() {
  base::MutexLock held(mu);
  return snapshotLocked();
}

// Needs mu held by the caller. It copies status_ and then replaces what can change from the live
// server and library, so the stored Server and LAN values do not reach the caller.
Status runtimeHost::snapshotLocked() {
  Status s = status_;
  s.Host = server_ ? server_->ServerStatus() : idleHostServerStatus();
  s.ServiceRunning = true;
  s.Installation = "INSTALLED_RUNNING";
  const bool unlocked = library_->SessionUnlocked();
  // The live session decides first. The stored ERROR shows only while locked, so a failed unlock
  // is not reported as a plain lock.
  s.Library = unlocked ? "UNLOCKED" : (status_.Library == "ERROR" ? "ERROR" : "LOCKED");
  // Both must hold: a running server over a locked library is reported UNAVAILABLE and needs an
  // unlock.
  if (s.Host.State == "Running" && s.Library == "UNLOCKED") {
    s.Server = s.LAN = "AVAILABLE";
    s.UnlockRequired = false;
  } else {
    s.Server = s.LAN = "UNAVAILABLE";
    // An always-on host that is unlocked but whose server is not running gives false here, since
    // another unlock would not help.
    s.UnlockRequired = s.Mode == kModeUnlockAfterRestart || s.Library != "UNLOCKED";
  }
  s.RemoteAccess = RemoteAccessStatus{};
  s.ServiceVersion = std::string(library::kProductVersion);
  s.ServiceBuild = servermode::BuildCommit();
  s.ServiceExecutable = runningExecutablePath();
  return s;
}

// The reply pairs the error, if there is one, with a snapshot taken after the operation, so a
// caller sees the resulting state even on failure. It must not hold mu itself, because authorise,
// lock and snapshot each take it.
CallResult runtimeHost::execute(ControlRequest& r) {
  base::Error err;
  const std::string& op = r.Operation;
  // Nothing to do: the snapshot in the reply is the answer.
  if (op == "status") {
  } else if (op == "lock") {
    lock("LocalLockRequest");
  } else if (op == "authorise") {
    base::Status s = authorise(r.Authorisation.view(), r.Scope);
    if (!s.ok()) err = s.error();
  } else if (op == "rename") {
    err = server_->RenameServerMode(r.Value).error();
  } else if (op == "casting") {
    // The settings are optional in the request, so their absence is an error here instead of a
    // dereference of nothing.
    err = r.Casting ? server_->UpdateCastingSettings(*r.Casting).error() : ErrCastingSettingsMissing;
  } else if (op == "pairing") {
    err = (r.Approve ? server_->ApproveRemotePairing(r.Value) : server_->RejectRemotePairing(r.Value)).error();
  } else if (op == "stop_cast") {
    err = server_->StopCastSession(r.Value).error();
  } else if (op == "revoke_device") {
    err = server_->RevokeRemoteDevice(r.Value).error();
  } else if (op == "revoke_session") {
    err = server_->RevokeRemoteSession(r.Value).error();
  } else {
    err = ErrUnsupportedControlOperation;
  }
  return {snapshot(), err};
}

// Runs once: later calls, including the destructor's after an explicit close, return at the flag.
void runtimeHost::close() {
  if (closed_) return;
  closed_ = true;
  // Closed first, so control requests stop before the library they use is shut down. It is null
  // when startup ended before listening.
  if (listener_) listener_->Close();
  library_->RecordRemoteDiagnostic("Service", "Stopped", {{"mode", config_.Mode}});
  // Bounds the wait with shutdownLimit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.shutdownLimit);
  (void)library_->Shutdown(ctx);
  cancel();
}

}  // namespace zelvane::hostservice
