// The server's lifecycle: start over the approved bindings, stop, fail, and
// the network monitor that fails a server whose LAN changed.
//
// Handlers of a request may wait for the library's main lock (held by its
// unlock or by long work), so nothing here waits for them under a lock or
// without bound: a server is closed on a thread of its own, which joins its
// handlers once they end (they are refused by the epoch gate), and the
// caller waits only as long as its context allows.
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "servermode/build_info.h"
#include "servermode/controller.h"
#include "servermode/tls_ready.h"

namespace zelvane::servermode {

namespace {

inline const base::Error ErrPrivateNetworkChanged = base::NewError("server mode: private network changed");

std::string executablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// "host:port" split at its last colon; a host in brackets loses them.
bool splitHostPort(const std::string& address, std::string& host, int& port) {
  // The last colon is the separator, so "[fe80::1]:8443" gives host "fe80::1" and port 8443. An
  // address without a colon or with nothing after it is refused.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = 0;
  for (char c : address.substr(colon + 1)) {
    // The limit is tested before each further digit, so the value cannot overflow however long the
    // text is: "999999" stops at its sixth digit with 99999 in port. The return below catches a
    // value that passes the limit on its last digit, such as 70000.
    if (c < '0' || c > '9' || port > 65535) return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

std::string joinHostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? base::Sprintf("[%s]:%d", host, port)
                                             : base::Sprintf("%s:%d", host, port);
}

}  // namespace

// The order of the tests decides: a cancelled context wins over the message, and an earlier text
// wins over a later one. The words may come from the wrapping in Start: its "start DNS-SD
// advertisement" is lowered and found as dns-sd, unless the cause matches one of the tests before
// it.
StartErrorCategory listenerStartErrorCategory(const base::Error& err) {
  if (!err) return {"none", true};
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) {
    return {"cancelled_or_timeout", false};
  }
  if (base::ErrnoOf(err) == ETIMEDOUT) return {"timeout", true};
  const std::string text = base::LowerASCII(err.Text());
  if (text.find("address already in use") != std::string::npos || text.find("only one usage") != std::string::npos) {
    return {"address_in_use", false};
  }
  if (text.find("permission denied") != std::string::npos || text.find("access is denied") != std::string::npos) {
    return {"permission_denied", false};
  }
  if (text.find("tls") != std::string::npos) return {"tls_readiness", true};
  if (text.find("dns-sd") != std::string::npos || text.find("advertis") != std::string::npos) {
    return {"discovery_start", true};
  }
  return {"listener_start_failed", true};
}

// What a running (or starting) server holds.
struct Controller::serving {
  std::shared_ptr<httpserver::Server> server;
  std::unique_ptr<advertiser> adv;
  base::CancelFunc monitorCancel;
  // A std::thread destroyed while joinable ends the process, so whoever takes serving_ must hand
  // this to retire before letting the run go.
  std::thread monitor;
  // Serve-loop failures met while the start still runs; at most two per
  // listener are kept.
  base::Mutex errorsMu;
  std::vector<base::Error> errors GUARDED_BY(errorsMu);
  std::size_t errorRoom = 0;
};

void Controller::retire(std::thread t) {
  if (!t.joinable()) return;
  base::MutexLock lock(retiredMu);
  retired_.push_back(std::move(t));
}

void Controller::joinRetired() {
  std::vector<std::thread> threads;
  {
    // The list is swapped out so that the joins run without retiredMu; another thread can still
    // retire one while a join waits.
    base::MutexLock lock(retiredMu);
    threads.swap(retired_);
  }
  for (auto& t : threads) {
    // A thread cannot join itself, so it is put back for a later caller.
    if (t.get_id() == std::this_thread::get_id()) {
      retire(std::move(t));
      continue;
    }
    t.join();
  }
}

bool Controller::closeServer(std::shared_ptr<httpserver::Server> server, const base::Context& ctx) {
  if (!server) return true;
  struct outcome {
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
    bool clean GUARDED_BY(mu) = false;
  };
  // Shared with the thread, because the caller may give up and return while Shutdown is still
  // running, and the thread writes its result afterwards.
  auto result = std::make_shared<outcome>();
  std::thread t([server = std::move(server), ctx, result] {
    const bool clean = server->Shutdown(ctx).ok();
    base::MutexLock lock(result->mu);
    result->done = true;
    result->clean = clean;
    result->cv.NotifyAll();
  });
  bool clean = false;
  {
    // The requests are waited for while ctx runs; then the close itself
    // (cut connections, closed listeners) gets a second more, so a server
    // whose handlers have returned is gone when this returns. Handlers that
    // still wait (for the library) are joined later by the thread.
    base::MutexLock lock(result->mu);
    while (!result->done && !ctx.Done()) result->cv.WaitFor(result->mu, std::chrono::milliseconds(20));
    // Read before the extra second, so a close that ends only within it does not count as clean:
    // with ctx ending at 5 s and the shutdown at 5.4 s, the caller gets false although the server
    // is gone.
    const bool graceful = result->done;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!result->done && std::chrono::steady_clock::now() < until) {
      result->cv.WaitFor(result->mu, std::chrono::milliseconds(20));
    }
    clean = graceful && result->clean;
  }
  retire(std::move(t));
  return clean;
}

