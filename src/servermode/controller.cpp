/*
 * Keeps the state of a server that is unlocked, started, stopped and locked, and owns the
 * sessions, pairings, playbacks and casts that live while it runs. Unlock loads the persisted
 * identity with the state key, commitRunning builds the TLS identity from it and publishes a
 * running snapshot, and stopRunning publishes a stopped one before ending the activities. State
 * changes are made under mu, while peer and pairing decisions read the published snapshot. A
 * casting sweep thread and up to two check workers run in the background until the destructor
 * joins them.
 */
#include "servermode/controller.h"

#include <unistd.h>

#include <utility>

#include "base/text.h"
#include "servermode/api.h"
#include "servermode/tls_identity.h"

namespace zelvane::servermode {

namespace {

// The buffer starts zeroed and its last byte is never offered to gethostname, so the text is
// terminated even if the name is cut short. On failure the result is empty, and commitRunning then
// puts no host name in the certificate.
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
      listen_(options.Listen ? std::move(options.Listen)
                             : [](const std::string& host, std::uint16_t port) {
                                 return httpserver::Listener::Listen(host, port);
                               }),
      advertise_(std::move(options.Advertise)),
      networkPoll_(options.NetworkPoll),
      connectedWindow_(options.ConnectedWindow.count() > 0 ? options.ConnectedWindow : std::chrono::seconds(60)),
      browserTrustStore_(std::move(options.BrowserTrustStore)),
      running_(std::make_shared<const RunningSnapshot>()),
      sessions_(clock_, random_),
      pairings_(clock_, random_),
      playbacks_(clock_, random_),
      casts_(clock_, random_),
      receivers_(clock_),
      castPreparations_(&casts_,
                        [this](const std::string& category, const std::string& name, const diagnostics::Fields& f) {
                          if (authority_ != nullptr) authority_->RecordRemoteDiagnostic(category, name, f);
                        },
                        clock_),
      authLimiter_(clock_) {
  // Started in the body, once the members named in the initializer list exist, since the sweep
  // reads clock_, casts_ and castPreparations_ from its own thread.
  castSweep_ = std::thread([this] { runCastSweep(); });
  base::MutexLock lock(mu);
  findEligible_ = options.FindEligible ? std::move(options.FindEligible)
                                       : std::function<base::Result<std::vector<LANAddress>>()>(
                                             [] { return EligibleLANAddresses(); });
  planAccess_ = options.PlanAccess ? std::move(options.PlanAccess)
                                   : planAccessHook([](const base::Context& ctx, const std::vector<LANAddress>& eligible) {
                                       return PlanNetworkAccess(ctx, eligible, {});
                                     });
}

// Tears down in dependency order: first the server and its handlers, then the threads that call
// into this object, and last the stores those threads use. Joining later than this would let a
// thread touch members already destroyed.
Controller::~Controller() {
  {
    // One second bounds the stop; its result is dropped, as a destructor has nobody to report to.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(1));
    (void)Stop(ctx);
    cancel();
  }
  // Closed servers join their handlers here at the latest.
  joinRetired();
  // A check still running holds the host: wait for it, never leave it.
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(checksMu);
    checksStopping_ = true;
    // The threads are moved out so they can be joined without checksMu, which runChecks must take
    // again before it can end. Checks still queued are run first, because a worker leaves only
    // when the queue is empty.
    threads.swap(checkThreads_);
  }
  checksCv.NotifyAll();
  for (auto& t : threads) t.join();
  {
    base::MutexLock lock(castSweepMu);
    castSweepStopping_ = true;
  }
  castSweepCv.NotifyAll();
  // No sweep can run after this, so the casting stores are stopped and their tasks joined without
  // one working on them at the same time.
  castSweep_.join();
  playbacks_.StopAll();
  endCasting();
  castPreparations_.JoinTasks();
  casts_.JoinTasks();
  sessions_.StopAll();
  pairings_.StopAll();
}

void Controller::endCasting() {
  casts_.StopAll();
  castPreparations_.clear();
  receivers_.StopAll();
}

void Controller::sweepCasting() {
  casts_.Sweep();
  castPreparations_.Sweep();
}

// Sweeps about once a second by clock_, looking at the time at least every 20 ms or so instead of
// sleeping the whole second. A clock given in the options therefore sets the pace, and a stop is
// noticed soon.
void Controller::runCastSweep() {
  auto next = clock_->SteadyNow() + std::chrono::seconds(1);
  base::MutexLock lock(castSweepMu);
  while (!castSweepStopping_) {
    if (clock_->SteadyNow() < next) {
      castSweepCv.WaitFor(castSweepMu, std::chrono::milliseconds(20));
      continue;
    }
    // Counted from now, not from the old due time: after a delay of five seconds there is one
    // sweep, not five in a row.
    next = clock_->SteadyNow() + std::chrono::seconds(1);
    // The sweep runs without castSweepMu, so the destructor can set the stop flag meanwhile; the
    // loop condition reads it again once the lock is back.
    lock.Unlock();
    sweepCasting();
    lock.Lock();
  }
}

std::unique_ptr<Controller> NewController(Authority* authority, std::string statePath, ControllerOptions options) {
  return std::make_unique<Controller>(authority, std::move(statePath), std::move(options));
}

// Requires mu. Builds a fresh snapshot from the fields and swaps it in whole, so a reader sees
// either the old state or the new one, never a mix. Call it after every change to state_,
// unlocked_, epoch_, port_ or the bindings that readers should see. runningMu_ is taken inside mu;
// taking mu while holding runningMu_ could deadlock.
void Controller::publishLocked() {
  auto snap = std::make_shared<RunningSnapshot>();
  snap->Epoch = epoch_;
  snap->Port = port_;
  snap->Running = state_ == "Running" && unlocked_;
  // Addresses and bindings are copied only for a running server; otherwise they stay empty and the
  // policy has nothing to admit LAN peers by.
  if (snap->Running) {
    snap->Eligible = eligible_;
    snap->Bindings = bindingPolicy_;
  }
  std::shared_ptr<const RunningSnapshot> old;
  {
    base::MutexLock lock(runningMu_);
    old = std::exchange(running_, std::move(snap));
  }
  // The old snapshot is freed (where this held the last reference) after
  // the lock is let go.
}

std::string Controller::hostName() const { return hostName_(); }

// The running server's bindings decide. A server that is not running has
// none: its eligible addresses are empty too, so the plan over them admits
// loopback to loopback alone, which the empty policy answers the same way.
bool Controller::allowedPeer(const httpserver::Endpoint& remote, const httpserver::Endpoint& local) const {
  return runningSnapshot()->Bindings.AllowedPeer(remote, local);
}

ConnectionSource Controller::connectionSource(const httpserver::Endpoint& remote,
                                              const httpserver::Endpoint& local) const {
  return runningSnapshot()->Bindings.Classify(remote, local);
}

// Makes the server count as running on the given port and returns the TLS configuration to serve
// with. The identity is copied under mu, the certificate is built without it, and the result is
// stored under mu again. Nothing is changed when an error is returned.
base::Result<std::shared_ptr<const httpserver::TLSConfig>> Controller::commitRunning(std::uint16_t port) {
  ServerIdentity identity;
  {
    base::MutexLock lock(mu);
    if (!unlocked_) return ErrUnavailable;
    identity = persisted_.Server;
  }
  const std::uint64_t epoch = authority_ != nullptr ? authority_->SecurityEpoch() : 0;
  // Epoch 0 stands for no usable authority, including a null one, and Lock resets epoch_ to it; a
  // server never starts under it.
  if (epoch == 0) return ErrUnavailable;
  std::vector<std::string> names;
  if (const std::string host = hostName(); !host.empty()) names = {host, host + ".local"};
  auto tls = BuildTLSIdentity(names, {base::Bytes{127, 0, 0, 1}}, clock_->WallNow(), identity, random_);
  if (!tls.ok()) return tls.error();
  base::MutexLock lock(mu);
  // Checked a second time because Lock may have run while the certificate was being built; without
  // this a locked controller would turn "Running".
  if (!unlocked_) return ErrUnavailable;
  // Copied out before the identity is moved into its member on the next line.
  auto config = tls->Config;
  tlsIdentity_ = std::move(*tls);
  port_ = port;
  epoch_ = epoch;
  state_ = "Running";
  publishLocked();
  return config;
}

// The stopped snapshot goes out first, so pairing approvals that start from here on are refused
// while the existing activities are being ended.
void Controller::stopRunning() {
  {
    base::MutexLock lock(mu);
    state_ = "Off";
    publishLocked();
  }
  playbacks_.StopAll();
  endCasting();
  sessions_.StopAll();
  pairings_.StopAll();
}

// Counts the checks waiting in the queue as well as those being run.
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
    // A thread is added only when waiting and running checks outnumber the threads. The first
    // check makes one; a second reuses it if it is idle (1 < 1 fails) or adds another if it is
    // busy (1 < 2). A third waits in the queue for a free worker.
    checkThreads_.emplace_back([this] { runChecks(); });
  }
  checksCv.NotifyOne();
}

