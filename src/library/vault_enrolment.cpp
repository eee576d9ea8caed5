// The Shared Vault ceremony's host side: the library's side of the narrow
// interface the offer reaches it through, and the Service's operations,
// each a gate and a call to the offer.
#include "catalogue/catalogue.h"
#include "library/errors.h"
#include "library/service.h"
#include "library/vault_transport.h"
#include "servermode/controller.h"
#include "servermode/errors.h"
#include "servermode/firewall.h"
#include "discovery/discovered_server.h"
#include "library/network_discovery.h"
#include "library/network_mode.h"
#include "library/vault_enrolment_test_access.h"
#include "library/vault_library_adapter.h"
#include "vaultprotocol/discovery.h"
#include "vaultprotocol/host.h"
#include "vaultprotocol/join.h"
#include "vaultprotocol/pinned_transport.h"

namespace zelvane::library {

namespace {

// Adapts the Service and the server controller to the interfaces that the ceremony's Host and
// Joiner call back through, and forwards the Service's operations to those two objects. Both live
// in one vaultEnrolment, built once on first use by vaultHost; vaultJoiner goes through vaultHost,
// so either entry point gives the same pair. Discovery stands apart from them: it works under
// networkModeMu and a numbered transition, and drops its result if the security epoch moved while
// it ran.
class hostLibrary final : public vaultLibraryAdapter<vaultprotocol::HostLibrary> {
public:
  using vaultLibraryAdapter::vaultLibraryAdapter;
  bool SessionUnlocked() override { return s_.SessionUnlocked(); }
  base::Result<vaultprotocol::HostCounts> LocalCounts(const base::Context& ctx) override {
    auto c = s_.vaultLocalCounts(ctx);
    if (!c.ok()) return c.error();
    return vaultprotocol::HostCounts{c->Assets, c->Keys};
  }
  void Record(const std::string& category, const std::string& name, const diagnostics::Fields& fields) override {
    s_.RecordRemoteDiagnostic(category, name, fields);
  }
  base::Status CheckNetworkFirewall(const base::Context& ctx) override {
    // The firewall's state is guidance for the user (the desktop shows it);
    // only a check that could not run at all stops the offer.
    (void)s_.CheckNetworkFirewall(ctx, vaultprotocol::kVaultServerPort);
    return base::Ok();
  }
  servermode::Status ServerStatus() override { return remote_.Status(); }
  base::Status StartServer(const base::Context& ctx, int port) override { return remote_.Start(ctx, port); }
};

using probeHost =
    std::function<base::Result<vaultprotocol::ProbedHost>(const base::Context& ctx, std::string_view address)>;

// Implements JoinerLibrary directly and not through vaultLibraryAdapter, and borrows the
// hostLibrary for DesktopGate and LocalCounts, so that joining and offering answer to the same
// gate and the same counts. It holds references only: the Service, the controller and the
// hostLibrary must outlive it.
class joinerLibrary final : public vaultprotocol::JoinerLibrary {
public:
  joinerLibrary(Service& s, servermode::Controller& remote, hostLibrary& gate) : s_(s), remote_(remote), gate_(gate) {}
  bool SessionUnlocked() override { return s_.SessionUnlocked(); }
  base::Status DesktopGate(bool requireUnlocked) override { return gate_.DesktopGate(requireUnlocked); }
  base::Status CheckRingAcceptsDevice(const base::Context& ctx) override { return s_.vaultRingAcceptsDevice(ctx); }
  base::Result<vaultprotocol::ProbedHost> Probe(const base::Context& ctx, std::string_view address) override {
    return probe(ctx, address);
  }
  base::Result<servermode::PublicVaultIdentity> VaultIdentity() override { return remote_.VaultIdentity(); }
  base::Result<base::SecretBuffer> DeriveVaultSharedSecret(base::ByteView peerPoint) override {
    return remote_.DeriveVaultSharedSecret(peerPoint);
  }
  base::Result<vaultprotocol::HostCounts> LocalCounts(const base::Context& ctx) override {
    return gate_.LocalCounts(ctx);
  }
  base::Result<vaultprotocol::TransportedRing> CurrentRing(const base::Context& ctx) override {
    return s_.currentTransportedRing(ctx);
  }
  base::Result<vaultprotocol::TransportedRing> MergeRing(const base::Context& ctx, std::string_view localDeviceID,
                                                         bool adopt, const vaultprotocol::TransportedRing& ring) override {
    return s_.mergeTransportedRing(ctx, localDeviceID, adopt, ring);
  }
  void Record(const std::string& category, const std::string& name, const diagnostics::Fields& fields) override {
    s_.RecordRemoteDiagnostic(category, name, fields);
  }

