// The controller's lifecycle on a private LAN: starts, failed starts, a
// server that fails while running, and the status document.
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include <nlohmann/json.hpp>

#include <openssl/x509.h>

#include "httpserver/pinned_client.h"
#include "servermode/switchable_authority_test_support.h"
#include "servermode/controller.h"
#include "servermode/tls_ready.h"
#include "testsupport/lan_namespace.h"

namespace zelvane::servermode {
namespace {

// As the program does: OpenSSL writes with write(2), so a peer that left
// would raise SIGPIPE.
const bool kProcessSetUp = [] {
  // Called from the initialiser of a namespace-scope constant, so the process setup is done before
  // gtest runs a test and before a socket is opened.
  base::InitProcess();
  return true;
}();

using namespace std::chrono_literals;

// One recorded diagnostic, held by value so that a test can read it after the controller has moved
// on.
struct Event {
  std::string Category, Name;
  diagnostics::Fields Fields;
};

// An unlocked host under a settable epoch that keeps its diagnostics.
class LANAuthority final : public testing::RefusingAuthority {
public:
  // Three things must hold: the epoch is not zero, it is the current one, and the flag is set.
  // With epoch_ at 7, a caller holding 7 passes and one holding 0 or 6 fails; once a test moves
  // epoch_ to 8, the 7 fails too.
  bool IsUnlocked(std::uint64_t epoch) override { return epoch != 0 && epoch == epoch_.load() && unlocked.load(); }
  void RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                              const diagnostics::Fields& fields) override {
    // The tests poll these events while the running server records its failure, so writers and
    // readers of the list share this mutex.
    std::lock_guard lock(mu);
    events.push_back({category, name, fields});
  }
  std::uint64_t SecurityEpoch() override { return epoch_.load(); }
  // A password check takes the "library's main lock", which a test may
  // hold as a long library run would.
  base::Status VerifyPassword(const base::Context&, base::ByteView, std::uint64_t) override {
    // Counted before the mutex is taken: a test that holds libraryMu can then see that a check has
    // arrived and is waiting. Counted after it, the number would stay 0 for as long as the test
    // holds the library.
    ++checks;
    std::lock_guard held(libraryMu);
    return ErrRefused;
  }

  // Returns a copy in the order of recording, each entry as "Category/Name", for example
  // "Server/StartAttempt".
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Category + "/" + e.Name);
    return out;
  }
  // Gives a copy of the first event with this name, whatever its category. An older event hides a
  // later one of the same name, so tests call clear() before the step they want to observe.
  std::optional<Event> find(const std::string& name) {
    std::lock_guard lock(mu);
    for (const auto& e : events) {
      if (e.Name == name) return e;
    }
    return std::nullopt;
  }
  void clear() {
    std::lock_guard lock(mu);
    events.clear();
  }

  // The tests that create sessions or take session snapshots pass this same 7; change them
  // together.
  std::atomic<std::uint64_t> epoch_{7};
  std::atomic<int> checks{0};
  // Kept apart from mu so that diagnostics can still be recorded while a test holds the library.
  // The bounded lock test needs this: "Stopped" and "Locked" arrive while libraryMu is taken.
  std::mutex libraryMu;
  std::atomic<bool> unlocked{true};
  std::mutex mu;
  std::vector<Event> events;
};

// A private directory for one controller's state file, removed with everything in it at the end of
// the scope. Tests declare it, like the authority, before the controller, so that both outlive the
// controller that uses them.
struct StateDir {
  StateDir() {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char tmpl[] = "/tmp/zelvane-lifecycle-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~StateDir() { std::filesystem::remove_all(dir); }
  std::string path() const { return dir + "/" + kStateFileName; }
  std::string dir;
};

std::string text(const diagnostics::Fields& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end() || it->second.text() == nullptr) return "<none>";
  return *it->second.text();
}

// False stands for a missing key, a value that is not boolean, and a real false alike. An
// EXPECT_FALSE on it therefore does not prove that the field was recorded.
bool flag(const diagnostics::Fields& f, const std::string& key) {
  auto it = f.find(key);
  return it != f.end() && it->second.boolean() != nullptr && *it->second.boolean();
}