void Controller::runChecks() {
  checksMu.Lock();
  for (;;) {
    while (checkQueue_.empty() && !checksStopping_) checksCv.Wait(checksMu);
    // An empty queue gets past the wait only when stopping, so queued work is finished before a
    // worker ends.
    if (checkQueue_.empty()) {
      checksMu.Unlock();
      return;
    }
    auto check = std::move(checkQueue_.front());
    checkQueue_.pop_front();
    ++checksRunning_;
    checksMu.Unlock();
    // Run without checksMu, so that other checks can be queued, counted and run in the meantime.
    check();
    checksMu.Lock();
    --checksRunning_;
  }
}

base::Status Controller::ApprovePairing(std::string_view id) {
  // One snapshot serves the whole call: the epoch the authority confirms is the very one the
  // pairing is approved under. RejectPairing follows the same pattern.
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
    if (unlocked_ || unlocking_ || state_ != "Off") return ErrAlreadyRunning;
    // Claims the unlock while mu is released for the file work; a second call in that time gets
    // ErrAlreadyRunning instead of opening the store too.
    unlocking_ = true;
  }
  // The file is read and, the first time, written outside mu: nothing
  // else reaches the store before it is adopted below.
  auto store = std::make_unique<StateStore>(statePath_, stateKey, random_, clock_);
  auto loaded = store->LoadOrCreate(friendlyName);
  base::Result<std::string> fingerprint = loaded.ok() ? stableIdentityFingerprint(loaded->Server)
                                                      : base::Result<std::string>(loaded.error());
  // saveMu comes before mu, here and in Lock. Taking them the other way round in one place could
  // deadlock.
  base::MutexLock saving(saveMu);
  base::MutexLock lock(mu);
  unlocking_ = false;
  // unlocking_ is already cleared and unlocked_ still false, so a failed attempt, such as one with
  // an unreadable state, can be repeated.
  if (!fingerprint.ok()) {
    store->ClearKey();
    return fingerprint.error();
  }
  store_ = std::move(store);
  persisted_ = std::move(*loaded);
  identityFingerprint_ = std::move(*fingerprint);
  unlocked_ = true;
  lastError_.clear();
  publishLocked();
  return base::Ok();
}

