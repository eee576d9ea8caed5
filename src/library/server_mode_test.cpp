// The server-mode facade: starts and stops as network transitions that a
// lock overtakes, the scope rule, and the status every call answers.
#include "library/server_mode.h"

#include <gtest/gtest.h>

#include "base/process.h"

#include "library/network_mode.h"
#include "library/test_support.h"
#include "servermode/controller.h"
#include "servermode/lan_interfaces.h"
#include "testsupport/lan_namespace.h"

namespace zelvane::library {
namespace {

// As the program does: OpenSSL writes with write(2), so a peer that left
// would raise SIGPIPE.
const bool kProcessSetUp = [] {
  // The flag exists only to give this call a namespace-scope initialiser, which runs before a test
  // body does.
  base::InitProcess();
  return true;
}();

// A service with a fresh profile in its own temporary folder. Creating the profile leaves the
// session unlocked, which the scope test relies on: the facade checks the scope only while
// SessionUnlocked() holds.
struct unlockedService {
  unlockedService() {
    auto made = New(dir.file("data"), testServiceOptions(nullptr));
    EXPECT_TRUE(made.ok());
    s = std::move(*made);
    EXPECT_TRUE(s->CreateProfile(kTestPassword, dir.file("recovery.zlvrecovery")).ok());
  }
  ~unlockedService() { (void)s->Shutdown(base::Context()); }
  servermode::Controller& controller() { return ServiceTestAccess::remote(*s); }
  // Declared before the service, so it is destroyed after it: members go in reverse order, and the
  // data folder outlives its user.
  TempFolder dir;
  std::unique_ptr<Service> s;
};

TEST(ServerModeFacade, NetworkErrorCategories) {
  EXPECT_EQ(networkErrorCategory(base::Error()), "none");
  EXPECT_EQ(networkErrorCategory(base::Errorf("probe: %w", base::ErrCanceled)), "cancelled");
  // The cause sits two wraps deep, so the category must come from the whole chain and not from the
  // outermost error.
  EXPECT_EQ(networkErrorCategory(base::Errorf("probe: %w", base::Errorf("dial: %w", base::ErrDeadlineExceeded))),
            "timeout");
  EXPECT_EQ(networkErrorCategory(base::NewError("connection refused")), "unavailable");
}

TEST(ServerModeFacade, TransitionFinishAfterAnAbortIsRefused) {
  networkModeState state;
  auto [ctx, sequence] = beginNetworkTransitionLocked(state, base::Context());
  EXPECT_TRUE(state.networkTransition);
  // An abort as the lock does it.
  ++state.networkSequence;
  // Cancelling is what ends the context handed out by the begin; the raised sequence alone would
  // leave it running.
  state.networkCancel();
  state.networkCancel = nullptr;
  state.networkTransition = false;
  EXPECT_TRUE(ctx.Done());
  // The abort raised the sequence, so the number from the begin is stale. StartServerMode reads
  // this false as being overtaken and stops the server again.
  EXPECT_FALSE(finishNetworkTransitionLocked(state, sequence));
  EXPECT_FALSE(state.networkTransition);
  auto [again, next] = beginNetworkTransitionLocked(state, base::Context());
  EXPECT_TRUE(finishNetworkTransitionLocked(state, next));
  EXPECT_TRUE(again.Done()) << "the finish cancels the transition's context";
  // A sequence finishes once; the second call with the same number is refused although no abort
  // came between.
  EXPECT_FALSE(finishNetworkTransitionLocked(state, next));
}

TEST(ServerModeFacade, FamilyScopeMayOnlyDecidePairings) {
  unlockedService u;
  ServiceTestAccess::setScope(*u.s, std::string(kScopeFamily));
  std::vector<ServerModeAnswer> answers;
  answers.push_back(u.s->StartServerMode(base::Context(), 0));
  answers.push_back(u.s->StopServerMode(base::Context()));
  answers.push_back(u.s->RenameServerMode("Lounge"));
  answers.push_back(u.s->RevokeRemoteDevice("0123456789abcdef0123456789abcdef"));
  answers.push_back(u.s->RevokeRemoteSession(std::string(64, 'a')));
  answers.push_back(u.s->UpdateCastingSettings(true, true, false, ""));
  answers.push_back(u.s->StopCastSession(std::string(32, 'a')));
  // Each call is turned away before it reaches the controller, so the ids and the port play no
  // part, and the answer still carries a status.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].err, ErrFullScopeRequired);
    EXPECT_EQ(answers[i].status.State, "Off");
  }
  // The pairing decisions pass the scope; the stopped server refuses them.
  EXPECT_EQ(u.s->ApproveRemotePairing(std::string(64, 'a')).err, servermode::ErrRefused);
  EXPECT_EQ(u.s->RejectRemotePairing(std::string(64, 'a')).err, servermode::ErrRefused);
  // Reads work in both scopes.
  EXPECT_FALSE(u.s->ServerModeStatus().ServerID.empty());
  // The background host starts its server in the scope it was handed.
  u.s->SetRuntimeMode("windows-service");
  // Only the scope refusal is ruled out here; the start may still fail for another reason.
  EXPECT_NE(u.s->StartServerMode(base::Context(), 0).err, ErrFullScopeRequired);
  (void)u.s->StopServerMode(base::Context());
}

TEST(ServerModeFacade, StartStopAndTheFamilyOfChanges) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  unlockedService u;
  auto started = u.s->StartServerMode(base::Context(), 0);
  ASSERT_FALSE(started.err) << started.err.Text();
  EXPECT_EQ(started.status.State, "Running");
  EXPECT_EQ(started.status.Addresses, std::vector<std::string>{lan.LANAddress()});
  // Already running: done, no error.
  EXPECT_FALSE(u.s->StartServerMode(base::Context(), 0).err);

