// Finding the libraries to join: the phased discovery on injected sources,
// every address of every other server probed, and the refusals around the
// network transition it runs in.
#include <algorithm>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/process.h"
#include "library/network_client.h"
#include "library/test_support.h"
#include "remoteclient/errors.h"
#include "servermode/controller.h"
#include "servermode/lan_interfaces.h"
#include "vaultprotocol/discovery.h"
#include "vaultprotocol/labels.h"

namespace zelvane::library {
namespace {

using namespace std::chrono_literals;

// The initialiser runs while the program's globals are set up, so InitProcess has been called
// before main starts any test.
const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

class VaultLibraryDiscovery : public ServiceFixture {
protected:
  // The base set-up comes first because it readies the service that unlocked() works on. Both
  // tests rely on this for their first discovery, since neither unlocks before it.
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
  }
};

// The default port matches the one in the answer table's keys; passing 0 makes a server that was
// announced without a usable port.
discovery::DiscoveredServer found(std::string id, std::vector<std::string> addresses, int port = 43721) {
  discovery::DiscoveredServer d;
  d.ServerID = std::move(id);
  d.FriendlyName = "announced";
  d.Addresses = std::move(addresses);
  d.Port = port;
  d.APIMajor = 1;
  return d;
}

remoteclient::Endpoint answer(const std::string& id, const std::string& name, const std::string& address, bool vault,
                              bool accepting, std::int64_t expires, std::string protocol) {
  remoteclient::Endpoint e;
  e.ServerID = id;
  e.FriendlyName = name;
  e.APIMajor = 1;
  e.BaseURL = "https://" + address;
  e.DialAddress = address;
  e.ServerName = address.substr(0, address.rfind(':'));
  e.SPKIFingerprint = std::string(95, 'A');
  e.SharedVault = vault;
  e.SharedVaultAccepting = accepting;
  e.SharedVaultExpiresMS = expires;
  e.SharedVaultProtocol = std::move(protocol);
  return e;
}

// Sources that report the given servers by DNS-SD and answer probes from
// the table, recording every address probed.
struct injected {
  std::vector<discovery::DiscoveredServer> servers;
  std::map<std::string, remoteclient::Endpoint> answers;
  // Runs inside Discover before the first server is reported, which lets a test act on the service
  // in mid-discovery. Empty means no action.
  std::function<void()> duringDiscovery;
  // Guards probed alone. The servers and answers are read without it, so they must not change
  // while a discovery runs.
  base::Mutex mu;
  std::vector<std::string> probed GUARDED_BY(mu);

  // The lambdas hold a pointer to this object, so it must outlive each discovery that uses them,
  // and they see later changes to its fields.
  networkSources sources() {
    networkSources s;
    s.InspectLANInterfaces = [] { return servermode::LANInspection{}; };
    s.Discover = [this](const base::Context&, std::chrono::nanoseconds,
                        const std::function<void(const discovery::DiscoveredServer&)>& report) {
      if (duringDiscovery) duringDiscovery();
      for (const auto& d : servers) report(d);
      return base::Ok();
    };
    // Broadcast and neighbour search succeed with nothing, which leaves the servers list as the
    // one source here that names candidates.
    s.DiscoverBroadcast = [](const base::Context&, std::chrono::nanoseconds, const auto&) { return base::Ok(); };
    s.NeighborCandidates = [](const base::Context&, int) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{});
    };
    s.Probe = [this](const base::Context&, const std::string& address) -> base::Result<remoteclient::Endpoint> {
      {
        // Recorded before the lookup, so a probe that gets no answer still counts as made. The
        // lock is dropped before the table is read.
        base::MutexLock lock(mu);
        probed.push_back(address);
      }
      auto it = answers.find(address);
      if (it == answers.end()) return remoteclient::ErrRemoteServerUnavailable;
      return it->second;
    };
    return s;
  }
  // Sorting makes the comparison independent of probe order. Duplicates stay in, so an address
  // probed twice would show up as a mismatch.
  std::vector<std::string> probedSorted() {
    base::MutexLock lock(mu);
    std::vector<std::string> out = probed;
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(VaultLibraryDiscovery, EveryOtherServerIsProbedAndTheVaultsListed) {
  auto self = ServiceTestAccess::remote(*s).LocalDeviceID();
  ASSERT_TRUE(self.ok());
  const std::string den(32, 'a'), attic(32, 'b'), barn(32, 'c'), cellar(32, 'd'), plain(32, 'e'), liar(32, 'f'),
      portless = "0123456789abcdef0123456789abcdef";
  const std::string label(vaultprotocol::kProtocolLabel);
  // 600000 ms puts the expiry ten minutes ahead of the system clock, far enough that offers using
  // it still stand when the test discovers a second time.
  const std::int64_t ahead = base::SystemClock().NowUnixMilli() + 600000;

  injected net;
  net.servers = {found(*self, {"10.77.0.20", "10.77.0.21"}),  // this library, twice
                 found(den, {"10.77.0.2", "10.77.0.3"}),
                 found(attic, {"10.77.0.4"}),
                 found(barn, {"10.77.0.5"}),
                 found(cellar, {"10.77.0.6"}),
                 found(plain, {"10.77.0.7"}),
                 found(liar, {"10.77.0.8"}),
                 found(portless, {"10.77.0.9"}, 0)};
  // The Den answers on one address without its offer, on the other with it.
  net.answers["10.77.0.2:43721"] = answer(den, "Den", "10.77.0.2:43721", true, false, 0, "");
  net.answers["10.77.0.3:43721"] = answer(den, "Den", "10.77.0.3:43721", true, true, ahead, label);
  net.answers["10.77.0.4:43721"] = answer(attic, "attic", "10.77.0.4:43721", true, false, 0, "");
  net.answers["10.77.0.5:43721"] = answer(barn, "Barn", "10.77.0.5:43721", true, true, ahead, "another-protocol");
  // This answer claims to accept, but its expiry of 1000 ms after the epoch is long past, so the
  // list must show it as not accepting while keeping the expiry itself.
  net.answers["10.77.0.6:43721"] = answer(cellar, "cellar", "10.77.0.6:43721", true, true, 1000, label);
  // Not a shared vault: it is probed like the others but must be absent from the list.
  net.answers["10.77.0.7:43721"] = answer(plain, "Plain", "10.77.0.7:43721", false, false, 0, "");
  // Another server answering where the liar was announced.
  net.answers["10.77.0.8:43721"] = answer(attic, "attic", "10.77.0.8:43721", true, true, ahead, label);
  s->SetNetworkSources(net.sources());

  auto listed = s->DiscoverVaultLibraries(base::Context(), 1);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ(net.probedSorted(), (std::vector<std::string>{"10.77.0.2:43721", "10.77.0.3:43721", "10.77.0.4:43721",
                                                          "10.77.0.5:43721", "10.77.0.6:43721", "10.77.0.7:43721",
                                                          "10.77.0.8:43721"}))
      << "neither this library nor a server without a port is probed";

  struct want {
    std::string id, name, address;
    bool compatible, accepting;
    std::int64_t expires;
  };
  // Den is listed once, at the address whose answer carried the offer. Attic's empty protocol
  // label still counts as compatible, while Barn's foreign label makes it incompatible and
  // therefore not accepting, although its offer has not expired.
  const std::vector<want> wanted{{den, "Den", "10.77.0.3:43721", true, true, ahead},
                                 {attic, "attic", "10.77.0.4:43721", true, false, 0},
                                 {barn, "Barn", "10.77.0.5:43721", false, false, ahead},
                                 {cellar, "cellar", "10.77.0.6:43721", true, false, 1000}};
  // Stops the test on a size mismatch, as the loop indexes both lists by position. Order therefore
  // counts too: Den, the one accepting, comes first.
  ASSERT_EQ(listed->size(), wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    SCOPED_TRACE(wanted[i].name);
    const auto& got = (*listed)[i];
    EXPECT_EQ(got.ServerID, wanted[i].id);
    EXPECT_EQ(got.FriendlyName, wanted[i].name);
    EXPECT_EQ(got.Address, wanted[i].address);
    EXPECT_EQ(got.ProtocolCompatible, wanted[i].compatible);
    EXPECT_EQ(got.AcceptingDevice, wanted[i].accepting);
    EXPECT_EQ(got.OfferExpiresUnixMs, wanted[i].expires);
  }
  // A budget beyond 30 s is the default's: the same list.
  auto again = s->DiscoverVaultLibraries(base::Context(), 31);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *listed);
}