  // Probe calls whatever this holds at that moment, which is how setProbe can swap it after
  // construction. It must not be left empty, since calling an empty std::function throws.
  probeHost probe = [](const base::Context& ctx, std::string_view address) {
    return vaultprotocol::ProbeVaultHost(ctx, address);
  };

private:
  Service& s_;
  servermode::Controller& remote_;
  hostLibrary& gate_;
};

}  // namespace

// The order of the members is a rule. They are constructed in the order of declaration: host and
// joinLibrary are handed library, and joiner is handed joinLibrary, so each must come after what
// it is given. Destruction runs in reverse, which takes the users down before what they use.
struct Service::vaultEnrolment {
  // The joiner takes its clock and code stretch from the same options as the host, so both sides
  // of the ceremony run with equal settings. The options are still read after host is initialised,
  // so they must not be moved into it.
  vaultEnrolment(Service& s, servermode::Controller& remote, vaultprotocol::HostOptions options)
      : library(s, remote), host(library, options), joinLibrary(s, remote, library),
        joiner(joinLibrary, options.Clock, options.CodeStretch) {}
  hostLibrary library;
  vaultprotocol::Host host;
  joinerLibrary joinLibrary;
  vaultprotocol::Joiner joiner;
};

// Shares its once flag with vaultHost, so whichever runs first decides the stretch for the life of
// the Service. A call after that does nothing and reports nothing.
void vaultEnrolmentTestAccess::useCodeStretch(Service& s, const crypto::Argon2Params& params) {
  std::call_once(s.vaultEnrolmentOnce, [&] {
    vaultprotocol::HostOptions options;
    options.Clock = s.clock;
    options.CodeStretch = params;
    s.vaultEnrolmentState = std::make_shared<Service::vaultEnrolment>(s, *s.remote, options);
  });
}

// Builds the state first, because vaultEnrolmentState is null until then. That also settles the
// code stretch at its default, so a test that wants both seams must call useCodeStretch before
// this.
void vaultEnrolmentTestAccess::setProbe(
    Service& s, std::function<base::Result<vaultprotocol::ProbedHost>(const base::Context&, std::string_view)> probe) {
  (void)s.vaultHost();
  s.vaultEnrolmentState->joinLibrary.probe = std::move(probe);
}

// Concurrent first callers wait in call_once until the state is assigned, then all get the same
// Host. If construction throws, the flag stays unset and the next call tries again. The controller
// behind remote must exist before the first call, as it is dereferenced here.
vaultprotocol::Host& Service::vaultHost() {
  std::call_once(vaultEnrolmentOnce, [this] {
    vaultprotocol::HostOptions options;
    options.Clock = clock;
    vaultEnrolmentState = std::make_shared<vaultEnrolment>(*this, *remote, options);
  });
  return vaultEnrolmentState->host;
}

// The call to vaultHost is made for its effect alone: it makes sure that the state exists before
// it is dereferenced.
vaultprotocol::Joiner& Service::vaultJoiner() {
  (void)vaultHost();
  return vaultEnrolmentState->joiner;
}

// Ends both roles, since one library may have an offer and a join under way. The reason reaches
// only the host's side. With no ceremony begun yet, this still builds the state.
void Service::cancelVaultCeremonies(const std::string& reason) {
  vaultHost().EndOffer(reason);
  vaultJoiner().Drop();
}

// Refuses a new device while a key in the ring has the pending role, and needs an open catalogue
// to tell. An empty ring is accepted. The mutex is held throughout, so the catalogue cannot be
// swapped by another holder of mu between the check and the listing.
base::Status Service::vaultRingAcceptsDevice(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue || !catalogueOpen.load()) return ErrProfileLocked;
  auto keys = catalogue->ListVaultKeys(ctx);
  if (!keys.ok()) return keys.error();
  bool pending = false;
  // Goes through the whole list without returning early, so that the key records are cleared below
  // whatever the answer. With three keys of which the second is pending, the flag turns true at
  // the second and stays true.
  for (const auto& k : *keys) pending = pending || k.Role == catalogue::kVaultRolePending;
  catalogue::clearVaultKeyRecords(*keys);
  return pending ? ErrPendingRekey : base::Status();
}