// Builds a controller that is ready to start. The options come by value, so hooks set by the
// caller are kept and only the host name is replaced by a fixed one.
std::unique_ptr<Controller> unlockedController(LANAuthority& authority, const StateDir& state,
                                               ControllerOptions options = {}) {
  options.HostName = [] { return std::string("deskhost"); };
  auto c = NewController(&authority, state.path(), std::move(options));
  base::SecretArray<32> key;
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
  // result cannot do.
  EXPECT_TRUE(c->Unlock("Desk Zelvane", key).ok());
  return c;
}

// True when the address and port can be bound again: nothing of the
// server is left on it.
bool free(const std::string& host, std::uint16_t port) { return httpserver::Listener::Listen(host, port).ok(); }

TEST(ControllerLifecycle, StartErrorCategories) {
  struct Case {
    base::Error err;
    std::string category;
    bool retryable;
  };
  // Some rows wrap a known error or an errno, others carry nothing but a message, so both ways of
  // recognising a cause are covered. The cancelled row also has "bind" in its text and must still
  // count as cancelled. The last row matches no special cause and gets the general category, which
  // is retryable.
  const std::vector<Case> cases = {
      {base::Error(), "none", true},
      {base::Errorf("server mode: bind 10.0.0.2:1: %w", base::ErrCanceled), "cancelled_or_timeout", false},
      {base::Errorf("wrapped: %w", base::ErrDeadlineExceeded), "cancelled_or_timeout", false},
      {base::Errorf("dial: %w", base::SyscallErr("connect", ETIMEDOUT)), "timeout", true},
      {base::Errorf("listen: %w", base::SyscallErr("bind", EADDRINUSE)), "address_in_use", false},
      {base::NewError("Only one usage of each socket address"), "address_in_use", false},
      {base::Errorf("listen: %w", base::SyscallErr("bind", EACCES)), "permission_denied", false},
      {ErrTLSListenerUnavailable, "tls_readiness", true},
      {base::NewError("server mode: start DNS-SD advertisement: no"), "discovery_start", true},
      {base::NewError("server mode: invalid port"), "listener_start_failed", true},
  };
  for (const auto& c : cases) {
    // An empty error converts to false and has no text worth tracing, hence the substitute label.
    SCOPED_TRACE(c.err ? c.err.Text() : "no error");
    auto got = listenerStartErrorCategory(c.err);
    EXPECT_EQ(got.Category, c.category);
    EXPECT_EQ(got.Retryable, c.retryable);
  }
}

TEST(ControllerLifecycle, StartsOnTheLANAndStops) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  LANAuthority authority;
  StateDir state;
  auto c = unlockedController(authority, state);

  // Port 0 leaves the choice to the system; the status must then report the real port, which the
  // checks below use for both listeners.
  ASSERT_TRUE(c->Start(base::Context(), 0).ok());
  auto s = c->Status();
  EXPECT_EQ(s.State, "Running");
  ASSERT_NE(s.Port, 0);
  EXPECT_EQ(s.Addresses, std::vector<std::string>{lan.LANAddress()});
  ASSERT_EQ(s.SelectedInterfaces.size(), 1u);
  EXPECT_EQ(s.SelectedInterfaces[0].Name, testsupport::kLANInterfaceName);
  EXPECT_EQ(s.SelectedInterfaces[0].Kind, "ethernet");
  // A SHA-256 sized fingerprint in text: 32 bytes as two hex digits each make 64, and 31 colons
  // between them make 95.
  EXPECT_EQ(s.CertificateFingerprint.size(), 95u);
  EXPECT_TRUE(s.LastError.empty());
  // The loopback listener's port is every listener's port.
  const auto port = static_cast<std::uint16_t>(s.Port);
  EXPECT_FALSE(free("127.0.0.1", port));
  EXPECT_FALSE(free(lan.LANAddress(), port));
  auto started = authority.find("Started");
  ASSERT_TRUE(started);
  EXPECT_EQ(text(started->Fields, "operatingSystem"), "linux");
  EXPECT_EQ(text(started->Fields, "executionMode"), "desktop-gui");

  // A second start is a no-op; the certificate pins to our key alone.
  authority.clear();
  EXPECT_TRUE(c->Start(base::Context(), 0).ok());
  EXPECT_TRUE(authority.names().empty());
  auto snap = c->runningSnapshot();
  EXPECT_TRUE(snap->Running);
  // The snapshot carries the epoch the server was started under, here the initial value of epoch_.
  EXPECT_EQ(snap->Epoch, 7u);

  ASSERT_TRUE(c->Stop(base::Context()).ok());
  s = c->Status();
  EXPECT_EQ(s.State, "Off");
  EXPECT_EQ(s.Port, 0);
  EXPECT_TRUE(s.Addresses.empty());
  EXPECT_TRUE(s.CertificateFingerprint.empty());
  // The server's own fingerprint outlives the stop, while the certificate's fingerprint above goes
  // away with the listeners.
  EXPECT_EQ(s.ServerFingerprint.size(), 95u);
  auto stopped = authority.find("Stopped");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(flag(stopped->Fields, "clean"));
  EXPECT_TRUE(free("127.0.0.1", port));
  EXPECT_TRUE(free(lan.LANAddress(), port));
  // A stop while off records nothing.
  authority.clear();
  EXPECT_TRUE(c->Stop(base::Context()).ok());
  EXPECT_TRUE(authority.names().empty());
}

