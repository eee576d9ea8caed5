#include "servermode/controller.h"

#include <unistd.h>

#include <utility>

#include "base/text.h"
#include "servermode/api.h"
#include "servermode/tls_identity.h"

namespace zelvane::servermode {

namespace {

std::string systemHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(base::TrimSpace(buf));
}

}  // namespace

Controller::Controller(Authority* authority, std::string statePath, ControllerOptions options)
    : authority_(authority),
      statePath_(std::move(statePath)),
      clock_(options.Clock != nullptr ? options.Clock : &base::SystemClock()),
      random_(options.Random),
      hostName_(options.HostName ? std::move(options.HostName) : std::function<std::string()>(systemHostName)),
      authTimeout_(options.AuthTimeout.count() > 0 ? options.AuthTimeout : std::chrono::milliseconds(10000)),
      running_(std::make_shared<const RunningSnapshot>()),
      sessions_(clock_, random_),
      pairings_(clock_, random_),
      playbacks_(clock_, random_),
      authLimiter_(clock_) {}

Controller::~Controller() {
  // A check still running holds the host: wait for it, never leave it.
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(checksMu);
    checksStopping_ = true;
    threads.swap(checkThreads_);
  }
  checksCv.NotifyAll();
  for (auto& t : threads) t.join();
  playbacks_.StopAll();
  sessions_.StopAll();
  pairings_.StopAll();
}

std::unique_ptr<Controller> NewController(Authority* authority, std::string statePath, ControllerOptions options) {
  return std::make_unique<Controller>(authority, std::move(statePath), std::move(options));
}

void Controller::publishLocked() {
  auto snap = std::make_shared<RunningSnapshot>();
  snap->Epoch = epoch_;
  snap->Port = port_;
  snap->Running = state_ == "Running" && unlocked_;
  running_.store(std::move(snap));
}

std::string Controller::hostName() const { return hostName_(); }