TEST_F(VaultLibraryDiscovery, RefusalsAroundTheTransition) {
  injected net;
  net.servers = {found(std::string(32, 'a'), {"10.77.0.2"})};
  net.answers["10.77.0.2:43721"] =
      answer(std::string(32, 'a'), "Den", "10.77.0.2:43721", true, false, 0, "");

  // While one runs, another (or any network change) is refused.
  base::Result<std::vector<vaultprotocol::VaultDiscoveredLibraryView>> during = base::NewError("not run");
  NetworkDiscoveryAnswer browse;
  bool once = false;
  net.duringDiscovery = [&] {
    // exchange returns the old value, so the hook acts on its first run only. Without this, a
    // nested discovery that got as far as Discover would enter the hook again and recurse.
    if (std::exchange(once, true)) return;
    // Discover cannot return until both calls have, so each must be refused at once rather than
    // wait for the running discovery.
    during = s->DiscoverVaultLibraries(base::Context(), 1);
    browse = s->DiscoverRemoteServers(base::Context(), 1);
  };
  s->SetNetworkSources(net.sources());
  auto first = s->DiscoverVaultLibraries(base::Context(), 1);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->size(), 1u);
  ASSERT_FALSE(during.ok());
  // The text matters because during starts out as a "not run" error: failure alone would not show
  // that the hook had run.
  EXPECT_EQ(during.error().Text(), "library: finish the current network connection first");
  EXPECT_EQ(browse.err, ErrStopNetworkModeFirst);

  // A lock while discovery runs drops what it found.
  net.duringDiscovery = [&] { s->Lock(); };
  s->SetNetworkSources(net.sources());
  // The first call starts unlocked and is locked midway, so its result is discarded; the second
  // starts with the session already locked.
  EXPECT_EQ(s->DiscoverVaultLibraries(base::Context(), 1).error(), ErrProfileLocked);
  EXPECT_EQ(s->DiscoverVaultLibraries(base::Context(), 1).error(), ErrProfileLocked);
  // The failed discoveries must leave no transition behind, or later network changes would be
  // refused.
  EXPECT_FALSE(s->RemoteConnectionStatus().Transitioning);

  // A Family session may not look for vaults.
  ASSERT_TRUE(s->Unlock(kTestPassword).ok());
  // Set after the unlock, because a locked session would give ErrProfileLocked rather than the
  // scope refusal.
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  // The previous hook locks the session, so it is cleared to keep a lock from being the cause of
  // the refusal below.
  net.duringDiscovery = nullptr;
  s->SetNetworkSources(net.sources());
  EXPECT_EQ(s->DiscoverVaultLibraries(base::Context(), 1).error(), ErrFullScopeRequired);
}

}  // namespace
}  // namespace zelvane::library
