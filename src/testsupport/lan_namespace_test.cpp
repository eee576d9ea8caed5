// The fixture itself: what the test sees inside, and how each outcome of
// the run inside reaches the run outside.
#include "testsupport/lan_namespace.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "platform/netif.h"
#include "childproc/childproc.h"

extern char** environ;

namespace zelvane::testsupport {
namespace {

// Outside, the macro returns from the test, so the checks below it run only in the inner process.
TEST(LANNamespaceFixture, InsideHasTheLANAndItsTree) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  const char* root = std::getenv(kSysfsRootEnv);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(lan.SysfsRoot(), root);
  EXPECT_EQ(platform::DefaultInterfaceRoots().Sysfs, lan.SysfsRoot());
  auto listed = platform::ListNetworkInterfaces(platform::DefaultInterfaceRoots());
  ASSERT_TRUE(listed.ok());
  // Only what the fixture made: no interface of the host is seen.
  std::map<std::string, platform::NetworkInterface> byName;
  for (const auto& i : *listed) byName[i.Name] = i;
  // Checked before the lookups below, because operator[] would add an empty entry for a name that
  // is missing.
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName["lo"].Kind, platform::InterfaceHardwareKind::Loopback);
  EXPECT_TRUE(byName["lo"].Up);
  EXPECT_EQ(byName[kLANInterfaceName].Kind, platform::InterfaceHardwareKind::Ethernet);
  EXPECT_TRUE(byName[kLANInterfaceName].Up);
  // The kernel sees two equal veth ends; they differ in kind only because the fixture wrote a
  // device entry for the first and none for the peer.
  EXPECT_EQ(byName[kPeerInterfaceName].Kind, platform::InterfaceHardwareKind::Virtual);
  EXPECT_TRUE(byName[kPeerInterfaceName].Up);
}

// Run only as a child of the test below, which picks the outcome.
TEST(LANNamespaceFixtureChild, Outcome) {
  const char* outcome = std::getenv("ZELVANE_NETNS_FIXTURE_OUTCOME");
  // Comes before the macro, so a plain run of all tests skips here without making a namespace.
  if (outcome == nullptr) GTEST_SKIP() << "runs only as the child of the outcome test";
  ZELVANE_IN_LAN_NAMESPACE(lan);
  const std::string want = outcome;
  if (want == "fail") ADD_FAILURE() << "failure marker from inside";
  if (want == "skip") GTEST_SKIP() << "skip marker from inside";
  // Ends the process before gtest writes its JSON result, so the outside run has only the exit
  // status to go by.
  if (want == "die") std::_Exit(3);
}

// Three processes are at work for each case: this one, a child that takes the outside path, and
// that child's re-run in the namespace. For "die" the innermost exits with 3, the child records a
// failure naming that status, and itself exits with 1.
TEST(LANNamespaceFixture, OutcomesInsideReachTheOutside) {
  struct Case {
    std::string outcome;
    int exitCode;
    std::string line;  // a line the outer run must print
  };
  const Case cases[] = {
      {"pass", 0, "[       OK ] LANNamespaceFixtureChild.Outcome"},
      {"fail", 1, "failure marker from inside"},
      {"skip", 0, "skipped inside its namespace; its output above says why"},
      {"die", 1, "the test failed inside its namespace (exit status 3)"},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const Case& c : cases) {
    childproc::Spec spec;
    spec.executable = self;
    spec.args = {"--gtest_filter=LANNamespaceFixtureChild.Outcome"};
    // Without the folder variable the child starts as an outside process; the outcome variable
    // reaches the inner run because the fixture passes the environment on.
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with(std::string(kNamespaceDirEnv) + "=")) spec.env.emplace_back(*e);
    }
    spec.env.push_back("ZELVANE_NETNS_FIXTURE_OUTCOME=" + c.outcome);
    spec.timeout = std::chrono::seconds(60);
    childproc::RunResult r = childproc::Run(base::Context::Background(), spec);
    const std::string out(r.stdoutData.begin(), r.stdoutData.end());
    // A skipped child exits with 0, so a machine without namespaces is noticed in the first case,
    // "pass", before "fail" and "die" could report a wrong exit code.
    if (c.exitCode == 0 && out.find("no network namespace") != std::string::npos) {
      GTEST_SKIP() << "no network namespace can be made here";
    }
    EXPECT_EQ(r.exitCode, c.exitCode) << c.outcome << "\n" << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.outcome << "\n" << out;
  }
}

}  // namespace
}  // namespace zelvane::testsupport