namespace {

bool loopback(const httpserver::Endpoint& e) {
  if (!e.IPv6) return e.Address[0] == 127;
  static const std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (e.Address == one) return true;
  bool mapped = e.Address[10] == 0xff && e.Address[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && e.Address[i] == 0;
  return mapped && e.Address[12] == 127;
}

}  // namespace

// Until the binding policy lands, only a loopback peer on a loopback
// listener is admitted.
bool Controller::allowedPeer(const httpserver::Endpoint& remote, const httpserver::Endpoint& local) const {
  return loopback(remote) && loopback(local);
}

ConnectionSource Controller::connectionSource(const httpserver::Endpoint& remote,
                                              const httpserver::Endpoint& local) const {
  return allowedPeer(remote, local) ? "LOCAL" : "UNKNOWN";
}

base::Result<std::shared_ptr<const httpserver::TLSConfig>> Controller::commitRunning(std::uint16_t port) {
  ServerIdentity identity;
  {
    base::MutexLock lock(mu);
    if (!unlocked_) return ErrUnavailable;
    identity = persisted_.Server;
  }
  const std::uint64_t epoch = authority_ != nullptr ? authority_->SecurityEpoch() : 0;
  if (epoch == 0) return ErrUnavailable;
  std::vector<std::string> names;
  if (const std::string host = hostName(); !host.empty()) names = {host, host + ".local"};
  auto tls = BuildTLSIdentity(names, {base::Bytes{127, 0, 0, 1}}, clock_->WallNow(), identity, random_);
  if (!tls.ok()) return tls.error();
  base::MutexLock lock(mu);
  if (!unlocked_) return ErrUnavailable;
  auto config = tls->Config;
  tlsIdentity_ = std::move(*tls);
  port_ = port;
  epoch_ = epoch;
  state_ = "Running";
  publishLocked();
  return config;
}

void Controller::stopRunning() {
  {
    base::MutexLock lock(mu);
    state_ = "Off";
    publishLocked();
  }
  playbacks_.StopAll();
  sessions_.StopAll();
  pairings_.StopAll();
}

int Controller::runningChecks() {
  base::MutexLock lock(checksMu);
  return checksRunning_ + static_cast<int>(checkQueue_.size());
}

void Controller::startCheck(std::function<void()> check) {
  base::MutexLock lock(checksMu);
  checkQueue_.push_back(std::move(check));
  // Threads are made once: one per verification slot.
  if (checkThreads_.size() < 2 &&
      checkThreads_.size() < checkQueue_.size() + static_cast<std::size_t>(checksRunning_)) {
    checkThreads_.emplace_back([this] { runChecks(); });
  }
  checksCv.NotifyOne();
}

void Controller::runChecks() {
  checksMu.Lock();
  for (;;) {
    while (checkQueue_.empty() && !checksStopping_) checksCv.Wait(checksMu);
    if (checkQueue_.empty()) {
      checksMu.Unlock();
      return;
    }
    auto check = std::move(checkQueue_.front());
    checkQueue_.pop_front();
    ++checksRunning_;
    checksMu.Unlock();
    check();
    checksMu.Lock();
    --checksRunning_;
  }
}

base::Status Controller::ApprovePairing(std::string_view id) {
  auto snap = runningSnapshot();
  if (!snap->Running || !isPlaybackID(id) || authority_ == nullptr || !authority_->IsUnlocked(snap->Epoch)) {
    return ErrRefused;
  }
  if (auto st = pairings_.Approve(id, snap->Epoch); !st.ok()) return st;
  record("Pairing", "Approved");
  return base::Ok();
}

base::Status Controller::RejectPairing(std::string_view id) {
  auto snap = runningSnapshot();
  if (!snap->Running || !isPlaybackID(id) || authority_ == nullptr || !authority_->IsUnlocked(snap->Epoch)) {
    return ErrRefused;
  }
  if (auto st = pairings_.Reject(id, snap->Epoch); !st.ok()) return st;
  record("Pairing", "Rejected");
  return base::Ok();
}

std::vector<nlohmann::ordered_json> Controller::PendingPairings() {
  auto snap = runningSnapshot();
  if (!snap->Running) return {};
  return pairings_.Snapshot(snap->Epoch);
}

void Controller::record(const std::string& category, const std::string& name, diagnostics::Fields fields) {
  if (authority_ != nullptr) authority_->RecordRemoteDiagnostic(category, name, fields);
}

base::Status Controller::Unlock(const std::string& friendlyName, const base::SecretArray<32>& stateKey) {
  {
    base::MutexLock lock(mu);
    if (unlocked_ || unlocking_) return ErrAlreadyRunning;
    unlocking_ = true;
  }
  // The file is read and, the first time, written outside mu: nothing
  // else reaches the store before it is adopted below.
  auto store = std::make_unique<StateStore>(statePath_, stateKey, random_, clock_);
  auto loaded = store->LoadOrCreate(friendlyName);
  base::Result<std::string> fingerprint = loaded.ok() ? stableIdentityFingerprint(loaded->Server)
                                                      : base::Result<std::string>(loaded.error());
  base::MutexLock saving(saveMu);
  base::MutexLock lock(mu);
  unlocking_ = false;
  if (!fingerprint.ok()) {
    store->ClearKey();
    return fingerprint.error();
  }
  store_ = std::move(store);
  persisted_ = std::move(*loaded);
  identityFingerprint_ = std::move(*fingerprint);
  unlocked_ = true;
  publishLocked();
  return base::Ok();
}

base::Status Controller::Lock(const base::Context& ctx) {
  // The context will bound stopping the server.
  (void)ctx;
  // Recorded outside mu: the host may take its own locks and call back.
  if (authority_ != nullptr) authority_->RecordRemoteDiagnostic("Server", "Locked", {});
  {
    // After any save in flight: its store is about to lose its key.
    base::MutexLock saving(saveMu);
    base::MutexLock lock(mu);
    if (store_) store_->ClearKey();
    store_.reset();
    persisted_ = PersistedState();
    identityFingerprint_.clear();
    tlsIdentity_.reset();
    epoch_ = 0;
    unlocked_ = false;
    state_ = "Off";
    publishLocked();
  }
  playbacks_.StopAll();
  sessions_.StopAll();
  pairings_.StopAll();
  authLimiter_.Reset();
  return base::Ok();
}

void Controller::SetConnectivityProviders(std::vector<std::shared_ptr<ConnectivityProvider>> providers) {
  base::MutexLock lock(mu);
  providers_ = std::move(providers);
}

void Controller::SetRuntimeMode(std::string_view mode) {
  base::MutexLock lock(mu);
  runtimeMode_ = mode == "windows-service" ? "windows-service" : "desktop-gui";
}

base::Result<PublicVaultIdentity> Controller::VaultIdentity() const { return ErrServerRequestUnavailable; }

bool Controller::Unlocked() const {
  base::MutexLock lock(mu);
  return unlocked_;
}

std::string Controller::FriendlyName() const {
  base::MutexLock lock(mu);
  return unlocked_ ? persisted_.Server.FriendlyName : std::string();
}

std::string Controller::IdentityFingerprint() const {
  base::MutexLock lock(mu);
  return identityFingerprint_;
}

std::string Controller::RuntimeMode() const {
  base::MutexLock lock(mu);
  return runtimeMode_;
}

}  // namespace zelvane::servermode
