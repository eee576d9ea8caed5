// The remembered and known server lists: their limits, validation before
// every save, and what a lock or a crash during the save leaves.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "servermode/controller.h"

namespace zelvane::servermode {
namespace {

using namespace std::chrono_literals;

// Gives each test a fresh folder and deletes it with the state file inside when the test ends.
struct StateDir {
  StateDir() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/zelvane-server-lists-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~StateDir() { std::filesystem::remove_all(dir); }
  std::string path() const { return dir + "/" + kStateFileName; }
  std::string dir;
};

// Pads the decimal digits of n on the left with 'a', which is itself a hex digit: hexID(12) is
// thirty a's and then "12". n must not be negative and must fit in the digits asked for, or the
// subtraction wraps.
std::string hexID(int n, std::size_t digits = 32) {
  std::string s = std::to_string(n);
  return std::string(digits - s.size(), 'a') + s;
}

// Builds 32 hex pairs joined by colons, 95 characters. The first pair depends on whether n is
// even, so servers 1 and 3 share a fingerprint and are told apart by their ids.
std::string fingerprint(int n) {
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (i != 0) s += ':';
    s += i == 0 ? (n % 2 == 0 ? "AB" : "CD") : "0F";
  }
  return s;
}

// The same arguments give an equal record, which lets the tests compare whole records. For n = 3
// the address ends in .5, the device id is hexID(903) and the update time is 1003.
RememberedServer remembered(int n, std::string name = "Den") {
  RememberedServer r;
  r.ServerID = hexID(n);
  r.FriendlyName = std::move(name);
  r.Address = "https://10.77.0." + std::to_string(n % 200 + 2) + ":43721";
  r.SPKIFingerprint = fingerprint(n);
  r.DeviceID = hexID(900 + n);
  r.DeviceName = "Desk";
  r.TrustCredential = SecretBytes::Of(hexID(n, 64));
  r.UpdatedUnixMS = 1000 + n;
  return r;
}

// Both times take lastSuccess, but LastSuccessfulUnixMS is the one that decides which entry a full
// list drops.
KnownServer known(int n, std::int64_t lastSuccess) {
  KnownServer k;
  k.ServerID = hexID(n);
  k.FriendlyName = "Known " + std::to_string(n);
  k.Address = "https://10.77.0.9";
  k.SPKIFingerprint = fingerprint(n);
  k.DiscoveryMethod = "mdns";
  k.LastSeenUnixMS = lastSuccess;
  k.LastSuccessfulUnixMS = lastSuccess;
  return k;
}

// Keeps the list's order, so a comparison checks positions as well as membership.
std::vector<std::string> ids(const std::vector<RememberedServer>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.ServerID);
  return out;
}

std::vector<std::string> ids(const std::vector<KnownServer>& list) {
  std::vector<std::string> out;
  for (const auto& k : list) out.push_back(k.ServerID);
  return out;
}

// Taken before and after a refused call to show that the file was not rewritten with other bytes.
// A file that cannot be opened reads as empty.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ServerListsTest : public ::testing::Test {
protected:
  // A failed assertion here keeps the test body from running on a locked controller.
  void SetUp() override { ASSERT_TRUE(c->Unlock("Desk Zelvane", key).ok()); }
  // What a fresh controller reads back from the file.
  PersistedState reloaded() {
    // A separate store on the same path and key, so the result comes from the disk and not from
    // the memory of c.
    StateStore store(state.path(), key);
    auto loaded = store.Load();
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : PersistedState{};
  }

  // Declared before c, whose initializer uses the path; members are destroyed in reverse, so the
  // controller goes before its folder does.
  StateDir state;
  base::SecretArray<32> key;
  std::unique_ptr<Controller> c = NewController(nullptr, state.path());
};