TEST(ControllerLifecycle, FailedStartsLeaveNothingOpen) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  // A port that a listener of ours holds on the LAN address only.
  auto taken = httpserver::Listener::Listen(lan.LANAddress(), 0);
  ASSERT_TRUE(taken.ok());
  // The system picked this port for the LAN address, and loopback was left alone. A start on it
  // can thus open its loopback listener and fails only at the second bind.
  const int takenPort = (*taken)->Address().Port;

  // The table is built before any controller exists, so the hook that stops one captures this
  // pointer by reference. Each round sets it before calling Start.
  Controller* current = nullptr;
  struct Case {
    std::string name;
    // Wider than a port on purpose: 65536 in sixteen bits would wrap to 0, which asks for any free
    // port and would start normally.
    int port;
    // A null entry leaves the hook unset, and the controller then looks up the addresses itself.
    std::function<base::Result<std::vector<LANAddress>>()> findEligible;
    std::string error;
    std::string category;
    bool retryable;
    bool bindFailed;
  };
  const std::vector<Case> cases = {
      {"port 65536", 65536, nullptr, "server mode: invalid port", "listener_start_failed", true, false},
      {"second address taken", takenPort, nullptr,
       "server mode: bind " + lan.LANAddress() + ":" + std::to_string(takenPort) + ": listen tcp " + lan.LANAddress() +
           ":" + std::to_string(takenPort) + ": bind: address already in use",
       "address_in_use", false, true},
      {"no eligible address", 0, [] { return base::Result<std::vector<LANAddress>>(std::vector<LANAddress>{}); },
       "server mode: no approved network address", "listener_start_failed", true, false},
      {"a stop between steps", 0,
       [&current] {
         (void)current->Stop(base::Context());
         // Real addresses are returned after the stop, so the start fails because of the stop and
         // not for want of an address.
         return EligibleLANAddresses();
       },
       "server mode: unavailable", "listener_start_failed", true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LANAuthority authority;
    StateDir state;
    ControllerOptions options;
    options.FindEligible = tc.findEligible;
    auto c = unlockedController(authority, state, options);
    current = c.get();
    // Drops whatever came before, so that the first event checked at the end of the round belongs
    // to this start.
    authority.clear();
    auto st = c->Start(base::Context(), tc.port);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), tc.error);
    auto s = c->Status();
    EXPECT_EQ(s.State, "Off");
    // The status holds a fixed general message, while the error returned by Start names the
    // address and the cause. A start that fails also ends in "Off"; "Failed" is for a server that
    // was already running.
    EXPECT_EQ(s.LastError, kServerFailureMessage);
    EXPECT_EQ(s.Port, 0);
    EXPECT_FALSE(c->runningSnapshot()->Running);
    auto failed = authority.find("StartFailed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(text(failed->Fields, "errorCategory"), tc.category);
    EXPECT_EQ(flag(failed->Fields, "retryable"), tc.retryable);
    auto bind = authority.find("BindFailed");
    // Checked in both directions: the event must be there for the taken address and absent from
    // the other rows.
    EXPECT_EQ(bind.has_value(), tc.bindFailed);
    if (bind) {
      EXPECT_EQ(text(bind->Fields, "interfaceName"), testsupport::kLANInterfaceName);
      EXPECT_EQ(text(bind->Fields, "errorCategory"), "address_in_use");
      // The loopback listener opened before it is closed again.
      EXPECT_TRUE(free("127.0.0.1", static_cast<std::uint16_t>(takenPort)));
    }
    // Holds for the invalid port as well, so the attempt is recorded before the port is rejected.
    ASSERT_EQ(authority.names().front(), "Server/StartAttempt");
  }
}