void Controller::endAccess() {
  playbacks_.StopAll();
  endCasting();
  sessions_.StopAll();
  pairings_.StopAll();
}

// The caller holds mu and sets state_ and lastError_ first, since publishLocked at the end shows
// them together with the cleared fields.
void Controller::clearRunningLocked() {
  port_ = 0;
  addresses_.clear();
  eligible_.clear();
  bindingPolicy_ = BindingPolicy();
  providerStatuses_.reset();
  discoveryMethods_.clear();
  discoveryWarnings_.clear();
  epoch_ = 0;
  tlsIdentity_.reset();
  reachability_ = "Not yet verified";
  lastReachable_ = base::WallTime();
  publishLocked();
}

// Takes mu itself, so a caller must have released it. It returns err unchanged, which lets Start
// leave with it in one statement.
base::Status Controller::startFailed(const base::Error& err, std::uint64_t attempt) {
  {
    base::MutexLock lock(mu);
    state_ = "Off";
    lastError_ = err ? kServerFailureMessage : "";
    publishLocked();
  }
  const auto category = listenerStartErrorCategory(err);
  record("Server", "StartFailed",
         {{"attemptSequence", static_cast<std::int64_t>(attempt)},
          {"operatingSystem", "linux"},
          {"socketNetwork", "tcp4"},
          {"errorCategory", category.Category},
          {"retryable", category.Retryable},
          {"rollbackComplete", true}});
  return err;
}

