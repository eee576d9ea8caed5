/*
 * Drives a Service through full lock, session lock, resume and shutdown, and checks what survives
 * each step: keys, playback tokens, server mode, scope and the security epoch. ServiceTestAccess
 * reaches the internals that the public calls do not show. Tests about blocking park a thread on
 * the main lock with a pair of promises, then require the call under test to finish before that
 * thread is released. The later fixtures replace the clock, to expire sessions without sleeping,
 * or the host name callback, to run a full lock in the middle of a resume.
 */
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/io.h"
#include "library/test_support.h"
#include "playback/manager.h"
#include "playback/server.h"
#include "servermode/controller.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback session over a few bytes, as a player would hold one.
std::string startSession(Service& s) {
  auto bytes = std::make_shared<base::BytesReader>(base::Bytes(64, 1));
  // The third argument is the length of the source and has to agree with the 64 bytes built above.
  auto token = ServiceTestAccess::manager(s).Create("00112233445566778899aabbccddeeff", bytes, 64, "video/mp4", {});
  EXPECT_TRUE(token.ok()) << token.error().Text();
  // A failed Create is reported by the EXPECT and yields an empty token; ASSERT is not usable here
  // because it needs a function returning void.
  return token.ok() ? *token : "";
}

class LockTest : public ServiceFixture {};

TEST_F(LockTest, FullLockWipesEveryKeyAndRaisesTheEpoch) {
  unlocked();
  EXPECT_FALSE(ServiceTestAccess::keys(*s).masterZero);
  EXPECT_EQ(ServiceTestAccess::keys(*s).ringSize, 1u);
  EXPECT_TRUE(ServiceTestAccess::remote(*s).Unlocked());
  std::string token = startSession(*s);
  const std::uint64_t before = s->SecurityEpoch();
  s->Lock();
  // Exactly one step: Lock() raises the epoch in its first block, and the inner lock() sets the
  // flags again without raising it.
  EXPECT_EQ(s->SecurityEpoch(), before + 1);
  EXPECT_TRUE(ServiceTestAccess::keys(*s).allZero());
  EXPECT_FALSE(ServiceTestAccess::remote(*s).Unlocked());
  EXPECT_FALSE(ServiceTestAccess::manager(*s).Check(token).ok());
  EXPECT_EQ(s->State(), (State{true, false, "0.38.1-quarn42a", "QUARN 42A", ""}));
  EXPECT_FALSE(s->SessionUnlocked());
  EXPECT_TRUE(base::Is(s->AutomaticLockSettings(ctx).error(), ErrProfileLocked));
}

TEST_F(LockTest, ShutdownWipesTheKeysAndClosesTheServers) {
  unlocked();
  const std::uint16_t port = ServiceTestAccess::server(*s).Port();
  ASSERT_NE(port, 0);
  const std::uint64_t before = s->SecurityEpoch();
  EXPECT_TRUE(s->Shutdown(ctx).ok());
  // Shutdown raises the epoch itself and then calls the inner lock(), not Lock(), so the count
  // again moves by one.
  EXPECT_EQ(s->SecurityEpoch(), before + 1);
  EXPECT_TRUE(ServiceTestAccess::keys(*s).allZero());
  EXPECT_FALSE(s->SessionUnlocked());
  // Destroys the service within the test body, so that trouble in destruction after an explicit
  // Shutdown shows up here.
  s.reset();
}

// Covers both halves of the guard in ResumeLockedSession: first the catalogue is not open, then it
// is open but the session is not locked. Both give ErrProfileLocked before the password is looked
// at.
TEST_F(LockTest, SessionLockOnALockedLibraryDoesNothing) {
  s->BeginSessionLock(ctx);
  // BeginSessionLock returns at the catalogueOpen check, ahead of raiseSecurityEpoch, so the epoch
  // keeps its starting value.
  EXPECT_EQ(s->SecurityEpoch(), 1u);
  EXPECT_TRUE(base::Is(s->ResumeLockedSession(kTestPassword).error(), ErrProfileLocked));
  unlocked();
  EXPECT_TRUE(base::Is(s->ResumeLockedSession(kTestPassword).error(), ErrProfileLocked));
}