TEST(ControllerLifecycle, RefusesWithoutAnUnlockedLibrary) {
  LANAuthority authority;
  StateDir state;
  auto c = NewController(&authority, state.path());
  // Two separate gates give the same error. Here the controller itself has not been unlocked;
  // further down it has, but the authority reports the library as locked.
  EXPECT_TRUE(base::Is(c->Start(base::Context(), 0).error(), ErrUnavailable));
  base::SecretArray<32> key;
  ASSERT_TRUE(c->Unlock("Desk", key).ok());
  authority.unlocked = false;
  EXPECT_TRUE(base::Is(c->Start(base::Context(), 0).error(), ErrUnavailable));
  // Neither attempt counts as one: no event, no error kept.
  EXPECT_TRUE(authority.names().empty());
  EXPECT_EQ(c->Status().LastError, "");
}

TEST(ControllerLifecycle, ALockDuringTheStartEndsItOff) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  LANAuthority authority;
  StateDir state;
  Controller* current = nullptr;
  ControllerOptions options;
  // This hook runs in the middle of Start. Start must not hold anything that Lock waits for while
  // it calls the hook, or this test would hang.
  options.FindEligible = [&] {
    (void)current->Lock(base::Context());
    // Moves from 7 to 8, so work begun under the old epoch no longer passes IsUnlocked even though
    // the flag is still set.
    authority.epoch_ = 8;
    return EligibleLANAddresses();
  };
  auto c = unlockedController(authority, state, options);
  current = c.get();
  auto st = c->Start(base::Context(), 0);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrUnavailable));
  EXPECT_EQ(c->Status().State, "Off");
  EXPECT_FALSE(c->Unlocked());
}

TEST(ControllerLifecycle, ANewAddressFailsTheRunningServer) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  LANAuthority authority;
  StateDir state;
  ControllerOptions options;
  // Short enough for the change of address to be noticed many times over within the three seconds
  // the test waits.
  options.NetworkPoll = 100ms;
  auto c = unlockedController(authority, state, options);
  ASSERT_TRUE(c->Start(base::Context(), 0).ok());
  // A session of a device: it ends with the server.
  auto session = c->sessions().CreateClientScopedSource("0123456789abcdef0123456789abcdef", "Phone", "desktop",
                                                        lan.PeerAddress(), nullptr, 7, kScopeFull, "LAN");
  ASSERT_TRUE(session.ok()) << session.error().Text();
  // Proves that the session is listed first; without this the later checks for an empty list would
  // pass even if sessions were never shown.
  ASSERT_EQ(c->Status().Sessions.size(), 1u);

  // Another private network joined: a second address on the LAN side.
  ASSERT_TRUE(lan.Ip({"addr", "add", "10.78.0.1/24", "dev", testsupport::kLANInterfaceName}).ok());
  const auto until = std::chrono::steady_clock::now() + 3s;
  // The event comes last, once everything of the server has ended.
  while (!authority.find("Failed") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // Fatal on purpose: the status is worth reading only after this event, since before it the
  // shutdown may still be under way.
  ASSERT_TRUE(authority.find("Failed"));
  auto s = c->Status();
  EXPECT_EQ(s.State, "Failed");
  EXPECT_EQ(s.LastError, kServerFailureMessage);
  EXPECT_TRUE(s.Sessions.empty());
  auto changed = authority.find("NetworkChanged");
  ASSERT_TRUE(changed);
  EXPECT_EQ(text(changed->Fields, "reason"), "eligible-address-set-changed");
  EXPECT_TRUE(c->sessions().Snapshot(7).empty());
  // A start after the failure is allowed and clears the error.
  ASSERT_TRUE(c->Start(base::Context(), 0).ok());
  EXPECT_EQ(c->Status().LastError, "");
  EXPECT_EQ(c->Status().Addresses.size(), 2u);
}

