// The server's network through the library: the firewall operations over
// a stand-in firewalld, the operational status with the real self-probe
// inside a network namespace of the test's own, browser trust passed
// through, and the scope rule (the changes need the Full scope).
#include "library/server_network.h"

#include <gtest/gtest.h>

#include <set>

#include "base/process.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "library/server_mode.h"
#include "library/test_support.h"
#include "platform/testing/fake_firewalld.h"
#include "platform/testing/fake_logind.h"
#include "servermode/controller.h"
#include "testsupport/lan_namespace.h"

namespace zelvane::library {
namespace {

// The initialiser exists for its side effect: the process is set up during static initialisation,
// ahead of the test bodies that start servers and namespaces.
const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

struct networkService {
  explicit networkService(const std::string& busAddress) {
    auto o = testServiceOptions(nullptr);
    o.firewallBusAddress = busAddress;
    // The browser trust store is placed under the temporary folder, so the tests leave the home of
    // the user who runs them alone.
    o.browserTrustHome = dir.file("home");
    auto made = New(dir.file("data"), o);
    EXPECT_TRUE(made.ok());
    s = std::move(*made);
    EXPECT_TRUE(s->CreateProfile(kTestPassword, dir.file("recovery.zlvrecovery")).ok());
  }
  ~networkService() { (void)s->Shutdown(base::Context()); }
  // Declared before the Service, so it is destroyed after it: the files are still there while the
  // Service shuts down.
  TempFolder dir;
  std::unique_ptr<Service> s;
};

TEST(ServerNetwork, FamilyScopeReadsButDoesNotChange) {
  platform::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  platform::testing::FakeFirewall fake(bus.address, {});
  ASSERT_TRUE(fake.ok());
  networkService u(bus.address);
  // The scope is changed directly on the session that CreateProfile opened, since the refusals
  // below need an unlocked session whose scope is not Full.
  ServiceTestAccess::setScope(*u.s, std::string(kScopeFamily));
  const auto ctx = base::Context::Background();
  EXPECT_EQ(u.s->RepairNetworkFirewall(ctx, 43721).err, ErrFullScopeRequired);
  EXPECT_EQ(u.s->SetTrustedNetworkPrivate(ctx, 43721, 2).err, ErrFullScopeRequired);
  EXPECT_EQ(u.s->SetupBrowserTrust(ctx, 43721).error(), ErrFullScopeRequired);
  EXPECT_TRUE(fake.changes().empty()) << "nothing reached firewalld";
  // The reads answer in both scopes.
  auto checked = u.s->CheckNetworkFirewall(ctx, 43721);
  EXPECT_NE(checked.err, ErrFullScopeRequired);
  EXPECT_GT(checked.status.CheckedUnixMS, 0);
  EXPECT_EQ(checked.status.ServiceState, "Off");
  auto trust = u.s->BrowserTrustStatus(ctx, 43721);
  EXPECT_NE(trust.error(), ErrFullScopeRequired);
  // The server was not started in this test, so the blocker is the disabled server and not the
  // firewall.
  auto op = u.s->CheckServerOperational(ctx, 43721);
  EXPECT_EQ(op.State, "not_working");
  EXPECT_EQ(op.BlockerCategory, "server_disabled");
}

TEST(ServerNetwork, WorkingOnlyOnceTheRulesApplyAndTheProbeAnswers) {
  // The rest of the test runs in a network namespace with one known LAN interface, so the
  // addresses and the probe do not depend on the machine.
  ZELVANE_IN_LAN_NAMESPACE(lan);
  platform::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  platform::testing::FakeFirewallOptions o;
  // firewalld must know the interface by a zone before rules can apply to it; "public" is the zone
  // the switch later moves it out of.
  o.Zones["public"].Interfaces = {testsupport::kLANInterfaceName};
  platform::testing::FakeFirewall fake(bus.address, o);
  ASSERT_TRUE(fake.ok());
  networkService u(bus.address);
  const auto ctx = base::Context::Background();
  // Turned on before the first check, because the events compared at the end are read from this
  // store.
  ASSERT_TRUE(u.s->SetDeveloperDiagnosticsEnabled(true).ok());

  // Port 0 asks for no particular port; the later calls use the one the status reports.
  auto started = u.s->StartServerMode(ctx, 0);
  ASSERT_FALSE(started.err) << started.err.Text();
  const int port = started.status.Port;
  auto before = u.s->CheckServerOperational(ctx, port);
  EXPECT_TRUE(before.ApplicationHealthy) << "the real probe through the gate over " << lan.LANAddress();
  // The probe succeeds while the rules are still missing, which shows that the two are judged
  // separately: a healthy application alone gives "degraded", not "working".
  EXPECT_EQ(before.State, "degraded");
  EXPECT_EQ(before.BlockerCategory, "firewall_rules_incorrect");

  auto repaired = u.s->RepairNetworkFirewall(ctx, port);
  ASSERT_FALSE(repaired.err) << repaired.err.Text();
  EXPECT_FALSE(repaired.status.NeedsRepair);
  auto after = u.s->CheckServerOperational(ctx, port);
  EXPECT_EQ(after.State, "working") << after.Blocker;
  EXPECT_EQ(after.NetworkProfile.Category, "public");
  EXPECT_TRUE(after.FirewallRulesApplicable);
  EXPECT_EQ(after.Lifecycle, "Running");
  EXPECT_EQ(after.ProcessDetail, "running");

  // The check completes the firewall status with the server's listener.
  auto checked = u.s->CheckNetworkFirewall(ctx, port);
  EXPECT_EQ(checked.status.ServiceState, "Running");
  EXPECT_EQ(checked.status.ListenerAddresses,
            std::vector<std::string>{lan.LANAddress() + ":" + std::to_string(port)});

  // Trusting the network moves it to "home" and keeps the server working
  // once the rules follow it.
  auto preview = u.s->PreviewTrustedNetworkSwitch(ctx, checked.status.Profile.InterfaceIndex);
  ASSERT_TRUE(preview.ok()) << preview.error().Text();
  EXPECT_EQ(preview->CurrentZone, "public");
  EXPECT_EQ(preview->TargetZone, "home");
  auto switched = u.s->SetTrustedNetworkPrivate(ctx, port, checked.status.Profile.InterfaceIndex);
  ASSERT_FALSE(switched.err) << switched.err.Text();
  EXPECT_EQ(switched.status.Profile.Category, "private");
  // The first repair put the rules in "public", so the interface's new zone needs its own repair
  // before the server counts as working again.
  ASSERT_FALSE(u.s->RepairNetworkFirewall(ctx, port).err);
  EXPECT_EQ(u.s->CheckServerOperational(ctx, port).State, "working");

  (void)u.s->StopServerMode(ctx);
  auto off = u.s->CheckServerOperational(ctx, port);
  EXPECT_EQ(off.State, "not_working");
  EXPECT_EQ(off.BlockerCategory, "server_disabled");
  EXPECT_FALSE(off.ApplicationHealthy);

  // One operational event per change of state and blocker: the repeated
  // "working" records nothing; the firewall steps are journalled too.
  auto events = u.s->ListDeveloperDiagnosticEvents(ctx, {"Server", "Network", "Firewall", "Discovery"});
  ASSERT_TRUE(events.ok());
  std::vector<std::string> transitions;
  std::set<std::string> names;
  for (const auto& e : *events) {
    names.insert(e.Category + "/" + e.Name);
    if (e.Name == "OperationalStatusChanged") {
      transitions.push_back(*e.Fields.at("state").text() + "|" + *e.Fields.at("blockerCategory").text());
    }
  }
  // Four checks give three entries, since the second "working" equals the first. The empty text
  // after the bar is the blocker of a working server.
  EXPECT_EQ(transitions, (std::vector<std::string>{"degraded|firewall_rules_incorrect", "working|",
                                                   "not_working|server_disabled"}));
  // The names were collected in a set, so this tests that each step was recorded at least once,
  // not how often or in what order.
  for (const char* n : {"Network/InspectionCompleted", "Firewall/RepairCompleted", "Network/ProfileChangeCompleted",
                        "Discovery/PathAssessment"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
}

}  // namespace
}  // namespace zelvane::library
