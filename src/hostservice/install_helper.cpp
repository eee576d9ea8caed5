/*
 * Installs or re-points the background service from an elevated helper process and journals each
 * stage as it goes. RunInstallHelper drives the run: its inner lambda checks the request, stages
 * the executable, prepares the account and sealing keys, then takes either the fresh or the
 * existing registration path. Failures leave the lambda as plain error returns, so the code after
 * it can restore an old registration, record the contract, remove the bootstrap copy and write the
 * final entry in one place. The order matters: the polkit action, the unit's command line and the
 * access checks use the staged path, and the sealing keys need the account's uid.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/secret.h"
#include "base/fs.h"
#include "base/text.h"
#include "childproc/childproc.h"
#include "crypto/x509.h"
#include "hostservice/capture.h"
#include "hostservice/elevation.h"
#include "hostservice/helpers.h"
#include "hostservice/identity.h"
#include "hostservice/library_access.h"
#include "hostservice/places.h"
#include "hostservice/security.h"
#include "hostservice/staging.h"
#include "hostservice/types.h"
#include "platform/systemd_unit.h"

namespace zelvane::hostservice {

using SysClock = std::chrono::system_clock;

// ---- The frame ----

HelperJournal::HelperJournal(std::string dataDir, std::string id, std::string source, bool needDataDir)
    : dataDir_(std::move(dataDir)), id_(std::move(id)), source_(std::move(source)) {
  // An id that fails validModeChangeID turns the whole journal off. An empty data folder does so
  // only when needDataDir is set, which RunInstallHelper does not ask for.
  enabled_ = validModeChangeID(id_) && (!needDataDir || !base::TrimSpace(dataDir_).empty());
}

void HelperJournal::record(const std::string& stage, SysClock::time_point started, const base::Error& err,
                           Details details) const {
  // A disabled journal drops the entry silently, so callers can record without testing first. A
  // failed append further down is ignored too: journalling does not change the outcome of the
  // install.
  if (!enabled_) return;
  ServiceDiagnosticEvent e = diagnosticStageEvent(id_, source_, stage, started, {}, err, std::move(details));
  // diagnosticStageEvent sets only Result and Message from the error, so the structured code and
  // symbol are filled in here.
  e.Error = windowsErrorDetail(err);
  (void)appendServiceDiagnosticEvent(dataDir_, e);
}

StageRecorder HelperJournal::recorder() const {
  // The callback captures this, so the journal must outlive every recorder made from it. In
  // RunInstallHelper the journal lives as long as the whole call.
  return [this](const std::string& stage, SysClock::time_point t, const base::Error& err, Details d) {
    record(stage, t, err, std::move(d));
  };
}

// ---- Pieces the helpers share ----

namespace {
std::mutex helperExeMu;
// Both users of this slot hold helperExeMu while they touch it, since it hands out a reference to
// shared state.
std::string& helperExeSlot() {
  static std::string s;
  return s;
}
}  // namespace

// The override is copied out while the lock is held. Without one, the lock is released first and
// the path of the running program is looked up.
std::string helperExecutable() {
  {
    std::lock_guard<std::mutex> held(helperExeMu);
    if (!helperExeSlot().empty()) return helperExeSlot();
  }
  return runningExecutablePath();
}
// An empty path clears the override, because helperExecutable treats an empty slot as not set.
void setHelperExecutableForTesting(std::string path) {
  std::lock_guard<std::mutex> held(helperExeMu);
  helperExeSlot() = std::move(path);
}



// No step in this body writes a grant. The answer is what verifyServiceControlRights makes of a
// new capture of the registration, with the desktop's polkit subject as evidence, so the service
// must already be registered when this is called.
base::Status grantServiceControl(const std::string& ownerSID) {
  const std::string sid(base::TrimSpace(ownerSID));
  // Accepts one to ten decimal digits, ten being the length of the largest 32-bit number,
  // 4294967295. "1000" passes, while "-1", "alice" and an empty string are refused. Running this
  // test first means std::stol below does not meet text without digits, which would make it throw.
  if (sid.empty() || sid.size() > 10 || !std::all_of(sid.begin(), sid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::NewError("background service: invalid owner identity");
  }
  auto service = openWindowsService(connectWindowsServiceManager());
  if (!service.ok()) return service.error();
  platform::PolkitSubject desktop;
  // The parent process stands for the desktop here. If it cannot be resolved, the subject keeps
  // its default values and only the uid set next.
  if (auto s = platform::polkitSubjectForProcess(static_cast<std::uint32_t>(::getppid())); s.ok()) desktop = *s;
  desktop.uid = static_cast<std::int32_t>(std::stol(sid));
  const ServiceSecurityDiagnostic d =
      captureServiceSecurity(&*service, diagnosticSubjects(sid, std::to_string(::geteuid())), desktop);
  return verifyServiceControlRights(sid, d);
}

base::Status deleteWindowsService(const ServiceHandle& service) {
  const std::string file = service.unitFilePath();
  // A unit file that is already gone counts as deleted, so a clean-up may run twice. Any other
  // unlink error stops before the reload.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return base::PathErr("unlink", file, errno);
  (void)base::SyncDir(base::DirName(file));
  // systemd keeps loaded units in memory, so it must reload before it stops knowing the deleted
  // file.
  if (auto r = service.manager().Reload(); !r.ok()) return scmError(r.error());
  return {};
}

// Polls every 100 ms until opening the service reports that it does not exist. With the five
// seconds used by the install paths that is about fifty tries at most.
base::Status waitForServiceDeletion(const platform::SystemdManager& manager, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto h = openWindowsService(manager);
    // Sampled after the open, so there is at least one query even with a zero timeout, and a
    // service found gone on the last try still counts as success.
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (!h.ok()) {
      const auto* w = base::As<WindowsError>(h.error());
      if (w && w->code() == kErrServiceDoesNotExist) return {};
      // A pending deletion is expected and waited out. An error that is neither this nor "does not
      // exist" ends the wait at once, as further polling would only hide it.
      if (w && w->code() == kErrServiceMarkedForDelete) {
        if (late) {
          return base::NewError(
              "background service: newly created service remained marked for deletion after failed library access");
        }
      } else {
        return h.error();
      }
    } else if (late) {
      return base::NewError("background service: newly created service remained present after failed library access");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {
// SYS_UID_MIN and SYS_UID_MAX of login.defs (useradd's defaults when
// unset).
std::pair<long, long> systemUIDRange() {
  // These bounds hold when the file cannot be read, and each one also holds on its own when its
  // key is absent or its value is not a number.
  long lo = 101, hi = 999;
  auto text = base::ReadFileBounded(Places().loginDefs, 1 << 20);
  if (!text.ok()) return {lo, hi};
  std::string_view all(reinterpret_cast<const char*>(text->data()), text->size());
  std::size_t i = 0;
  while (i < all.size()) {
    std::size_t j = all.find('\n', i);
    // A last line without a line feed ends at the end of the text. The index then moves one past
    // the size, which ends the loop.
    if (j == std::string_view::npos) j = all.size();
    std::string_view line = base::TrimSpace(all.substr(i, j - i));
    i = j + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    const std::string key(line.substr(0, sp));
    const std::string value(base::TrimSpace(line.substr(sp)));
    char* end = nullptr;
    const long v = std::strtol(value.c_str(), &end, 10);
    // The whole value must be a number. "SYS_UID_MIN   201" splits into the key and "201" and sets
    // lo to 201, but "201 # note" stops at the space and is skipped.
    if (end == value.c_str() || *end != '\0') continue;
    // A key that appears more than once takes its last valid value.
    if (key == "SYS_UID_MIN") lo = v;
    if (key == "SYS_UID_MAX") hi = v;
  }
  return {lo, hi};
}

std::optional<uid_t> lookupUser(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown name and a failed lookup both come back as nullopt, including an entry too large
  // for the 16384-byte buffer. The strings in pw point into buf, so only the numeric uid leaves
  // this function.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return found->pw_uid;
}
}  // namespace

// Reuses the account if the name resolves and creates it otherwise, so repeated installs end with
// the same uid.
base::Result<uid_t> ensureServiceAccount() {
  const std::string name = Places().serviceUser;
  // A configured uid is taken as it is: it skips the name lookup, the range check and the
  // creation.
  if (Places().serviceUID) return *Places().serviceUID;
  if (auto uid = lookupUser(name)) {
    const auto [lo, hi] = systemUIDRange();
    // An existing account of that name is refused outside the system range, so the service does
    // not run as an ordinary login user. With the default bounds uid 999 is accepted and 1000 is
    // not.
    if (static_cast<long>(*uid) < lo || static_cast<long>(*uid) > hi) {
      return base::Errorf("background service: account %s is not a system account", name);
    }
    return *uid;
  }
  childproc::Spec spec;
  spec.executable = Places().useradd;
  spec.args = {"--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", name};
  // Passes a fixed search path instead of the one this elevated process was started with.
  spec.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  spec.timeout = std::chrono::seconds(30);
  childproc::RunResult run = childproc::Run(base::Context::Background(), spec);
  if (run.err) return base::Errorf("background service: create account %s: %w", name, run.err);
  // The uid is read back by name rather than taken from the tool, so success means that the
  // account now resolves on this system.
  if (auto uid = lookupUser(name)) return *uid;
  return base::NewError("background service: could not resolve the service identity");
}

// Keeps an existing private key and fills in what is missing: the folder, the private half, then
// the public half derived from it. A second run with both files present changes neither.
base::Status ensureSealingKeyPair(uid_t serviceUser) {
  const std::string priv = Places().sealPrivateKey;
  const std::string pub = Places().sealPublicKey;
  const std::string folder = base::DirName(priv);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  gid_t gid = 0;
  // The group stays 0 when the uid has no passwd entry, which can happen with a configured uid.
  if (::getpwuid_r(serviceUser, &pw, buf.data(), buf.size(), &found) == 0 && found) gid = found->pw_gid;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place is seen as a link and
  // refused by the directory test below.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::PathErr("lstat", folder, errno);
    if (::mkdir(folder.c_str(), 0700) != 0) return base::PathErr("mkdir", folder, errno);
    // The umask can take bits away from the mode given to mkdir, so chmod sets it exactly. The
    // owner must be the service user, or the check for an existing folder would refuse it on the
    // next run.
    if (::chown(folder.c_str(), serviceUser, gid) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
      return base::PathErr("chown", folder, errno);
    }
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != serviceUser || (st.st_mode & 077) != 0) {
    // Any group or other bit is enough to refuse: 0700 & 077 is 0 and passes, while 0750 & 077 is
    // 050 and fails.
    return base::Errorf("background service: the sealing key folder %s is not the service user's alone", folder);
  }
  base::SecretBuffer key;
  if (::lstat(priv.c_str(), &st) != 0) {
    auto made = crypto::GenerateP256PKCS8(nullptr);
    if (!made.ok()) return made.error();
    key = std::move(*made);
    if (auto w = base::WriteFileAtomic(priv, key.view(), 0600); !w.ok()) return w;
    // The file is written by this elevated process, so ownership is handed over for the service
    // user to read a 0600 file.
    if (::chown(priv.c_str(), serviceUser, gid) != 0) return base::PathErr("chown", priv, errno);
    (void)::unlink(pub.c_str());  // a public half of another key is stale
  }
  // A public file still here belongs to a private key that was kept, so there is nothing to
  // derive. After a new private key was made the old public file has been unlinked, and the work
  // goes on.
  if (::lstat(pub.c_str(), &st) == 0) return {};
  // The buffer is empty only when the private key already existed and was not generated above. It
  // is then read from disk, up to 64 KiB.
  if (key.view().empty()) {
    auto read = base::ReadFileBounded(priv, 64 << 10);
    if (!read.ok()) return read.error();
    key = base::SecretBuffer::CopyOf(*read);
    // SecretBuffer holds its own copy by now, so the ordinary vector that received the key is
    // zeroed before it is freed.
    std::fill(read->begin(), read->end(), 0);
  }
  auto spki = crypto::P256PublicKeySPKI(key.view());
  if (!spki.ok()) return spki.error();
  if (auto w = base::WriteFileAtomic(pub, *spki, 0644); !w.ok()) return w;
  // Sets the mode whatever the atomic write left, as other accounts must be able to read the
  // public half.
  if (::chmod(pub.c_str(), 0644) != 0) return base::PathErr("chmod", pub, errno);
  return {};
}

// ---- The install helper ----

namespace {
}  // namespace

// The caller journals this before it looks at the stage error, so after a failure some of these
// values may be unset.
Details stageResultDetails(const serviceStageResult& r) {
  return {{"sourcePath", DetailValue::Text(r.SourcePath)},
          {"sourcePathCategory", DetailValue::Text(r.SourcePathCategory)},
          {"stagedPath", DetailValue::Text(r.StagedPath)},
          {"sourceHash", DetailValue::Text(r.SourceHash)},
          {"stagedHash", DetailValue::Text(r.StagedHash)},
          {"hashMatch", DetailValue::Bool(r.HashMatch)},
          {"signatureValid", DetailValue::Bool(r.SignatureValid)},
          {"publisher", DetailValue::Text(r.Publisher)},
          {"productVersion", DetailValue::Text(r.ProductVersion)},
          {"buildIdentity", DetailValue::Text(r.BuildIdentity)},
          {"copyRequired", DetailValue::Bool(r.CopyRequired)}};
}

namespace {

std::string selfPath() { return helperExecutable(); }


// Security readback of the registration for the journal.
void recordSecurityAfter(const HelperJournal& j, SysClock::time_point t, const std::string& owner,
                         const std::string& helperSID) {
  // The registration is opened anew, so the capture shows what is in place now and not what an
  // earlier handle held.
  auto service = openWindowsService(connectWindowsServiceManager());
  if (!service.ok()) {
    // The stages here are recorded with an empty error, so their Result reads SUCCESS. Whether the
    // readback worked is told by the details alone.
    j.record("service_security_after_install", t, {},
             {{"collectionSucceeded", DetailValue::Bool(false)},
              {"collectionError", DetailValue::Text(windowsErrorDetail(service.error()).Message)},
              {"requiredRightsVerified", DetailValue::Bool(false)}});
    j.record("service_control_access", t, {},
             {{"ownerAccessConfigured", DetailValue::Bool(true)}, {"verifiedByReadback", DetailValue::Bool(false)}});
    return;
  }
  platform::PolkitSubject desktop;
  if (auto s = platform::polkitSubjectForProcess(static_cast<std::uint32_t>(::getppid())); s.ok()) desktop = *s;
  const ServiceSecurityDiagnostic sec = captureServiceSecurity(&*service, diagnosticSubjects(owner, helperSID), desktop);
  auto config = service->queryConfig();
  if (!config.ok()) {
    j.record("service_configuration_after_install", t, {},
             {{"collectionSucceeded", DetailValue::Bool(false)},
              {"collectionError", DetailValue::Text(windowsErrorDetail(config.error()).Message)}});
  } else {
    Details d = serviceConfigurationDiagnostic(*config);
    j.record("service_configuration_after_install", t, {}, std::move(d));
  }
  // The verdict goes to the journal only. Since this function returns nothing, a failed
  // verification here does not stop the install; the grantServiceControl call before it is the one
  // that can.
  const base::Status v = verifyServiceControlRights(owner, sec);
  j.record("service_security_after_install", t, {},
           {{"collectionSucceeded", DetailValue::Bool(sec.QuerySucceeded)},
            {"requiredRightsVerified", DetailValue::Bool(v.ok())},
            {"verificationError", DetailValue::Text(diagnosticErrorMessage(v.error()))}});
  j.record("service_control_access", t, {},
           {{"ownerAccessConfigured", DetailValue::Bool(true)}, {"verifiedByReadback", DetailValue::Bool(v.ok())}});
}
}  // namespace

// The steps shared by a fresh and an existing registration before the
// service manager is reached: the request, the program, the stage, the
// account, the sealing pair and the polkit action.
base::Error RunInstallHelper(const std::string& dataDir, const std::string& ownerSID, const std::string& operationID,
                             const std::vector<std::string>& roots) {
  const auto t0 = SysClock::now();
  // With an invalid id this journal stays silent, and the run is then rejected inside the lambda
  // by the same validModeChangeID test.
  const HelperJournal j(dataDir, operationID, kSourceInstallHelper, false);
  const ProcessIdentityDiagnostic me = captureCurrentProcessIdentity();
  // Who authenticated for the launcher: its uid beside the owner's.
  const char* launcherUID = std::getenv("PKEXEC_UID");
  // pkexec sets PKEXEC_UID to the uid of the user who invoked it. It is absent when the helper was
  // started in another way.
  const std::string asked = launcherUID ? std::string(base::TrimSpace(launcherUID)) : std::string();
  // Both values must be present to count as a mismatch: owner "1000" with "1001" gives true, an
  // unset variable gives false. The result is only recorded and does not stop the install.
  const bool mismatch = !base::TrimSpace(ownerSID).empty() && !asked.empty() &&
                        base::LowerASCII(base::TrimSpace(ownerSID)) != base::LowerASCII(asked);
  // Written before the elevation check, so a run that is refused for missing rights still shows up
  // in the journal.
  j.record("helper_received_command", t0, {},
           {{"currentProcessElevated", DetailValue::Bool(me.Elevated)},
            {"libraryRootCount", DetailValue::Int(static_cast<std::int64_t>(roots.size()))},
            {"helperIdentity", processIdentityDetail(me)},
            {"desktopOwnerSid", DetailValue::Text(ownerSID)},
            {"credentialAccountMismatch", DetailValue::Bool(mismatch)}});
  // Taken once, so the stale clean-up, the staging and the final removal all work on the same
  // path. An empty one is rejected in the lambda.
  const std::string self = selfPath();
  removeStaleBootstrapCopies(self);

  // Everything after the request: its error is the helper's result.
  std::optional<ServiceHandle> created;  // a fresh registration made here
  std::optional<ServiceRegistration> previous;  // an existing one, for the roll-back
  // True only from a successful re-pointing until the last step of that path, which is the span in
  // which an error must restore the old registration.
  bool rollbackLive = false;
  // A lambda lets each failure be a plain return while the roll-back and final journal entries
  // below still run for every exit.
  auto body = [&]() -> base::Error {
    if (!me.Elevated) return ErrElevationRequired;
    if (!validModeChangeID(operationID)) {
      return base::NewError("background service: invalid installation operation identifier");
    }
    auto absData = base::Absolute(dataDir);
    if (!absData.ok()) return absData.error();
    // This absolute, cleaned form is what goes into the command line, the grants and the persisted
    // record, so that they name the same folder.
    const std::string data = base::CleanPOSIX(*absData);
    // A throwaway configuration, never saved: it lets the normal Validate rules judge the data
    // folder and the owner before anything is staged.
    Config probe;
    probe.Version = 1;
    probe.Mode = kModeOff;
    probe.DataDir = data;
    probe.OwnerSID = ownerSID;
    probe.Port = kDefaultPort;
    if (auto v = probe.Validate(); !v.ok()) return v.error();

    const auto t2 = SysClock::now();
    // Checked early, so a bad library root fails the request before the executable, the account or
    // the registration is touched.
    auto prepared = prepareServiceLibraryRoots(roots);
    j.record("library_access_request_validation", t2, prepared.ok() ? base::Error() : prepared.error(),
             libraryAccessDiagnosticDetails(prepared.ok() ? base::Error() : prepared.error(), roots.size()));
    if (!prepared.ok()) return prepared.error();
    std::vector<std::string> rootPaths;
    for (const auto& r : *prepared) rootPaths.push_back(r.Path);

    if (self.empty()) return base::NewError("background service: elevated helper executable is unavailable");
    const auto t3 = SysClock::now();
    // The probe of the helper gets eight seconds at most, and only a missing file is fatal here.
    // The signature status is recorded without being judged.
    const ServiceExecutableIdentity id = captureExecutableIdentityWithTimeout(self, self, true, std::chrono::seconds(8));
    if (!id.Exists) {
      base::Error e = base::NewError("background service: elevated helper executable is unavailable");
      j.record("binary_validation", t3, e, {{"exists", DetailValue::Bool(false)}});
      return e;
    }
    j.record("binary_validation", t3, {},
             {{"configuredPath", DetailValue::Text(id.ConfiguredPath)},
              {"resolvedPath", DetailValue::Text(id.ResolvedPath)},
              {"exists", DetailValue::Bool(true)},
              {"productVersion", DetailValue::Text(id.ProductVersion)},
              {"buildIdentity", DetailValue::Text(id.BuildIdentity)},
              {"signatureStatus", DetailValue::Text(id.SignatureStatus)}});

    const auto t4 = SysClock::now();
    StageOutcome stage = stageCurrentServiceExecutable(self);
    j.record("service_executable_staging", t4, stage.err, stageResultDetails(stage.result));
    if (stage.err) return stage.err;
    const std::string staged = stage.result.StagedPath;

    const auto tp = SysClock::now();
    // The action names the staged program, so it can only be written once staging has produced its
    // path.
    base::Status action = writeHelperPolkitAction(staged);
    j.record("helper_authorisation_action", tp, action.error(),
             {{"actionId", DetailValue::Text(kPolkitHelperAction)}, {"program", DetailValue::Text(staged)}});
    if (!action.ok()) return action.error();

    const auto ta = SysClock::now();
    auto account = ensureServiceAccount();
    j.record("service_account", ta, account.ok() ? base::Error() : account.error(),
             {{"serviceAccount", DetailValue::Text(Places().serviceUser)}});
    if (!account.ok()) return account.error();
    base::Status sealing = ensureSealingKeyPair(*account);
    j.record("service_sealing_key", ta, sealing.error(),
             {{"publicKey", DetailValue::Text(Places().sealPublicKey)}});
    if (!sealing.ok()) return sealing.error();

    const auto t5 = SysClock::now();
    const platform::SystemdManager manager = connectWindowsServiceManager();
    // Connecting returns a manager without an error to test, so this query is the first sign of
    // whether systemd answers.
    if (auto q = manager.Query(); !q.ok()) {
      base::Error e = scmError(q.error());
      j.record("scm_access", t5, e);
      return e;
    }
    j.record("scm_access", t5, {}, {{"access", DetailValue::Text("CONNECT_CREATE_SERVICE")}});

    const auto t6 = SysClock::now();
    auto existing = openWindowsService(manager);
    const std::string command = platform::execCommandLine({staged, "--service", "--data-dir", data});
    const std::string helperSID = me.UserSID;
    if (!existing.ok()) {
      const auto* w = base::As<WindowsError>(existing.error());
      // Only a clear "does not exist" leads to a fresh registration. Any other failure, such as
      // denied access, leaves open whether a service is there, and creating one could overwrite
      // it.
      if (!w || w->code() != kErrServiceDoesNotExist) {
        j.record("service_query", t6, existing.error(), {{"serviceExistence", DetailValue::Text("UNKNOWN_QUERY_FAILED")}});
        return existing.error();
      }
      j.record("service_query", t6, {}, {{"serviceExistence", DetailValue::Text("NOT_INSTALLED")}});

      // A fresh registration, disabled until the owner picks a mode.
      const auto t7 = SysClock::now();
      auto made = createWindowsService(manager, defaultServiceRegistration(command));
      j.record("create_service", t7, made.ok() ? base::Error() : made.error(),
               {{"registrationAttempted", DetailValue::Bool(true)}});
      if (!made.ok()) {
        // A unit file written before the failure is the new service: gone.
        const auto* w = base::As<WindowsError>(made.error());
        // Code 1073 is ERROR_SERVICE_EXISTS: the unit then belongs to a registration not made by
        // this call and must stay. For any other failure the partly made unit is removed.
        if (!w || w->code() != 1073) (void)deleteWindowsService(ServiceHandle(manager, Places().unitDir));
        return made.error();
      }
      created = *made;
      const auto t8 = SysClock::now();
      // The account must be able to read and execute the staged file, or the unit would point at a
      // program it cannot start.
      base::Status access = grantAndVerifyServiceStageAccess(staged);
      j.record("service_executable_access", t8, access.error(),
               {{"stagedPath", DetailValue::Text(staged)},
                {"serviceAccount", DetailValue::Text(Places().serviceUser)},
                {"readExecuteVerified", DetailValue::Bool(access.ok())}});
      // Undone in reverse: the unit goes first, then up to five seconds for systemd to forget it,
      // and the staged program last. The results are ignored so that the access error stays the
      // one reported.
      if (!access.ok()) {
        (void)deleteWindowsService(*created);
        (void)waitForServiceDeletion(manager, std::chrono::seconds(5));
        (void)removeServiceStage();
        created.reset();
        return access.error();
      }
      platform::PolkitSubject desktop;
      if (auto s = platform::polkitSubjectForProcess(static_cast<std::uint32_t>(::getppid())); s.ok()) desktop = *s;
      const ServiceSecurityDiagnostic before =
          captureServiceSecurity(&*created, diagnosticSubjects(ownerSID, helperSID), desktop);
      j.record("service_security_before_install", t7, {},
               {{"collectionSucceeded", DetailValue::Bool(before.QuerySucceeded)}});
      if (base::Status g = grantServiceControl(ownerSID); !g.ok()) {
        (void)deleteWindowsService(*created);
        created.reset();
        j.record("service_control_access", t7, g.error());
        return g.error();
      }
      recordSecurityAfter(j, t7, ownerSID, helperSID);
      // The returned list holds the grants made for the service's own data paths. It is kept to be
      // merged with the library grants below.
      auto g1 = grantServiceRuntimeAccess(data);
      if (!g1.ok()) {
        (void)deleteWindowsService(*created);
        created.reset();
        j.record("service_data_access", t7, g1.error());
        return g1.error();
      }
      j.record("service_data_access", t7, {},
               {{"serviceDataAccessConfigured", DetailValue::Bool(true)},
                {"canonicalExplicitReadback", DetailValue::Bool(true)},
                {"managedGrantCount", DetailValue::Int(static_cast<std::int64_t>(g1->size()))},
                {"internalPathClasses", DetailValue::Texts({"PROFILE_ANCESTOR", "PROFILE_DATA"})},
                {"runtimePathAccessEvidence", serviceRuntimeAccessEvidence(data)}});
      const auto t9 = SysClock::now();
      auto g2 = grantServiceReadPathsTracked(rootPaths);
      if (!g2.ok()) {
        j.record("library_access_configuration", t9, g2.error(),
                 libraryAccessDiagnosticDetails(g2.error(), rootPaths.size()));
        const auto t10 = SysClock::now();
        // The wait follows only a successful deletion, and del then tells whether the service is
        // really gone. It goes to the journal, while the caller still gets the library access
        // error.
        base::Status del = deleteWindowsService(*created);
        if (del.ok()) del = waitForServiceDeletion(manager, std::chrono::seconds(5));
        created.reset();
        j.record("install_failure_cleanup", t10, del.error(), {{"newServiceRemoved", DetailValue::Bool(del.ok())}});
        return g2.error();
      }
      // Both kinds of grant are persisted as one list, runtime paths first: two of those and three
      // library grants make five entries.
      std::vector<ManagedAccessGrant> grants = *g1;
      grants.insert(grants.end(), g2->begin(), g2->end());
      if (auto p = persistManagedAccess(data, ownerSID, grants); !p.ok()) return p.error();
      if (auto u = rewriteServiceUnit(); !u.ok()) return u.error();
      j.record("library_access_configuration", t9, {}, libraryAccessDiagnosticDetails({}, rootPaths.size()));
      j.record("service_configuration", t7, {},
               {{"registrationAttempted", DetailValue::Bool(true)}, {"startType", DetailValue::Text("DISABLED")}});
      j.record("service_start", t7, {},
               {{"skipped", DetailValue::Bool(true)},
                {"reason", DetailValue::Text("installed_disabled_until_owner_selects_mode")}});
      created.reset();  // registered for good
      return {};
    }

    // An existing registration, re-pointed to the new stage.
    j.record("service_query", t6, {}, {{"serviceExistence", DetailValue::Text("EXISTS")}});
    const ServiceHandle& service = *existing;
    {
      platform::PolkitSubject desktop;
      if (auto s = platform::polkitSubjectForProcess(static_cast<std::uint32_t>(::getppid())); s.ok()) desktop = *s;
      const ServiceSecurityDiagnostic before =
          captureServiceSecurity(&service, diagnosticSubjects(ownerSID, helperSID), desktop);
      j.record("service_security_before_install", t6, {},
               {{"collectionSucceeded", DetailValue::Bool(before.QuerySucceeded)}});
    }
    // Read before anything changes, as this is the only source for the roll-back.
    auto p = service.queryConfig();
    if (!p.ok()) {
      j.record("service_configuration_query", t6, p.error());
      return p.error();
    }
    j.record("service_configuration_before_install", t6, {}, serviceConfigurationDiagnostic(*p));
    previous = *p;
    const auto t11 = SysClock::now();
    // Tested before the re-pointing, so a stage that the service account cannot run leaves the old
    // registration untouched.
    base::Status access = grantAndVerifyServiceStageAccess(staged);
    j.record("service_executable_access", t11, access.error(),
             {{"stagedPath", DetailValue::Text(staged)},
              {"serviceAccount", DetailValue::Text(Places().serviceUser)},
              {"readExecuteVerified", DetailValue::Bool(access.ok())}});
    if (!access.ok()) return access.error();
    const auto t12 = SysClock::now();
    // The update works on its own copy; previous keeps the old values for the roll-back.
    ServiceRegistration working = *p;
    // The arguments match those of the fresh path, but are built without the program because the
    // update takes the staged path separately. Quoting keeps a data folder with spaces as one
    // argument.
    const std::string arguments = "--service --data-dir " + platform::quoteExecArgument(data);
    base::Status up = updateRegisteredService(service, working, staged, arguments, false, kModeOff, false, j.recorder());
    if (!up.ok()) {
      j.record("service_registration_update", t12, up.error());
      return up.error();
    }
    // From here on an error return makes the code after the lambda put the previous registration
    // back.
    rollbackLive = true;
    j.record("service_registration_update", t12, {},
             {{"registrationAttempted", DetailValue::Bool(true)}, {"existingServiceUpdated", DetailValue::Bool(true)}});
    if (base::Status g = grantServiceControl(ownerSID); !g.ok()) {
      j.record("service_control_access", t12, g.error());
      return g.error();
    }
    recordSecurityAfter(j, t12, ownerSID, helperSID);
    auto g1 = grantServiceRuntimeAccess(data);
    // Recorded before the error test so that a failure is journalled as well. The count falls back
    // to 0 then, as there is no list to measure.
    j.record("service_data_access", t12, g1.ok() ? base::Error() : g1.error(),
             {{"serviceDataAccessConfigured", DetailValue::Bool(g1.ok())},
              {"canonicalExplicitReadback", DetailValue::Bool(g1.ok())},
              {"managedGrantCount", DetailValue::Int(g1.ok() ? static_cast<std::int64_t>(g1->size()) : 0)},
              {"internalPathClasses", DetailValue::Texts({"PROFILE_ANCESTOR", "PROFILE_DATA"})},
              {"runtimePathAccessEvidence", serviceRuntimeAccessEvidence(data)}});
    const Details configured = {{"registrationAttempted", DetailValue::Bool(true)},
                                {"existingServiceUpdated", DetailValue::Bool(true)},
                                {"startType", DetailValue::Text("DISABLED")}};
    if (!g1.ok()) {
      j.record("service_configuration", t12, g1.error(), configured);
      return g1.error();
    }
    const auto t13 = SysClock::now();
    auto g2 = grantServiceReadPathsTracked(rootPaths);
    j.record("library_access_configuration", t13, g2.ok() ? base::Error() : g2.error(),
             libraryAccessDiagnosticDetails(g2.ok() ? base::Error() : g2.error(), rootPaths.size()));
    j.record("service_configuration", t12, g2.ok() ? base::Error() : g2.error(), configured);
    if (!g2.ok()) return g2.error();
    std::vector<ManagedAccessGrant> grants = *g1;
    grants.insert(grants.end(), g2->begin(), g2->end());
    if (auto pm = persistManagedAccess(data, ownerSID, grants); !pm.ok()) return pm.error();
    if (auto u = rewriteServiceUnit(); !u.ok()) return u.error();
    j.record("service_start", t12, {},
             {{"skipped", DetailValue::Bool(true)},
              {"reason", DetailValue::Text("installed_disabled_until_owner_selects_mode")}});
    // Cleared only after the grants are persisted and the unit is rewritten, so a failure in
    // either still rolls back.
    rollbackLive = false;
    return {};
  };
  base::Error result = body();
  // A fresh registration never gets here: it sets neither rollbackLive nor previous, and does its
  // own clean-up inside the lambda.
  if (result && rollbackLive && previous) {
    // The registration as it was; the running state is left as the
    // re-pointing left it.
    if (auto service = openWindowsService(connectWindowsServiceManager()); service.ok()) {
      (void)service->changeConfig(*previous);
    }
    j.record("service_staging_rollback", SysClock::now(), {}, {{"previousImagePathRestored", DetailValue::Bool(true)}});
  }
  // The contract is recorded only for a completed install. If that write fails, the journal shows
  // it but the install still counts as successful.
  if (!result) {
    base::Status c = recordServiceContract(dataDir, 1);
    j.record("service_contract_recorded", SysClock::now(), c.error(), {{"serviceContract", DetailValue::Int(1)}});
  }
  // Must come after the lambda, because staging reads the program from this path.
  removeOwnBootstrapCopy(self);
  // Uses t0, so its elapsed time covers the whole run, roll-back and clean-up included.
  j.record("helper_result", t0, result, {{"success", DetailValue::Bool(!result)}});
  return result;
}

}  // namespace zelvane::hostservice