TEST(ControllerLifecycle, AFailingServeLoopFailsTheServer) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  LANAuthority authority;
  StateDir state;
  std::mutex fdsMu;
  std::vector<std::pair<std::string, int>> fds;
  ControllerOptions options;
  // Opens the real listener and notes its descriptor by host. The list only borrows the
  // descriptors; the listeners still own and close them. A failed listen is passed on unrecorded.
  options.Listen = [&](const std::string& host, std::uint16_t port) {
    auto l = httpserver::Listener::Listen(host, port);
    if (l.ok()) {
      std::lock_guard held(fdsMu);
      fds.emplace_back(host, (*l)->fd());
    }
    return l;
  };
  auto c = unlockedController(authority, state, options);
  ASSERT_TRUE(c->Start(base::Context(), 0).ok());
  const auto port = static_cast<std::uint16_t>(c->Status().Port);
  auto session = c->sessions().CreateClientScopedSource("0123456789abcdef0123456789abcdef", "Phone", "desktop",
                                                        lan.PeerAddress(), nullptr, 7, kScopeFull, "LAN");
  ASSERT_TRUE(session.ok()) << session.error().Text();
  authority.clear();

  // The LAN listener's socket shut down under the running server: its
  // accepts fail and the serve loop reports it.
  int lanFD = -1;
  {
    std::lock_guard held(fdsMu);
    for (const auto& [host, fd] : fds) {
      if (host == lan.LANAddress()) lanFD = fd;
    }
  }
  ASSERT_GE(lanFD, 0);
  // Shut down and not closed: the descriptor stays with its listener, so the number cannot be
  // reused by another file and then be closed by mistake.
  ASSERT_EQ(::shutdown(lanFD, SHUT_RDWR), 0);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!authority.find("Failed") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  auto failed = authority.find("Failed");
  ASSERT_TRUE(failed) << "no failure within 3 s";
  EXPECT_EQ(text(failed->Fields, "errorCategory"), "ListenerFailure");
  EXPECT_FALSE(authority.find("NetworkChanged")) << "the listener failed, not the network";
  auto s = c->Status();
  EXPECT_EQ(s.State, "Failed");
  EXPECT_EQ(s.LastError, kServerFailureMessage);
  EXPECT_EQ(s.Port, 0);
  EXPECT_TRUE(s.Addresses.empty());
  EXPECT_TRUE(s.Sessions.empty());
  EXPECT_TRUE(c->sessions().Snapshot(7).empty());
  EXPECT_FALSE(c->runningSnapshot()->Running);
  // Both listeners are closed, the loopback one whose loop still ran too.
  EXPECT_TRUE(free("127.0.0.1", port));
  EXPECT_TRUE(free(lan.LANAddress(), port));
  // One failure is reported once.
  std::this_thread::sleep_for(200ms);
  // find() would show the first event only, so the names are counted. The pause before this gives
  // a second report, say from the other listener's loop ending, time to arrive.
  int failures = 0;
  for (const auto& name : authority.names()) failures += name == "Server/Failed" ? 1 : 0;
  EXPECT_EQ(failures, 1);
}

// The status document while locked, unlocked and running: variable values
// (ids, fingerprints, the port) are masked before the comparison.
std::string masked(const Status& s) {
  // The ordered type keeps the fields in the order they were written, so the expected strings fix
  // that order as well. The plain json type would sort the keys.
  nlohmann::ordered_json j = s;
  std::string out = j.dump();
  // Only a quoted string of exactly 32 lowercase hex digits matches, so a malformed id stays
  // visible and fails the comparison.
  out = std::regex_replace(out, std::regex("\"[0-9a-f]{32}\""), "\"<id>\"");
  // Thirty-one pairs with a colon and one without: the 95 characters the start test counts, in
  // upper case.
  out = std::regex_replace(out, std::regex("\"([0-9A-F]{2}:){31}[0-9A-F]{2}\""), "\"<fingerprint>\"");
  // Any number is accepted here, even a wrong one; the check that the port is really in use
  // belongs to the start test.
  out = std::regex_replace(out, std::regex("\"port\":[0-9]+"), "\"port\":<port>");
  out = std::regex_replace(out, std::regex("\"index\":[0-9]+"), "\"index\":<index>");
  return out;
}