base::Status Controller::Lock(const base::Context& ctx) {
  // Bounded whatever the caller passes: a handler waiting for the library
  // must not hold the library's lock path.
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  // The result is kept for the caller only: if stopping fails or times out, the key, the identity
  // and the activities below are cleared all the same.
  const base::Status stopped = Stop(bounded);
  cancel();
  // Recorded outside mu: the host may take its own locks and call back.
  record("Server", "Locked", {{"sessionsRevoked", true}, {"playbacksRevoked", true}});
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
  // A server committed without a start (the API tests) ends here too.
  playbacks_.StopAll();
  endCasting();
  sessions_.StopAll();
  pairings_.StopAll();
  authLimiter_.Reset();
  return stopped;
}

// Replaces the whole planning function, including one given in the options. The providers are
// owned by the new function and consulted whenever it is called, so a plan made earlier is not
// altered here.
void Controller::SetConnectivityProviders(std::vector<std::shared_ptr<ConnectivityProvider>> providers) {
  base::MutexLock lock(mu);
  planAccess_ = [providers = std::move(providers)](const base::Context& ctx, const std::vector<LANAddress>& eligible) {
    return PlanNetworkAccess(ctx, eligible, providers);
  };
}

void Controller::setFindEligible(std::function<base::Result<std::vector<LANAddress>>()> findEligible) {
  base::MutexLock lock(mu);
  findEligible_ = std::move(findEligible);
}

void Controller::SetRuntimeMode(std::string_view mode) {
  base::MutexLock lock(mu);
  // Any text other than "windows-service", an empty one included, becomes "desktop-gui".
  runtimeMode_ = mode == "windows-service" ? "windows-service" : "desktop-gui";
}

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

// Empty until commitRunning has succeeded and again after Lock; stopRunning leaves the certificate
// in place.
base::Bytes Controller::CurrentCertificateDER() const {
  base::MutexLock lock(mu);
  return tlsIdentity_ ? tlsIdentity_->CertificateDER : base::Bytes();
}

std::string Controller::RuntimeMode() const {
  base::MutexLock lock(mu);
  return runtimeMode_;
}

}  // namespace zelvane::servermode