  // A rename is refused while the server runs; the same call succeeds after the stop below.
  auto renamed = u.s->RenameServerMode("Lounge");
  EXPECT_EQ(renamed.err, servermode::ErrAlreadyRunning);
  EXPECT_EQ(renamed.status.State, "Running");
  // This id gets past the scope check and is refused by the controller, which leaves the server
  // running.
  auto revoked = u.s->RevokeRemoteSession("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(revoked.err, servermode::ErrInvalidRequest);
  EXPECT_EQ(revoked.status.State, "Running");
  auto casting = u.s->UpdateCastingSettings(true, true, false, "");
  ASSERT_FALSE(casting.err);
  EXPECT_TRUE(casting.status.Casting.ConsentGranted) << "consent holds for the running epoch";

  auto stopped = u.s->StopServerMode(base::Context());
  EXPECT_FALSE(stopped.err);
  EXPECT_EQ(stopped.status.State, "Off");
  EXPECT_FALSE(stopped.status.Casting.ConsentGranted) << "consent reads false while not running";
  auto again = u.s->StopServerMode(base::Context());
  EXPECT_FALSE(again.err);
  EXPECT_EQ(again.status.State, "Off");
  EXPECT_FALSE(u.s->RenameServerMode("Lounge").err);
  EXPECT_EQ(u.s->ServerModeStatus().FriendlyName, "Lounge");
}

TEST(ServerModeFacade, ATransitionRefusesOthersAndALockUndoesTheStart) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  unlockedService u;
  ServerModeAnswer stopDuring, startDuring;
  // StartServerMode releases networkModeMu before it calls the controller, so the nested calls can
  // take the mutex and meet the transition flag instead of waiting for the start.
  u.controller().setFindEligible([&] {
    // Inside the start's transition.
    stopDuring = u.s->StopServerMode(base::Context());
    // A start tests the running transition and the remote client in one condition, hence the
    // message about disconnecting, while a stop has its own.
    startDuring = u.s->StartServerMode(base::Context(), 0);
    u.s->Lock();
    // Real addresses let the start go on, so the lock is what decides the outcome.
    return servermode::EligibleLANAddresses();
  });
  auto started = u.s->StartServerMode(base::Context(), 0);
  EXPECT_EQ(stopDuring.err.Text(), "library: a network transition is already running");
  EXPECT_EQ(startDuring.err.Text(), "library: disconnect from the Network Server before starting Server Mode");
  // Being overtaken outranks the controller's own result: the start answers this error whatever
  // remote->Start returned.
  EXPECT_EQ(started.err, ErrProfileLocked);
  EXPECT_NE(started.status.State, "Running");
  EXPECT_EQ(u.s->ServerModeStatus().State, "Off");
}

}  // namespace
}  // namespace zelvane::library