TEST_F(LockTest, SessionLockNeverWaitsAndResumeKeepsTheCatalogue) {
  unlocked();
  std::string token = startSession(*s);
  const std::uint64_t before = s->SecurityEpoch();
  // A long operation holds the main lock for its whole run.
  std::promise<void> release;
  std::promise<void> holding;
  std::thread op([&] {
    base::MutexLock held(ServiceTestAccess::mu(*s));
    holding.set_value();
    release.get_future().wait();
  });
  // Without this wait the session lock could run before the thread owns the main lock; its TryLock
  // would then succeed and the contended path would go untested.
  holding.get_future().wait();
  auto locked = std::async(std::launch::async, [&] {
    s->BeginSessionLock(ctx);
    s->BeginSessionLock(ctx);  // a second caller changes nothing
    return s->State();
  });
  ASSERT_EQ(locked.wait_for(5s), std::future_status::ready) << "the session lock waited for the main lock";
  EXPECT_EQ(locked.get(), (State{true, false, "0.38.1-quarn42a", "QUARN 42A", ""}));
  // Two calls but one step: the second finds sessionLocked already true in the exchange and
  // returns before the raise.
  EXPECT_EQ(s->SecurityEpoch(), before + 1);
  // The token dies although the main lock is taken, because BeginSessionLock calls StopAll on the
  // manager without holding that lock.
  EXPECT_FALSE(ServiceTestAccess::manager(*s).Check(token).ok());
  EXPECT_FALSE(s->SessionUnlocked());

  // The wrong password keeps the session locked and the epoch as it was;
  // the right one resumes while the operation still runs.
  auto resumed = std::async(std::launch::async, [&] {
    EXPECT_TRUE(base::Is(s->ResumeLockedSession("wrong password here").error(), profile::ErrAuthenticationFailed));
    EXPECT_EQ(s->SecurityEpoch(), before + 1);
    return s->ResumeLockedSession(kTestPassword);
  });
  ASSERT_EQ(resumed.wait_for(10s), std::future_status::ready);
  auto st = resumed.get();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(*st, (State{true, true, "0.38.1-quarn42a", "QUARN 42A", "FULL"}));
  // One step for the session lock and one for the commit of the resume; the failed attempt in
  // between added none.
  EXPECT_EQ(s->SecurityEpoch(), before + 2);
  release.set_value();
  op.join();
  EXPECT_TRUE(s->SessionUnlocked());
  EXPECT_FALSE(ServiceTestAccess::manager(*s).Check(token).ok());  // earlier tokens stay stopped
  EXPECT_TRUE(s->AutomaticLockSettings(ctx).ok());
}

// Authentication succeeds against the swapped profile, but the verifier derived from its master
// key differs from the unlockVerifier kept since the unlock. The resume stops there, before server
// mode is unlocked or the epoch raised.
TEST_F(LockTest, AnotherMasterKeyCannotResume) {
  unlocked();
  s->BeginSessionLock(ctx);
  // The profile is swapped for one of another library under the same
  // password: the password opens the file but not this session.
  TempFolder other("-other");
  auto second = New(other.file("data"), testServiceOptions());
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE((*second)->CreateProfile(kTestPassword, other.file("r.zlvrecovery")).ok());
  (void)(*second)->Shutdown(ctx);
  fs::copy_file(other.file("data/profile.zlv"), dir.file("data/profile.zlv"), fs::copy_options::overwrite_existing);
  const std::uint64_t before = s->SecurityEpoch();
  EXPECT_TRUE(base::Is(s->ResumeLockedSession(kTestPassword).error(), profile::ErrAuthenticationFailed));
  EXPECT_EQ(s->SecurityEpoch(), before);
  EXPECT_FALSE(s->SessionUnlocked());
  // A session lock leaves the keys in memory so that a resume can go on with the open catalogue;
  // only the full lock clears them.
  s->Lock();
  EXPECT_TRUE(ServiceTestAccess::keys(*s).allZero());
}