base::Result<vaultprotocol::VaultOfferView> Service::StartVaultOffer(const base::Context& ctx,
                                                                     std::string_view password) {
  return vaultHost().StartVaultOffer(ctx, base::AsBytes(password));
}
base::Result<vaultprotocol::VaultOfferView> Service::VaultOfferStatus() { return vaultHost().VaultOfferStatus(); }
// A false codesMatch is forwarded like a true one, so the Host decides what a mismatch does to the
// offer.
base::Result<vaultprotocol::VaultOfferView> Service::ConfirmVaultOffer(std::string_view offerID, bool codesMatch) {
  return vaultHost().ConfirmVaultOffer(offerID, codesMatch);
}
base::Result<vaultprotocol::VaultOfferView> Service::CancelVaultOffer() { return vaultHost().CancelVaultOffer(); }

// The epoch comes from the caller and is passed on unchanged, here and in the operations below
// that take one. Nothing at this level compares it with securityEpoch, so replacing it with the
// current value would hide a change since the caller took it.
base::Result<servermode::VaultOfferPublic> Service::PublicVaultOffer(const base::Context& ctx, std::uint64_t epoch) {
  return vaultHost().PublicVaultOffer(ctx, epoch);
}
base::Result<servermode::VaultBindResponse> Service::BindVaultOffer(const base::Context& ctx,
                                                                    const servermode::VaultBindRequest& request,
                                                                    std::uint64_t epoch) {
  return vaultHost().BindVaultOffer(ctx, request, epoch);
}
base::Result<servermode::VaultCeremonyStatus> Service::ConfirmVaultJoiner(
    const base::Context& ctx, const servermode::VaultConfirmRequest& request, std::uint64_t epoch) {
  return vaultHost().ConfirmVaultJoiner(ctx, request, epoch);
}
base::Result<servermode::VaultCeremonyStatus> Service::VaultCeremonyStatus(
    const base::Context& ctx, const servermode::VaultProofRequest& request, std::uint64_t epoch) {
  return vaultHost().VaultCeremonyStatus(ctx, request, epoch);
}
base::Result<servermode::VaultMergeSummary> Service::AuthenticateVaultOffer(
    const base::Context& ctx, const servermode::VaultAuthenticateRequest& request, base::ByteView password,
    std::uint64_t epoch) {
  return vaultHost().AuthenticateVaultOffer(ctx, request, password, epoch);
}
base::Result<servermode::VaultMergeResponse> Service::MergeVaultOffer(const base::Context& ctx,
                                                                      const servermode::VaultMergeRequest& request,
                                                                      std::uint64_t epoch) {
  return vaultHost().MergeVaultOffer(ctx, request, epoch);
}
base::Result<servermode::VaultCeremonyStatus> Service::ConfirmVaultCompletion(
    const base::Context& ctx, const servermode::VaultProofRequest& request, std::uint64_t epoch) {
  return vaultHost().ConfirmVaultCompletion(ctx, request, epoch);
}

// ---- The joiner ----

base::Result<vaultprotocol::VaultJoinView> Service::BeginJoinVault(const base::Context& ctx,
                                                                   std::string_view address) {
  return vaultJoiner().BeginJoinVault(ctx, address);
}
base::Result<vaultprotocol::VaultJoinView> Service::ConfirmJoinVault(const base::Context& ctx, bool codesMatch) {
  return vaultJoiner().ConfirmJoinVault(ctx, codesMatch);
}
base::Result<vaultprotocol::VaultJoinView> Service::VaultJoinStatus(const base::Context& ctx) {
  return vaultJoiner().VaultJoinStatus(ctx);
}
base::Result<servermode::VaultMergeSummary> Service::AuthenticateJoinVault(const base::Context& ctx,
                                                                           std::string_view password) {
  return vaultJoiner().AuthenticateJoinVault(ctx, base::AsBytes(password));
}
// A false merge is not treated as a cancel here; it goes to the Joiner as the user's answer.
base::Result<servermode::VaultMergeSummary> Service::CompleteJoinVault(const base::Context& ctx, bool merge) {
  return vaultJoiner().CompleteJoinVault(ctx, merge);
}