TEST(ControllerLifecycle, StatusDocuments) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  LANAuthority authority;
  StateDir state;
  ControllerOptions options;
  options.HostName = [] { return std::string("deskhost"); };
  // Built directly and not through unlockedController, because the first document must be taken
  // while the controller is still locked.
  auto c = NewController(&authority, state.path(), options);
  // While locked, the name, the id and both fingerprints are left out altogether, as is the port,
  // whereas empty lists are still written as [].
  EXPECT_EQ(masked(c->Status()),
            R"({"state":"Off","reachability":"Not yet verified","addresses":[],"discoveryMethods":[],)"
            R"("discoveryWarnings":[],"selectedInterfaces":[],"connectedDevices":[],"trustedDevices":[],)"
            R"("pendingPairings":[],"casting":{"enabled":false,"consentGranted":false,"sendRealTitle":false},)"
            R"("activeCastSessions":[],"sessions":[],"providers":null})");
  base::SecretArray<32> key;
  ASSERT_TRUE(c->Unlock("Desk Zelvane", key).ok());
  // Unlocking alone brings the name, the id and the identity fingerprint; the certificate's
  // fingerprint, the port and the addresses wait for a start.
  EXPECT_EQ(masked(c->Status()),
            R"({"state":"Off","reachability":"Not yet verified","friendlyName":"Desk Zelvane","serverId":"<id>",)"
            R"("addresses":[],"serverIdentityFingerprint":"<fingerprint>","discoveryMethods":[],)"
            R"("discoveryWarnings":[],"selectedInterfaces":[],"connectedDevices":[],"trustedDevices":[],)"
            R"("pendingPairings":[],"casting":{"enabled":false,"consentGranted":false,"sendRealTitle":false},)"
            R"("activeCastSessions":[],"sessions":[],"providers":null})");
  ASSERT_TRUE(c->Start(base::Context(), 0).ok());
  EXPECT_EQ(masked(c->Status()),
            R"({"state":"Running","reachability":"Not yet verified","friendlyName":"Desk Zelvane","serverId":"<id>",)"
            R"("addresses":["10.77.0.1"],"port":<port>,"serverIdentityFingerprint":"<fingerprint>",)"
            R"("currentCertificateFingerprint":"<fingerprint>","discoveryMethods":[],"discoveryWarnings":[],)"
            R"("selectedInterfaces":[{"index":<index>,"name":"zvlan0","kind":"ethernet"}],"connectedDevices":[],)"
            R"("trustedDevices":[],"pendingPairings":[],)"
            R"("casting":{"enabled":false,"consentGranted":false,"sendRealTitle":false},)"
            R"("activeCastSessions":[],"sessions":[],"providers":null})");
}

TEST(ControllerLifecycle, PinnedHandshakeTrustsOnlyOurCertificate) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  LANAuthority authority;
  // Two directories give two independent servers. The second is started just to supply a valid
  // certificate that is not the first one's; every handshake below is aimed at the first server's
  // address or at its host without a port.
  StateDir state, other;
  auto c = unlockedController(authority, state);
  auto d = unlockedController(authority, other);
  ASSERT_TRUE(c->Start(base::Context(), 0).ok());
  ASSERT_TRUE(d->Start(base::Context(), 0).ok());
  const std::string address = lan.LANAddress() + ":" + std::to_string(c->Status().Port);
  // Our own certificate passes; another server's, for the same key type and
  // names, does not.
  auto ours = c->CurrentCertificateDER();
  auto theirs = d->CurrentCertificateDER();
  EXPECT_TRUE(pinnedTLSHandshake(base::Context(), address, ours).ok());
  EXPECT_EQ(pinnedTLSHandshake(base::Context(), address, theirs).error(), ErrTLSListenerUnavailable);
  // Bytes that do not parse as a certificate have an error of their own, distinct from a listener
  // that cannot be reached or shows the wrong certificate.
  EXPECT_EQ(pinnedTLSHandshake(base::Context(), address, base::Bytes{1, 2, 3}).error(), ErrTLSCertificateUnavailable);
  // The right certificate but no port in the address, which is reported as an unavailable
  // listener.
  EXPECT_EQ(pinnedTLSHandshake(base::Context(), "10.77.0.1", ours).error(), ErrTLSListenerUnavailable);
}