TEST_F(LockTest, ResumeTakesTheScopeOfThePasswordGiven) {
  unlocked();
  std::ifstream p(dir.file("data/profile.zlv"), std::ios::binary);
  std::ifstream r(dir.file("recovery.zlvrecovery"), std::ios::binary);
  base::Bytes record((std::istreambuf_iterator<char>(p)), {});
  base::Bytes recovery((std::istreambuf_iterator<char>(r)), {});
  // The family credential must wrap this library's own master key: one made for a different key
  // would fail the verifier comparison on resume.
  auto master = profile::Recover(record, recovery);
  ASSERT_TRUE(master.ok());
  auto cred = profile::CreateFamilyCredential(
      base::AsBytes(kTestFamilyPassword),
      kTestWrapParams, nullptr, *master);
  ASSERT_TRUE(cred.ok());
  ASSERT_TRUE(writeExclusive(dir.file("data/family.zlv"), *cred, 0600).ok());

  s->BeginSessionLock(ctx);
  auto family = s->ResumeLockedSession(kTestFamilyPassword);
  ASSERT_TRUE(family.ok()) << family.error().Text();
  EXPECT_EQ(family->scope, "FAMILY");
  // The session was opened with the full password, so this shows that the commit replaces the
  // scope instead of restoring the earlier one.
  EXPECT_EQ(s->CurrentScope(), "FAMILY");
}

TEST_F(LockTest, HostNamesTheServerCannotShowGiveThePlainName) {
  struct Case {
    std::string host;
    std::string name;
  };
  // The suffix adds 8 characters, so the last host would give a name of 68; it falls back to the
  // plain name, as does the one with a slash.
  const Case cases[] = {{"testhost", "testhost Zelvane"}, {"bad/host", "Zelvane"}, {std::string(60, 'a'), "Zelvane"}};
  int n = 0;
  for (const Case& c : cases) {
    TempFolder folder("-" + std::to_string(++n));
    ServiceOptions o = testServiceOptions();
    // Capturing by reference is sound because the cases array outlives the service made in this
    // iteration.
    o.hostName = [&c] { return base::Result<std::string>(c.host); };
    auto made = New(folder.file("data"), o);
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE((*made)->CreateProfile(kTestPassword, folder.file("r.zlvrecovery")).ok());
    EXPECT_EQ(ServiceTestAccess::remote(**made).FriendlyName(), c.name) << c.host;
    (void)(*made)->Shutdown(ctx);
  }
}

}  // namespace
}  // namespace zelvane::library