TEST_F(ServerListsTest, RememberedServersOverwriteByIDUpToSixteen) {
  EXPECT_TRUE(c->RememberedServers()->empty());
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(c->RememberServer(remembered(i)).ok()) << i;

  // The seventeenth new server is refused and changes nothing.
  const std::string before = fileBytes(state.path());
  const base::Status full = c->RememberServer(remembered(16));
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(base::Is(full.error(), ErrRefused));
  EXPECT_EQ(c->RememberedServers()->size(), 16u);
  EXPECT_EQ(fileBytes(state.path()), before);

  // An update of a stored one is taken in place, in a full list too.
  ASSERT_TRUE(c->RememberServer(remembered(3, "Attic")).ok());
  auto list = *c->RememberedServers();
  ASSERT_EQ(list.size(), 16u);
  // Servers 0 to 15 were added in order and an update replaces in place, so server 3 is still at
  // index 3.
  EXPECT_EQ(list[3].FriendlyName, "Attic");
  EXPECT_EQ(list[3], remembered(3, "Attic"));
  EXPECT_EQ(ids(list)[15], hexID(15));

  // Invalid records: the validation error, the earlier list kept in memory
  // and on disk.
  struct Bad {
    const char* what;
    void (*spoil)(RememberedServer&);
  };
  // Each case spoils one field of an otherwise valid record, so that field is what gets the save
  // refused.
  for (const Bad& bad : {
           Bad{"plain http", [](RememberedServer& r) { r.Address = "http://10.77.0.2:43721"; }},
           Bad{"a path", [](RememberedServer& r) { r.Address = "https://10.77.0.2/api"; }},
           Bad{"short credential", [](RememberedServer& r) { r.TrustCredential = SecretBytes::Of(hexID(1, 62)); }},
           Bad{"unclean name", [](RememberedServer& r) { r.FriendlyName = " Den/"; }},
           Bad{"short fingerprint", [](RememberedServer& r) { r.SPKIFingerprint = "AB:CD"; }},
       }) {
    SCOPED_TRACE(bad.what);
    // Server 3 is stored as "Attic" by now, so a refused record that got through would show up as
    // "Cellar".
    RememberedServer r = remembered(3, "Cellar");
    bad.spoil(r);
    const std::string saved = fileBytes(state.path());
    const base::Status st = c->RememberServer(r);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "server mode: invalid remembered server");
    EXPECT_EQ(*c->RememberedServers(), list);
    EXPECT_EQ(fileBytes(state.path()), saved);
  }
  EXPECT_EQ(reloaded().Remembered, list);
}

// Server i is stored with success time 131 - i, so server 0 has 131 and server 31 has 100, while
// server 7 gets 5 and is the first to go.
TEST_F(ServerListsTest, KnownServersDropTheLeastRecentlySuccessfulOfThirtyTwo) {
  // Stored out of time order: server 7 has the oldest success.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(c->RememberKnownServer(known(i, i == 7 ? 5 : 100 + (31 - i))).ok()) << i;

  // The first entry with the id is overwritten, the list stays full.
  KnownServer update = known(20, 5000);
  update.DiscoveryMethod = "manual";
  update.Manual = true;
  ASSERT_TRUE(c->RememberKnownServer(update).ok());
  // An update is written over the entry where it stands, with no sorting, so index 20 still holds
  // server 20.
  EXPECT_EQ((*c->KnownServers())[20], update);

  // The thirty-third: server 7 goes, the rest in order of success, the new
  // one last.
  ASSERT_TRUE(c->RememberKnownServer(known(40, 1)).ok());
  const auto list = *c->KnownServers();
  ASSERT_EQ(list.size(), 32u);
  // The new server's success time of 1 is the lowest of all, yet it stays: room is made before it
  // is appended, so it does not compete for its place.
  EXPECT_EQ(list.back(), known(40, 1));
  std::vector<std::string> expected;
  // Ascending success time means descending id here: 31 (100) down to 0 (131). Server 20 follows
  // with its updated 5000, and the new server 40 ends the list.
  for (int i = 31; i >= 0; --i) {
    if (i != 7 && i != 20) expected.push_back(hexID(i));
  }
  expected.push_back(hexID(20));
  expected.push_back(hexID(40));
  EXPECT_EQ(ids(list), expected);

  // The list is full, so each of these drops an entry from the working copy before validation
  // refuses it. "MDNS" differs from the accepted "mdns" in case alone.
  for (const char* method : {"", "bluetooth", "MDNS"}) {
    KnownServer k = known(41, 1);
    k.DiscoveryMethod = method;
    const base::Status st = c->RememberKnownServer(k);
    ASSERT_FALSE(st.ok()) << method;
    EXPECT_EQ(st.error().Text(), "server mode: invalid known server");
  }
  KnownServer negative = known(41, -1);
  EXPECT_EQ(c->RememberKnownServer(negative).error().Text(), "server mode: invalid known server");
  // None of the refused saves took an entry with it, in memory or on disk.
  EXPECT_EQ(*c->KnownServers(), list);
  EXPECT_EQ(reloaded().Known, list);
}