// A login whose password check waits for the library: the lock still
// returns within its bound, and a stop with a short context reports the
// request it could not wait for.
TEST(ControllerLifecycle, LockIsBoundedWhileARequestWaitsForTheLibrary) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  LANAuthority authority;
  StateDir state;
  auto c = unlockedController(authority, state);
  ASSERT_TRUE(c->Start(base::Context(), 0).ok());
  const auto port = static_cast<std::uint16_t>(c->Status().Port);
  const auto der = c->CurrentCertificateDER();
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate variable.
  // The certificate it returns belongs to the test and is freed once the key digest has been
  // taken.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  const auto pin = httpserver::testing::SPKIDigestOf(cert);
  X509_free(cert);

  // Taken before the client starts, so that its password check is certain to block in
  // VerifyPassword.
  std::unique_lock library(authority.libraryMu);
  std::thread client([&] {
    httpserver::testing::PinnedClient tls(pin);
    if (tls.Connect(port)) return;
    const std::string body =
        R"({"password":"not this one","deviceId":"0123456789abcdef0123456789abcdef","deviceName":"Phone",)"
        R"("clientType":"desktop","remember":false})";
    (void)tls.Write("POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
    std::string rest;
    (void)tls.ReadToEnd(rest, 15s);
  });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (authority.checks.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // From here on a request is known to be in progress. Locking earlier could find the server idle
  // and prove nothing about the bound.
  ASSERT_EQ(authority.checks.load(), 1) << "the login reached the password check";

  const auto before = std::chrono::steady_clock::now();
  auto st = c->Lock(base::Context());
  const auto took = std::chrono::steady_clock::now() - before;
  // Five seconds for the requests, at most one more for the close.
  EXPECT_LT(took, 6500ms);
  // The error only reports the unfinished request. The lock has taken effect all the same, as the
  // next two checks show.
  EXPECT_FALSE(st.ok()) << "the request was still running when the bound passed";
  EXPECT_FALSE(c->Unlocked());
  EXPECT_EQ(c->Status().State, "Off");
  auto stopped = authority.find("Stopped");
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(flag(stopped->Fields, "clean"));
  EXPECT_TRUE(authority.find("Locked"));
  // Released before the join: the waiting password check can then finish, and the client need not
  // sit out its read timeout.
  library.unlock();
  client.join();
}

// Starts and stops beside status reads, locks and unlocks: run under the
// thread sanitizer, this is where a race among them shows.
TEST(ControllerLifecycle, StartBesideLockUnlockAndStatus) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  LANAuthority authority;
  StateDir state;
  auto c = unlockedController(authority, state);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // Turning the status into JSON reads its contents, so data still shared with a writer would
      // be touched here.
      nlohmann::ordered_json j = c->Status();
      ASSERT_TRUE(j.contains("state"));
      (void)c->runningSnapshot();
    }
  });
  std::thread locker([&] {
    base::SecretArray<32> key;
    for (int i = 0; i < 20 && !done.load(); ++i) {
      (void)c->Lock(base::Context());
      // A load and a separate store do not make an atomic increment, but this thread is the only
      // one that writes the epoch during the test. Twenty rounds take it from 7 to 27.
      authority.epoch_ = authority.epoch_.load() + 1;
      (void)c->Unlock("Desk Zelvane", key);
      std::this_thread::sleep_for(5ms);
    }
  });
  int running = 0;
  for (int i = 0; i < 20; ++i) {
    // Either outcome is fine, since a lock may fall before, during or after the start. The count
    // is therefore kept but not checked.
    if (c->Start(base::Context(), 0).ok() && c->Status().State == "Running") ++running;
    (void)c->Stop(base::Context());
  }
  // The order matters: joining the locker first lets it finish its rounds while the reader is
  // still reading, and only then does the flag end the reader, which would otherwise loop for
  // good.
  locker.join();
  done = true;
  reader.join();
  // Whatever the interleaving, the controller ends in one piece.
  (void)c->Stop(base::Context());
  // Read after both threads have ended and after a last stop, so nothing can change the state
  // between the stop and the checks.
  auto s = c->Status();
  EXPECT_EQ(s.State, "Off");
  EXPECT_EQ(s.Port, 0);
  (void)running;
}

}  // namespace
}  // namespace zelvane::servermode