namespace zelvane::library {
namespace {

// Counts how often the sweep closes a session's source. The counter is borrowed, so it must
// outlive the sessions that hold this closer.
struct CountingCloser final : base::Closer {
  std::atomic<int>* closed;
  explicit CountingCloser(std::atomic<int>* c) : closed(c) {}
  base::Status Close() override {
    ++*closed;
    return base::Ok();
  }
};

class SweepTest : public ServiceFixture {
protected:
  // The service reads its time from this clock, so Advance moves sessions past their time-out at
  // once.
  const base::Clock* clockForService() override { return &clock; }
  base::FakeClock clock;
};

TEST_F(SweepTest, ExpiredSessionsAreStoppedAndClosedWhenTheMainLockIsFree) {
  unlocked();
  std::atomic<int> closed{0};
  std::string live = startSession(*s);
  ServiceTestAccess::addSession(*s, live, std::make_shared<CountingCloser>(&closed));
  ServiceTestAccess::addSession(*s, "unknown-token", std::make_shared<CountingCloser>(&closed));
  ServiceTestAccess::sweep(*s);
  EXPECT_EQ(closed.load(), 1);  // only the token the manager never knew
  EXPECT_TRUE(ServiceTestAccess::manager(*s).Check(live).ok());

  clock.Advance(std::chrono::minutes(3));  // past the idle time-out
  {
    // A long run holds the main lock: the sweep leaves everything for later.
    std::promise<void> holding, release;
    std::thread op([&] {
      base::MutexLock held(ServiceTestAccess::mu(*s));
      holding.set_value();
      release.get_future().wait();
    });
    holding.get_future().wait();
    // Must return without the main lock: the holder is released only afterwards, so a sweep that
    // waited would hang the test here.
    ServiceTestAccess::sweep(*s);
    release.set_value();
    op.join();
  }
  EXPECT_EQ(closed.load(), 1);
  // The clock has not moved since the skipped sweep, so the expired session was still on record
  // and is picked up now, taking the count from 1 to 2.
  ServiceTestAccess::sweep(*s);
  EXPECT_EQ(closed.load(), 2);
  EXPECT_EQ(ServiceTestAccess::sessionCount(*s), 0u);
}

}  // namespace
}  // namespace zelvane::library

namespace zelvane::library {
namespace {

class ResumeRaceTest : public ServiceFixture {
protected:
  // The callback has to be in the options before New, so this set-up builds the service itself.
  void SetUp() override {
    ServiceOptions o = testServiceOptions();
    // The host name is read just before server mode is unlocked again: a
    // full lock slipped in there is the race under test.
    o.hostName = [this]() -> base::Result<std::string> {
      // The exchange lets the lock fire for a single read. While the flag is false s is not
      // touched, which matters during New, when s is not yet assigned. Lock() can take sessionMu
      // here because the resume holds it only in its short blocks, not while unlocking server
      // mode.
      if (lockDuringResume.exchange(false)) s->Lock();
      return std::string("testhost");
    };
    auto made = New(dir.file("data"), o);
    ASSERT_TRUE(made.ok());
    s = std::move(*made);
  }
  std::atomic<bool> lockDuringResume{false};
};

// If the resume starts at epoch N, the full lock moves it to N + 1, closes the catalogue and
// clears the verifier. The commit then refuses, and since the session is not unlocked, the resume
// locks server mode again.
TEST_F(ResumeRaceTest, AFullLockDuringAResumeWins) {
  unlocked();
  s->BeginSessionLock(ctx);
  lockDuringResume = true;
  auto resumed = s->ResumeLockedSession(kTestPassword);
  EXPECT_TRUE(base::Is(resumed.error(), ErrProfileLocked));
  EXPECT_FALSE(ServiceTestAccess::remote(*s).Unlocked());
  EXPECT_EQ(s->CurrentScope(), "");
  EXPECT_EQ(s->State(), (State{true, false, "0.38.1-quarn42a", "QUARN 42A", ""}));
  EXPECT_TRUE(ServiceTestAccess::keys(*s).allZero());
}

TEST_F(LockTest, StateWaitingForTheMainLockAnswersLockedOnceTheSessionLocks) {
  unlocked();
  std::promise<void> holding, release;
  std::thread op([&] {
    base::MutexLock held(ServiceTestAccess::mu(*s));
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  auto state = std::async(std::launch::async, [&] { return s->State(); });
  // Gives State time to start waiting on the main lock. If it starts later the expected answer is
  // the same, but the waiting path is not exercised.
  std::this_thread::sleep_for(20ms);
  s->BeginSessionLock(ctx);
  ASSERT_EQ(state.wait_for(5s), std::future_status::ready) << "State waited for the main lock";
  EXPECT_EQ(state.get(), (State{true, false, "0.38.1-quarn42a", "QUARN 42A", ""}));
  release.set_value();
  op.join();
}

}  // namespace
}  // namespace zelvane::library