// Server 1 is in both lists, server 2 only among the remembered and server 3 only among the known,
// which covers each way an id can be held.
TEST_F(ServerListsTest, ForgetRemovesFromBothListsOrRefusesAndSavesNothing) {
  ASSERT_TRUE(c->RememberServer(remembered(1)).ok());
  ASSERT_TRUE(c->RememberServer(remembered(2)).ok());
  ASSERT_TRUE(c->RememberKnownServer(known(1, 10)).ok());
  ASSERT_TRUE(c->RememberKnownServer(known(3, 30)).ok());

  // Held only among the known servers.
  ASSERT_TRUE(c->ForgetServer(hexID(3)).ok());
  EXPECT_EQ(ids(*c->KnownServers()), std::vector<std::string>{hexID(1)});
  EXPECT_EQ(c->RememberedServers()->size(), 2u);

  // Held in both.
  ASSERT_TRUE(c->ForgetServer(hexID(1)).ok());
  EXPECT_TRUE(c->KnownServers()->empty());
  EXPECT_EQ(ids(*c->RememberedServers()), std::vector<std::string>{hexID(2)});

  // Not held, in any form: refused, the file untouched.
  const std::string before = fileBytes(state.path());
  // An id already forgotten, a held id without its first digit, a path-like string and an empty
  // one: ids are compared whole, so none matches.
  for (const std::string& id : {hexID(1), hexID(2).substr(1), std::string("../x"), std::string()}) {
    const base::Status st = c->ForgetServer(id);
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_TRUE(base::Is(st.error(), ErrRefused));
  }
  EXPECT_EQ(fileBytes(state.path()), before);
  EXPECT_EQ(ids(reloaded().Remembered), std::vector<std::string>{hexID(2)});
}

TEST_F(ServerListsTest, LockedListsAreUnavailableAndSurviveTheLock) {
  ASSERT_TRUE(c->RememberServer(remembered(1)).ok());
  ASSERT_TRUE(c->RememberKnownServer(known(2, 20)).ok());
  ASSERT_TRUE(c->Lock(base::Context::Background()).ok());

  // The changing methods return a Status, while the two getters return a Result whose error is
  // read directly.
  auto isUnavailable = [](const base::Status& st) { return !st.ok() && base::Is(st.error(), ErrUnavailable); };
  EXPECT_TRUE(base::Is(c->RememberedServers().error(), ErrUnavailable));
  EXPECT_TRUE(base::Is(c->KnownServers().error(), ErrUnavailable));
  EXPECT_TRUE(isUnavailable(c->RememberServer(remembered(5))));
  EXPECT_TRUE(isUnavailable(c->RememberKnownServer(known(5, 1))));
  EXPECT_TRUE(isUnavailable(c->ForgetServer(hexID(1))));

  // The same key opens the file again, and the lists have to come back from it.
  ASSERT_TRUE(c->Unlock("Desk Zelvane", key).ok());
  EXPECT_EQ(*c->RememberedServers(), std::vector<RememberedServer>{remembered(1)});
  EXPECT_EQ(*c->KnownServers(), std::vector<KnownServer>{known(2, 20)});
}

