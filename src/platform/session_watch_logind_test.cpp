// The logind watcher against a stand-in logind on a private bus: what it
// reports at start and on each change, the sleep announcement, and the
// inhibitor's descriptor, which no child process may keep.
#include "platform/session_watch_logind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/testing/fake_logind.h"

// POSIX leaves it to the program to declare this; it is passed on to posix_spawnp below.
extern char** environ;

namespace zelvane::platform {
namespace {

using namespace std::chrono_literals;

// Collects events as text so a test can compare whole lists. The watcher's thread adds while the
// test's thread reads, hence the mutex.
struct Recorder {
  void add(const SessionEvent& e) {
    base::MutexLock held(mu);
    // An authoritative unlock of session 2 reads "UNLOCKED/logind LockedHint/a/2/", with nothing
    // after the last slash when there is no error.
    seen.push_back(e.State + "/" + e.Source + "/" + (e.Authoritative ? "a" : "-") + "/" +
                   std::to_string(e.SessionID) + "/" + e.ErrorCategory);
  }
  // Waits until n events arrived, then a little longer for any extra one.
  std::vector<std::string> wait(std::size_t n) {
    // Gives up after 500 rounds of 10 ms, about 5 seconds, and returns what there is, so a missing
    // event fails the comparison instead of hanging the test.
    for (int i = 0; i < 500; ++i) {
      {
        base::MutexLock held(mu);
        if (seen.size() >= n) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
    base::MutexLock held(mu);
    return seen;
  }
  base::Mutex mu;
  std::vector<std::string> seen GUARDED_BY(mu);
};

class LogindWatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is not available";
  }
  std::unique_ptr<SessionWatch> start(const std::string& address) {
    LogindWatchOptions o;
    o.busAddress = address;
    o.callTimeout = 2s;
    return StartLogindSessionWatch(o, [this](const SessionEvent& e) { events.add(e); }, [this] { ++sleeps; });
  }
  // The callbacks refer to these members. Each test keeps its watcher in a local variable, which
  // ends, and joins its thread, before the fixture does.
  testing::PrivateBus bus;
  Recorder events;
  std::atomic<int> sleeps{0};
};

TEST_F(LogindWatchTest, ReportsTheHintAtStartAndEachChangeOnce) {
  testing::FakeLogind logind(bus.address);
  ASSERT_TRUE(logind.ok());
  auto watch = start(bus.address);
  // Waiting for the first event makes sure the start state was read before the hint is changed.
  EXPECT_THAT(events.wait(1), ::testing::ElementsAre("UNLOCKED/logind LockedHint/a/2/"));
  logind.setLockedHint(true);
  logind.setLockedHint(true);  // no change: nothing new
  logind.setLockedHint(false);
  logind.emitLock();
  EXPECT_THAT(events.wait(4), ::testing::ElementsAre("UNLOCKED/logind LockedHint/a/2/", "LOCKED/logind LockedHint/a/2/",
                                                     "UNLOCKED/logind LockedHint/a/2/", "LOCKED/logind Lock/a/2/"));
  // The false signal goes first: if it were counted, sleeps would end at 2.
  logind.emitPrepareForSleep(false);
  logind.emitPrepareForSleep(true);
  for (int i = 0; i < 200 && sleeps == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sleeps, 1);
}

TEST_F(LogindWatchTest, WhatItReportsWhenNothingCanBeRead) {
  struct Case {
    const char* name;
    bool startLogind;
    testing::FakeLogindOptions opts;
    std::string first;
  };
  const Case cases[] = {
      {"no logind on the bus", false, {}, "UNKNOWN/logind LockedHint/-/0/WINDOWS_API_FAILURE"},
      {"no LockedHint property", true, {false, false}, "UNKNOWN/logind LockedHint/-/2/UNSUPPORTED_INFORMATION_LEVEL"},
      {"no session of our own: the user's display session", true, {true, true}, "UNLOCKED/logind LockedHint/a/2/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::FakeLogind> logind;
    if (c.startLogind) logind = std::make_unique<testing::FakeLogind>(bus.address, c.opts);
    // Declared before watch so that it outlives the thread that writes to it.
    Recorder seen;
    LogindWatchOptions o;
    o.busAddress = bus.address;
    o.callTimeout = 2s;
    // An empty sleep callback is allowed; the watcher checks it before calling.
    auto watch = StartLogindSessionWatch(o, [&](const SessionEvent& e) { seen.add(e); }, nullptr);
    EXPECT_THAT(seen.wait(1), ::testing::ElementsAre(c.first));
  }
}

TEST_F(LogindWatchTest, NoBusAtAll) {
  auto watch = start("unix:path=/nonexistent/zelvane-bus");
  EXPECT_THAT(events.wait(1), ::testing::ElementsAre("UNKNOWN/logind LockedHint/-/0/WINDOWS_API_FAILURE"));
  // The request is only remembered, as there is no connection to send it on.
  watch->holdSleepInhibitor();
  EXPECT_FALSE(watch->sleepInhibitorHeld());
}

TEST_F(LogindWatchTest, TheInhibitorIsHeldUntilReleasedAndNoChildKeepsIt) {
  testing::FakeLogind logind(bus.address);
  ASSERT_TRUE(logind.ok());
  auto watch = start(bus.address);
  // The watcher stores its connection before it reports anything, so after the first event the
  // hold below reaches logind directly.
  events.wait(1);
  watch->holdSleepInhibitor();
  ASSERT_TRUE(watch->sleepInhibitorHeld());
  watch->holdSleepInhibitor();  // held already: no second one
  EXPECT_EQ(logind.inhibitCalls(), 1);

  // A child started while it is held must not carry it past our release.
  pid_t child = 0;
  // The child lives longer than the 2 seconds allowed for the release below, so a descriptor it
  // had inherited would make that check fail.
  const char* argv[] = {"sleep", "5", nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Shows that the inhibitor is really open, without which the later release would prove nothing.
  EXPECT_FALSE(logind.inhibitorReleased(50ms));
  watch->releaseSleepInhibitor();
  EXPECT_FALSE(watch->sleepInhibitorHeld());
  EXPECT_TRUE(logind.inhibitorReleased(2s));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // Taken again on request; the watcher's end lets it go.
  watch->holdSleepInhibitor();
  EXPECT_EQ(logind.inhibitCalls(), 2);
  // Destroying the watcher without a release must close the descriptor too.
  watch.reset();
  EXPECT_TRUE(logind.inhibitorReleased(2s));
}

}  // namespace
}  // namespace zelvane::platform