base::Status Controller::Start(const base::Context& ctx, int port) {
  // startMu admits one start at a time and is held to the end; saveMu and mu are taken inside it,
  // in that order.
  base::MutexLock starting(startMu);
  joinRetired();
  if (auto e = ctx.Err()) return e;
  PersistedState persisted;
  std::uint64_t epoch = 0;
  std::function<base::Result<std::vector<LANAddress>>()> findEligible;
  {
    base::MutexLock lock(mu);
    if (!unlocked_) return ErrUnavailable;
    if (state_ == "Running" || state_ == "Starting") return base::Ok();
    if (state_ == "Stopping") return ErrAlreadyRunning;
    // Both reads are lock-free on the library side: a start never waits
    // here for the library's unlock or its long work.
    epoch = authority_ != nullptr ? authority_->SecurityEpoch() : 0;
    // A missing authority gives epoch 0, and that test comes first, so the pointer is not used
    // when null.
    if (epoch == 0 || !authority_->IsUnlocked(epoch)) return ErrUnavailable;
    // Set under the same lock as the checks. From here each early exit must pass through
    // startFailed, directly or by abandon, or the state would stay at Starting and a later Start
    // would return Ok without a server.
    state_ = "Starting";
    lastError_.clear();
    persisted = persisted_;
    findEligible = findEligible_;
  }
  const std::uint64_t attempt = ++startSequence_;
  record("Server", "StartAttempt",
         {{"attemptSequence", static_cast<std::int64_t>(attempt)},
          {"operatingSystem", "linux"},
          {"socketNetwork", "tcp4"},
          {"requestedPort", port}});

  auto eligible = findEligible();
  if (!eligible.ok()) return startFailed(eligible.error(), attempt);
  if (auto e = ctx.Err()) return startFailed(e, attempt);
  planAccessHook plan;
  {
    base::MutexLock lock(mu);
    plan = planAccess_;
  }
  auto planned = plan(ctx, *eligible);
  if (planned.Err || !planned.Policy) {
    return startFailed(planned.Err ? planned.Err : base::Error(ErrNoApprovedNetworkAddress), attempt);
  }
  const BindingPolicy policy = *planned.Policy;
  auto listenAddresses = policy.ListenAddresses(port);
  if (!listenAddresses.ok()) return startFailed(listenAddresses.error(), attempt);

  std::vector<std::string> names;
  if (const std::string host = hostName(); !host.empty()) names = {host, host + ".local"};
  std::vector<base::Bytes> ips;
  for (const auto& ip : policy.IPs()) ips.emplace_back(ip.begin(), ip.end());
  auto tls = BuildTLSIdentity(names, ips, clock_->WallNow(), persisted.Server, random_);
  if (!tls.ok()) return startFailed(tls.error(), attempt);

  // BuildTLSIdentity was given the stored identity; equal bytes mean that nothing needs saving.
  if (tls->CertificateDER != persisted.Server.CertificateDER) {
    // The renewed certificate is stored before any listener opens, on the
    // state as it is now (a rename may have passed since the copy above).
    base::MutexLock saving(saveMu);
    PersistedState renewed;
    StateStore* store = nullptr;
    {
      base::MutexLock lock(mu);
      // Time has passed since the first check, so the unlock, the state and the store are tested
      // again. The lock is released by hand because startFailed takes mu.
      if (!unlocked_ || state_ != "Starting" || !store_ || !authority_->IsUnlocked(epoch)) {
        lock.Unlock();
        return startFailed(ErrUnavailable, attempt);
      }
      renewed = persisted_;
      store = store_.get();
    }
    renewed.Server.CertificateDER = tls->CertificateDER;
    if (auto st = store->Save(renewed); !st.ok()) return startFailed(st.error(), attempt);
    base::MutexLock lock(mu);
    // mu was open during Save, so the copy is taken over only if the store is still the one
    // written to.
    if (store_.get() == store) persisted_ = renewed;
    persisted.Server.CertificateDER = tls->CertificateDER;
  }

  auto run = std::make_shared<serving>();
  std::vector<std::unique_ptr<httpserver::Listener>> listeners;
  std::vector<std::string> bound;
  int boundPort = 0;
  for (std::size_t i = 0; i < listenAddresses->size(); ++i) {
    if (auto e = ctx.Err()) return startFailed(e, attempt);
    std::string host;
    int p = 0;
    std::string address = (*listenAddresses)[i];
    if (!splitHostPort(address, host, p)) return startFailed(base::Errorf("server mode: bind %s: invalid address", address), attempt);
    // With port 0 the system picks a port for the first listener and the others are bound to that
    // same one: if it gets 40123, the second address is tried on 40123 too. One port can then be
    // advertised for the whole server.
    if (port == 0 && i > 0) {
      p = boundPort;
      address = joinHostPort(host, p);
    }
    auto l = listen_(host, static_cast<std::uint16_t>(p));
    if (!l.ok()) {
      listeners.clear();
      std::string ifName, ifKind = "other";
      for (const auto& a : *eligible) {
        if (ipText(a.IP) == host) {
          ifName = a.Interface;
          ifKind = a.Kind;
        }
      }
      const auto err = base::Errorf("server mode: bind %s: %w", address, l.error());
      const auto category = listenerStartErrorCategory(err);
      record("Server", "BindFailed",
             {{"attemptSequence", static_cast<std::int64_t>(attempt)},
              {"operatingSystem", "linux"},
              {"socketNetwork", "tcp4"},
              {"bindingClass", "approved-private-lan"},
              {"listenerIndex", static_cast<std::int64_t>(i + 1)},
              {"listenerCount", static_cast<std::int64_t>(listenAddresses->size())},
              {"bindAddress", address},
              {"interfaceName", ifName},
              {"interfaceKind", ifKind},
              {"errorCategory", category.Category},
              {"retryable", category.Retryable},
              {"rollbackComplete", true}});
      return startFailed(err, attempt);
    }
    if (i == 0) boundPort = (*l)->Address().Port;
    bound.push_back((*l)->Address().Text());
    listeners.push_back(std::move(*l));
  }

  httpserver::Options options = ServerOptions();
  run->errorRoom = 2 * listeners.size();
  std::weak_ptr<serving> weakRun = run;
  options.ListenerFailed = [this, weakRun](const httpserver::Endpoint&, const base::Error& err) {
    // The run owns the server and the server holds this callback, so a strong pointer would keep
    // them alive in a circle.
    auto r = weakRun.lock();
    if (!r) return;
    {
      base::MutexLock lock(r->errorsMu);
      if (r->errors.size() < r->errorRoom) r->errors.push_back(err);
    }
    // While the start runs, state_ is not yet Running and this call returns at once, which is why
    // the error is also kept above for the start to find.
    handleServeFailure(err, r.get());
  };
  // The controller outlives its servers: its destructor joins them.
  run->server = std::make_shared<httpserver::Server>(std::shared_ptr<httpserver::Handler>(std::shared_ptr<void>(), this),
                                                     std::move(options));
  // A failed start closes its server at once: a request that reached it
  // meanwhile is not waited for.
  auto abandon = [&](const base::Error& err) {
    // An already cancelled context skips the wait for requests, so closeServer gives up after
    // about a second at most.
    auto [now, cancel] = base::WithCancel(base::Context());
    cancel();
    (void)closeServer(std::move(run->server), now);
    return startFailed(err, attempt);
  };
  if (auto e = ctx.Err()) return abandon(e);
  for (auto& l : listeners) {
    if (auto st = run->server->ServeSplit(std::move(l), tls->Config); !st.ok()) return abandon(st.error());
  }
  listeners.clear();
  for (const auto& address : bound) {
    // Each bound address must complete a handshake with the certificate just built before the
    // server is advertised or shown as running. The listeners must be serving by then, so the loop
    // above comes first.
    if (auto st = pinnedTLSHandshake(ctx, address, tls->CertificateDER); !st.ok()) return abandon(st.error());
  }
  {
    base::MutexLock lock(run->errorsMu);
    if (!run->errors.empty()) {
      const auto err = run->errors.front();
      lock.Unlock();
      return abandon(err);
    }
  }
  if (advertise_) {
    // Announces the port that was bound, not the one requested, which may be 0. Without this hook
    // the server runs unannounced.
    auto adv = advertise_(persisted.Server, static_cast<std::uint16_t>(boundPort), *eligible);
    if (!adv.ok()) return abandon(base::Errorf("server mode: start DNS-SD advertisement: %w", adv.error()));
    run->adv = std::move(*adv);
  }

  // Built on a fresh context and not on ctx, because the monitor goes on after Start has returned.
  auto monitorPair = base::WithCancel(base::Context());
  const base::Context monitorCtx = monitorPair.first;
  const base::CancelFunc monitorCancel = monitorPair.second;
  std::vector<std::string> addresses;
  for (const auto& a : *eligible) addresses.push_back(ipText(a.IP));
  std::string mode;
  {
    base::MutexLock lock(mu);
    // The last check shares one hold of mu with the change to Running. A Stop during the start has
    // moved the state away from Starting, so the start gives up here. The advertiser is shut down
    // by hand, since abandon closes only the server.
    if (ctx.Done() || !unlocked_ || state_ != "Starting" || !authority_->IsUnlocked(epoch)) {
      lock.Unlock();
      monitorCancel();
      if (run->adv) (void)run->adv->Shutdown();
      return abandon(ErrUnavailable);
    }
    epoch_ = epoch;
    port_ = static_cast<std::uint16_t>(boundPort);
    addresses_ = addresses;
    eligible_ = *eligible;
    bindingPolicy_ = policy;
    providerStatuses_ = planned.Statuses;
    tlsIdentity_ = std::move(*tls);
    run->monitorCancel = monitorCancel;
    serving_ = run;
    state_ = "Running";
    reachability_ = "Not yet verified";
    lastReachable_ = base::WallTime();
    publishLocked();
    // The monitor's thread is kept with the run, which its end retires.
    // A structured binding is captured by an initialiser: clang before 16
    // cannot capture one by name.
    run->monitor = std::thread([this, ctx = monitorCtx, eligibleCopy = *eligible, findEligible] {
      // mu is still held while the thread is created, so a change found at once waits in
      // handleServeFailure until the run is complete.
      monitorNetwork(ctx, eligibleCopy, findEligible);
    });
  }

  std::vector<std::string> methods, warnings;
  if (auto* reporter = dynamic_cast<discoveryStatusReporter*>(run->adv.get())) reporter->discoveryStatus(methods, warnings);
  {
    base::MutexLock lock(mu);
    // The run may have ended since mu was released, and its lists must not be written over the
    // cleared state.
    if (state_ == "Running" && epoch_ == epoch) {
      discoveryMethods_ = methods;
      discoveryWarnings_ = warnings;
    }
    mode = runtimeMode_;
  }
  diagnostics::List listed, methodList, warningList;
  for (const auto& a : addresses) listed.emplace_back(a);
  for (const auto& m : methods) methodList.emplace_back(m);
  for (const auto& w : warnings) warningList.emplace_back(w);
  record("Server", "Started",
         {{"addressCount", static_cast<std::int64_t>(addresses.size())},
          {"port", boundPort},
          {"apiMajor", 1},
          {"attemptSequence", static_cast<std::int64_t>(attempt)},
          {"operatingSystem", "linux"},
          {"socketNetwork", "tcp4"},
          {"listenerAddresses", listed},
          {"discoveryMethods", methodList},
          {"discoveryWarnings", warningList},
          {"productVersion", kProductVersion},
          {"buildCommit", BuildCommit()},
          {"executablePath", executablePath()},
          {"processId", static_cast<std::int64_t>(::getpid())},
          {"executionMode", mode}});
  return base::Ok();
}