// ---- Discovery of the libraries to join ----

base::Result<std::vector<vaultprotocol::VaultDiscoveredLibraryView>> Service::DiscoverVaultLibraries(
    const base::Context& ctx, int seconds) {
  if (!IsUnlocked(securityEpoch.load())) return ErrProfileLocked;
  // The scope matters only while the session is unlocked; any scope but the full one is then
  // refused.
  if (SessionUnlocked() && sessionScope() != kScopeFull) return ErrFullScopeRequired;
  base::Context transition;
  std::uint64_t sequence = 0;
  std::uint64_t epoch = 0;
  networkSources sources;
  {
    // The lock covers only the check and the start of the transition. It is released for the slow
    // network run and taken again to store the outcome.
    base::MutexLock nl(networkModeMu);
    // This library's own server mode may run; a connection or another
    // transition may not.
    if (networkMode->networkTransition || networkMode->remoteClient) {
      return base::NewError("library: finish the current network connection first");
    }
    std::tie(transition, sequence) = beginNetworkTransitionLocked(*networkMode, ctx);
    // Taken under the same lock as the transition and compared after the run, to notice a change
    // of the security state in between.
    epoch = securityEpoch.load();
    // Copied under the lock, so the discovery and the later probes use one set of sources even if
    // networkMode changes meanwhile.
    sources = networkMode->sources;
  }
  networkDiscoveryResult found =
      runNetworkDiscovery(transition, vaultprotocol::discoveryBudget(seconds), true, "", sources);
  {
    base::MutexLock nl(networkModeMu);
    // Comes before the look at found.err, so a failed run ends its transition too. If the sequence
    // is no longer current or the epoch has moved, the function returns before it overwrites the
    // stored discovery and probes.
    const bool current = finishNetworkTransitionLocked(*networkMode, sequence);
    if (!current || securityEpoch.load() != epoch) return ErrProfileLocked;
    networkMode->lastNetworkDiscovery = found.run;
    networkMode->remoteProbes = found.probes;
  }
  // A cancelled discovery still gives what it found.
  if (found.err && !base::Is(found.err, base::ErrCanceled) && !base::Is(found.err, base::ErrDeadlineExceeded)) {
    return found.err;
  }
  auto localID = remote->LocalDeviceID();
  // Without a local ID the discovery goes on, but self is empty and the filter below can no longer
  // leave out this library's own server.
  const std::string self = localID.ok() ? *localID : std::string();

  std::vector<probeJob> jobs;
  for (const discovery::DiscoveredServer& d : found.servers) {
    // Ports 1 to 65535 pass; 0 and 65536 are skipped.
    if ((!self.empty() && d.ServerID == self) || d.Port < 1 || d.Port > 65535) continue;
    for (const std::string& a : d.Addresses) {
      // One job for each address and not for each server: a server with two addresses is probed
      // twice, one with none not at all.
      jobs.push_back({vaultprotocol::probeAddress(a, d.Port), d.ServerID, "", "vault-discovery"});
    }
  }
  // Four probes at a time, all within one 3-second bound.
  auto bounded = base::WithTimeout(ctx, std::chrono::seconds(3));
  std::vector<vaultprotocol::ProbedHost> probes;
  // A probe that fails is left out without an error, so an empty list can be a successful result.
  // The time bound derives from ctx and not from transition, which was finished above.
  for (const probeOutcome& o : probeBatch(bounded.first, jobs, 4, sources)) {
    if (!o.Err) probes.push_back(vaultprotocol::describeEndpoint(o.Endpoint));
  }
  bounded.second();
  auto entries = vaultprotocol::vaultDiscoveryEntries(probes, self, clock->NowUnixMilli());
  // The candidates are counted before the filter and the verified ones after the probes. Five
  // servers found, of which one is this library and two end up as entries, are recorded as 5 and
  // 2.
  RecordRemoteDiagnostic("Vault", "DiscoveryCompleted",
                         {{"candidateCount", static_cast<std::int64_t>(found.servers.size())},
                          {"verifiedCount", static_cast<std::int64_t>(entries.size())}});
  return entries;
}

}  // namespace zelvane::library