// The child half of the crash test: unlocks the state in the folder named in
// its environment and remembers server 2, dying by SIGKILL at the named
// step of that save.
TEST(ServerListsCrashChild, RemembersUntilKilled) {
  // Without the variable, as in a normal run of the whole binary, this test skips itself.
  const char* spec = std::getenv("ZELVANE_SERVER_LISTS_CRASH");
  if (spec == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  const std::string s = spec;
  // Static so that the hook below, a lambda without captures, can reach both.
  static std::string step;
  static std::atomic<bool> armed{false};
  const std::size_t bar = s.find('|');
  // The text before the bar is the folder and the text after it the step, as in "/tmp/x|renamed".
  step = s.substr(bar + 1);
  // SIGKILL cannot be caught, so no destructor or cleanup runs between the step and the death of
  // the process.
  base::SetStateFileStepHook([](const char* at) {
    if (armed.load() && step == at) ::raise(SIGKILL);
  });
  base::SecretArray<32> key;
  auto c = NewController(nullptr, s.substr(0, bar) + "/" + kStateFileName);
  // Each early exit has its own code, so the parent's failure message shows how far the child
  // came.
  if (!c->Unlock("Desk Zelvane", key).ok()) ::_exit(3);
  // Armed after the unlock, so a save made while unlocking cannot set off the kill.
  armed = true;
  if (!c->RememberServer(remembered(2)).ok()) ::_exit(4);
  ::_exit(1);  // the step was never reached
}

// Runs the crash child with spec and returns its raw wait status, to be read with WIFSIGNALED and
// WTERMSIG, or -1 when it cannot be started or runs longer than 60 seconds.
int runChild(const std::string& spec) {
  const char* self = std::getenv("ZELVANE_TEST_BINARY");
  // The child is this same test binary, filtered down to the one test.
  std::string bin = self != nullptr ? self : "/proc/self/exe";
  std::string filter = "--gtest_filter=ServerListsCrashChild.RemembersUntilKilled";
  std::string env = "ZELVANE_SERVER_LISTS_CRASH=" + spec;
  std::vector<char*> argv{bin.data(), filter.data(), nullptr};
  // The child's whole environment is this one variable; nothing is inherited from the parent.
  std::vector<char*> envp{env.data(), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // WNOHANG returns at once with 0 while the child runs, which leaves room to check the deadline
  // on each pass.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

TEST(ServerListsCrash, AKillDuringTheSaveLeavesTheOldOrTheNewList) {
  struct Run {
    const char* step;
    std::vector<std::string> after;  // what the next unlock reads
  };
  // At "new-written" the old file is still the one in place, so server 1 alone is read back; at
  // "renamed" the new file has replaced it and both are there.
  for (const Run& run : {Run{"new-written", {hexID(1)}}, Run{"renamed", {hexID(1), hexID(2)}}}) {
    SCOPED_TRACE(run.step);
    StateDir state;
    base::SecretArray<32> key;
    {
      // This controller is locked and destroyed before the child opens the same file.
      auto c = NewController(nullptr, state.path());
      ASSERT_TRUE(c->Unlock("Desk Zelvane", key).ok());
      ASSERT_TRUE(c->RememberServer(remembered(1)).ok());
      ASSERT_TRUE(c->Lock(base::Context::Background()).ok());
    }
    const int status = runChild(state.dir + "|" + run.step);
    // A child that exits by itself, with 1, 3 or 4, fails here, so the check below speaks only for
    // a save that was really cut off.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    auto c = NewController(nullptr, state.path());
    ASSERT_TRUE(c->Unlock("Desk Zelvane", key).ok());
    EXPECT_EQ(ids(*c->RememberedServers()), run.after);
  }
}

}  // namespace
}  // namespace zelvane::servermode