void Controller::handleServeFailure(const base::Error& err, const serving* from) {
  (void)err;
  std::shared_ptr<serving> run;
  {
    base::MutexLock lock(mu);
    // One caller per run gets past this line: it moves the state to Failed, so a second listener's
    // failure returns here. from ties a callback to its own run, so a late one from an old server
    // cannot bring down the current one; null, from the monitor, matches the run in place.
    if (state_ != "Running" || (from != nullptr && serving_.get() != from)) return;
    state_ = "Failed";
    lastError_ = kServerFailureMessage;
    run = std::move(serving_);
    clearRunningLocked();
  }
  if (run) {
    // When the monitor itself is the caller, this is its own thread, so it is retired and not
    // joined.
    if (run->monitorCancel) run->monitorCancel();
    retire(std::move(run->monitor));
  }
  endAccess();
  authLimiter_.Reset();
  if (run) {
    if (run->adv) (void)run->adv->Shutdown();
    auto [now, cancel] = base::WithCancel(base::Context());
    cancel();
    (void)closeServer(std::move(run->server), now);
  }
  record("Server", "Failed", {{"errorCategory", "ListenerFailure"}});
}

base::Status Controller::Stop(const base::Context& ctx) {
  std::shared_ptr<serving> run;
  {
    base::MutexLock lock(mu);
    if (state_ == "Off") return base::Ok();
    // While this state lasts a Start is refused, and a listener failure is ignored because the
    // state is no longer Running. After a failure there is no run left to close, so Stop just
    // brings Failed back to Off and counts as clean.
    state_ = "Stopping";
    run = std::move(serving_);
    publishLocked();
  }
  if (run) {
    if (run->monitorCancel) run->monitorCancel();
    retire(std::move(run->monitor));
  }
  endAccess();
  // The replays' readers and the preparations' work were cancelled: wait
  // for them only as long as the stop may take, holding no lock.
  (void)casts_.WaitTasks(ctx);
  (void)castPreparations_.WaitTasks(ctx);
  bool clean = true;
  if (run) {
    if (run->adv) (void)run->adv->Shutdown();
    clean = closeServer(std::move(run->server), ctx);
  }
  {
    base::MutexLock lock(mu);
    state_ = "Off";
    lastError_ = clean ? "" : kServerFailureMessage;
    clearRunningLocked();
  }
  record("Server", "Stopped", {{"clean", clean}});
  if (clean) return base::Ok();
  return ctx.Err() ? ctx.Err() : base::NewError("server mode: graceful shutdown failed");
}

