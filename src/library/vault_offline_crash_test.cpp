// The ceremony by exchanged files killed inside its merging steps (the
// joiner reading the package, the host reading the completion): before the
// merge's write, after the merge and before the transaction's write. After
// the restart nothing is lost or half applied (the ring is the old one or
// the merged one whole, the transaction is where it was), and the same
// file read again finishes the ceremony with every key once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "library/test_crash_child.h"
#include "library/test_support.h"
#include "library/vault_offline_testing.h"
#include "library/vault_transport_test_access.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

using base::IsOk;

TEST(VaultOfflineCrashChild, Run) {
  const char* data = std::getenv("ZELVANE_OFFLINE_CRASH_DATA");
  if (!data) GTEST_SKIP() << "started by the crash test only";
  const std::string step = std::getenv("ZELVANE_OFFLINE_CRASH_STEP");
  const std::string point = std::getenv("ZELVANE_OFFLINE_CRASH_POINT");
  const base::Bytes file = readAll(std::getenv("ZELVANE_OFFLINE_CRASH_FILE"));
  auto made = New(data, testServiceOptions());
  ASSERT_THAT(made, IsOk());
  std::unique_ptr<Service> s = std::move(*made);
  // The child reports the point and waits there for the parent's kill.
  auto stop = [point](std::string_view p) {
    if (p != point) return;
    reportTestPoint();
    for (;;) ::pause();
  };
  vaultOfflineTestAccess::useOptions(*s, kCheapOfflineStretch, stop);
  vaultTransportTestAccess::setStep(*s, stop);
  ASSERT_THAT(s->Unlock(kTestPassword), IsOk());
  base::Context ctx;
  if (step == "package") {
    (void)s->ImportOfflineVaultPackage(ctx, file, true);
  } else {
    (void)s->ImportOfflineVaultCompletion(ctx, file);
  }
  std::fprintf(stderr, "the point was not reached\n");
  ::_exit(3);
}

TEST(VaultOfflineCrash, KilledWhileMergingTheNextStartLosesNothingAndTheSameFileFinishes) {
  struct crashCase {
    std::string step;  // "package" (the joiner's read) or "completion" (the host's)
    std::string point;
    bool merged;  // the merge had committed
  };
  const std::vector<crashCase> cases = {
      {"package", "before_replace", false},
      {"package", "merged", true},
      {"package", "before_write", true},
      {"completion", "before_replace", false},
      {"completion", "merged", true},
  };
  for (const crashCase& c : cases) {
    SCOPED_TRACE(c.step + " killed at " + c.point);
    offlineTestLibrary host("-host-" + c.step + "-" + c.point), joiner("-joiner-" + c.step + "-" + c.point);
    host.stretch = joiner.stretch = kCheapOfflineStretch;
    host.open();
    joiner.open();
    const auto hostBefore = host.ring();
    const auto joinerBefore = joiner.ring();
    offlineExchange x{host, joiner};
    const bool joinerSide = c.step == "package";
    x.upTo(joinerSide ? 7 : 8);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    offlineTestLibrary& killed = joinerSide ? joiner : host;
    const auto ringBefore = killed.ring();
    const std::string stateBefore = killed.transaction(x.offerID);
    EXPECT_EQ(stateBefore, joinerSide ? "joiner-confirmed" : "package-exported");
    const std::string file = killed.dir.file(c.step + ".zlvvault");
    writeAll(file, joinerSide ? x.package : x.completion);
    killed.close();
    const int status = runTestChildKilledAt("VaultOfflineCrashChild.Run",
                                            {"ZELVANE_OFFLINE_CRASH_DATA=" + killed.dir.file("data"),
                                             "ZELVANE_OFFLINE_CRASH_STEP=" + c.step,
                                             "ZELVANE_OFFLINE_CRASH_POINT=" + c.point,
                                             "ZELVANE_OFFLINE_CRASH_FILE=" + file},
                                            1);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    killed.open();
    // The transaction is where it was; the ring the old one or the merged
    // one whole.
    EXPECT_EQ(killed.transaction(x.offerID), stateBefore);
    const auto ringAfter = killed.ring();
    if (c.merged) {
      EXPECT_EQ(ringAfter.size(), 2u);
      for (const auto& [id, v] : ringBefore) EXPECT_EQ(ringAfter.at(id).second, v.second) << id;
    } else {
      EXPECT_EQ(ringAfter, ringBefore);
    }

    // The same file again finishes, the merge finding what it already
    // holds.
    x.done = joinerSide ? 7 : 8;
    x.upTo(9);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    if (joinerSide) {
      EXPECT_EQ(x.joinerSummary, (servermode::VaultMergeSummary{0, 0, 1, 2, 2}));
    }
    EXPECT_EQ(x.hostSummary, (servermode::VaultMergeSummary{0, 0, 0, 2, 2}));
    EXPECT_EQ(host.transaction(x.offerID), "completed/consumed");
    EXPECT_EQ(joiner.transaction(x.offerID), "completed/consumed");
    host.open();
    joiner.open();
    const auto h = host.ring(), j = joiner.ring();
    EXPECT_EQ(h.size(), 2u);
    for (const auto* before : {&hostBefore, &joinerBefore}) {
      for (const auto& [id, v] : *before) {
        ASSERT_TRUE(h.count(id) && j.count(id)) << id;
        EXPECT_EQ(h.at(id).second, v.second);
        EXPECT_EQ(j.at(id).second, v.second);
      }
    }
    EXPECT_EQ(h.at(hostBefore.begin()->first).first, "vault");
    EXPECT_EQ(j.at(hostBefore.begin()->first).first, "vault");
  }
}

}  // namespace
}  // namespace zelvane::library