void Controller::monitorNetwork(base::Context ctx, std::vector<LANAddress> eligible,
                                std::function<base::Result<std::vector<LANAddress>>()> findEligible) {
  // An interval of zero or less falls back to two seconds, so the loop cannot spin.
  const auto poll = networkPoll_.count() > 0 ? networkPoll_ : std::chrono::milliseconds(2000);
  std::string reason;
  std::size_t current = 0;
  for (;;) {
    // True means that the context ended, by a stop or a failure, and the monitor leaves without
    // reporting a change.
    if (ctx.WaitFor(poll)) return;
    auto found = findEligible();
    if (!found.ok()) {
      // A single failed query is enough to fail the server, because the address set can no longer
      // be confirmed. current stays 0, which the record shows.
      reason = "interface-enumeration-failed";
      break;
    }
    if (!sameLANAddressSet(eligible, *found)) {
      reason = "eligible-address-set-changed";
      current = found->size();
      break;
    }
  }
  record("Server", "NetworkChanged",
         {{"classification", "confirmed"},
          {"reason", reason},
          {"previousAddressCount", static_cast<std::int64_t>(eligible.size())},
          {"currentAddressCount", static_cast<std::int64_t>(current)},
          {"action", "server-stopped-restart-required"}});
  handleServeFailure(ErrPrivateNetworkChanged, nullptr);
}

bool sameLANAddressSet(const std::vector<LANAddress>& a, const std::vector<LANAddress>& b) {
  if (a.size() != b.size()) return false;
  auto key = [](const LANAddress& x) { return ipText(x.IP) + "|" + ipText(x.Network.IP) + "/" + std::to_string(x.Network.PrefixLength); };
  std::vector<std::string> keys;
  for (const auto& x : a) {
    // An entry with neither a prefix length nor a mask describes no network, so the sets count as
    // different even when both hold it.
    if (x.Network.PrefixLength <= 0 && x.Network.Mask == IPv4{}) return false;
    keys.push_back(key(x));
  }
  for (const auto& x : b) {
    if (x.Network.PrefixLength <= 0 && x.Network.Mask == IPv4{}) return false;
    if (std::find(keys.begin(), keys.end(), key(x)) == keys.end()) return false;
  }
  return true;
}

}  // namespace zelvane::servermode
