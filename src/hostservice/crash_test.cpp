// Crash tests: the journal with three writers in processes of their own,
// one killed while it writes; and the three replaced files killed at each
// step of their replacement. Each child is a fresh process (this binary in
// a mode), never a fork.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <set>
#include <thread>

#include "base/fs.h"
#include "hostservice/authorisation.h"
#include "hostservice/journal.h"
#include "hostservice/report.h"
#include "hostservice/test_support.h"
#include "hostservice/types.h"

namespace zelvane::hostservice {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr int kEntries = 150;
// Both sides of the journal test use this id: the writers put it in each entry and the parent
// loads by it, so only the directory and the writer's name travel through the environment.
const std::string kID = "25p-0123456789ab";

// Runs this same binary with a filter that selects one test. The strings in env are the child's
// whole environment, since nothing is inherited from the parent. The argument and environment
// arrays only borrow the strings' buffers, so path, filter and env must stay unchanged until
// posix_spawn returns. Gives -1 when the spawn fails.
pid_t spawnChild(const std::string& test, std::vector<std::string> env) {
  const char* self = std::getenv("ZELVANE_TEST_BINARY");
  std::string path = self ? self : "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test;
  std::vector<char*> argv{path.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// A writer: kEntries entries, each larger than a page, numbered.
TEST(HostCrashChild, JournalWriter) {
  const char* dir = std::getenv("ZELVANE_JOURNAL_DIR");
  const char* who = std::getenv("ZELVANE_JOURNAL_WRITER");
  // An ordinary run of the whole binary also reaches this test, without the variables, and must
  // not write anything.
  if (!dir || !who) GTEST_SKIP() << "runs only as the child of a crash test";
  for (int i = 0; i < kEntries; ++i) {
    ServiceDiagnosticEvent e;
    e.CorrelationID = kID;
    e.Source = who;
    e.Stage = "entry_" + std::to_string(i);
    e.Result = "SUCCESS";
    // The length and the letter both follow from i, so a reader can work out the size from "n"
    // alone: entry 0 has 9000 times 'a', entry 27 has 9189 times 'b'.
    e.Details = {{"pad", DetailValue::Text(std::string(9000 + i * 7, static_cast<char>('a' + i % 26)))},
                 {"n", DetailValue::Int(i)}};
    // _exit leaves at once, without going back into gtest. The parent does not look at this
    // status; a failed append shows there as missing entries.
    if (!appendServiceDiagnosticEvent(dir, e).ok()) ::_exit(4);
  }
  ::_exit(0);
}

TEST(HostCrash, AWriterKilledMidEntryCostsOnlyItsLastEntry) {
  TempDir dir;
  ASSERT_TRUE(beginServiceDiagnostic(dir.path, kID).ok());
  std::vector<pid_t> pids;
  for (const char* who : {"w0", "w1", "w2"}) {
    pids.push_back(spawnChild("HostCrashChild.JournalWriter",
                              {"ZELVANE_JOURNAL_DIR=" + dir.path, std::string("ZELVANE_JOURNAL_WRITER=") + who}));
    ASSERT_GT(pids.back(), 0);
  }
  // Kill w1 once some of its entries are down.
  for (int i = 0; i < 2000; ++i) {
    // A load that fails while the writers are busy counts as no entries, and the next round tries
    // again.
    auto so = loadServiceDiagnosticEvents(dir.path, kID);
    int mine = 0;
    if (so.ok()) {
      for (const auto& e : *so) mine += e.Source == "w1";
    }
    if (mine >= 5) break;
    std::this_thread::sleep_for(1ms);
  }
  ::kill(pids[1], SIGKILL);
  // The kill comes before any of these waits: a child that has not been reaped keeps its pid, so
  // the signal cannot hit an unrelated process even if w1 has already ended.
  for (pid_t p : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
  }
  auto events = loadServiceDiagnosticEvents(dir.path, kID);
  ASSERT_TRUE(events.ok()) << events.error().Text();
  std::map<std::string, std::set<int>> seen;
  for (const auto& e : *events) {
    const int n = static_cast<int>(*e.Details.at("n").Number());
    EXPECT_EQ(e.Stage, "entry_" + std::to_string(n));
    // Entry 10, for example, must have 9000 + 70 + 2 = 9072 bytes of JSON text.
    EXPECT_EQ(e.Details.at("pad").JSON.size(), 9000u + n * 7 + 2);  // whole, quotes included
    seen[e.Source].insert(n);
  }
  EXPECT_EQ(seen["w0"].size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(seen["w2"].size(), static_cast<std::size_t>(kEntries));
  // The killed writer's entries are a run from the first; only the one it
  // was writing may be missing.
  const auto& killed = seen["w1"];
  // Needed before the next check, which reads the last element of the set.
  ASSERT_FALSE(killed.empty());
  // The numbers start at 0, so a run without gaps has its highest number plus one as its size:
  // {0,1,2} gives 3 and 3, while {0,2} gives 3 and 2 and fails.
  EXPECT_EQ(*killed.rbegin() + 1, static_cast<int>(killed.size()));
}

// ---- Replacing the three files ----

const char* killAtStep = nullptr;
// SIGKILL cannot be caught, so no destructor or exit handler tidies up after the step; the files
// stay as they were at that moment.
void killAt(const char* step) {
  if (killAtStep && std::string_view(step) == killAtStep) ::kill(::getpid(), SIGKILL);
}

TEST(HostCrashChild, Replace) {
  const char* dir = std::getenv("ZELVANE_REPLACE_DIR");
  const char* what = std::getenv("ZELVANE_REPLACE_WHAT");
  killAtStep = std::getenv("ZELVANE_REPLACE_KILL_AT");
  if (!dir || !what || !killAtStep) GTEST_SKIP() << "runs only as the child of a crash test";
  // The places and the hook live in this process only, so the child must set both itself before it
  // replaces anything.
  SetPlacesForTesting(testing::placesIn(dir));
  base::SetStateFileStepHook(killAt);
  const std::string w = what;
  const std::string data = std::string(dir) + "/data";
  if (w == "config") {
    // Each branch writes a value that differs from the one the parent stored (another mode,
    // another scope, another id), which lets the parent tell the old file from the new one.
    Config c = configForMode(data, std::to_string(::geteuid()), kModeUnlockAfterRestart, "");
    (void)saveConfig(c);
  } else if (w == "key") {
    (void)storePersistentAuthorisation(data, base::Bytes(32, 2), "FAMILY");
  } else {
    ServiceModeDiagnostic r;
    r.CorrelationID = "25p-bbbbbbbbbbbb";
    (void)writeServiceDiagnosticReport(data, r);
  }
  ::_exit(3);  // the step was never reached
}

// Covers six cases, three files by two steps, each in a fresh directory. All three files are first
// stored with old values, then a child replaces one of them and dies at the step.
TEST(HostCrash, AKillAtEachStepOfAReplaceLeavesTheOldOrTheNewFileWhole) {
  for (const char* what : {"config", "key", "report"}) {
    for (const char* step : {"new-written", "renamed"}) {
      SCOPED_TRACE(std::string(what) + " at " + step);
      TempDir dir;
      testing::usePlacesIn(dir);
      const std::string data = dir.sub("data");
      ASSERT_TRUE(saveConfig(configForMode(data, std::to_string(::geteuid()), kModeAlwaysOn, "")).ok());
      ASSERT_TRUE(storePersistentAuthorisation(data, base::Bytes(32, 1), "FULL").ok());
      ServiceModeDiagnostic r;
      r.CorrelationID = "25p-aaaaaaaaaaaa";
      ASSERT_TRUE(writeServiceDiagnosticReport(data, r).ok());
      pid_t pid = spawnChild("HostCrashChild.Replace", {"ZELVANE_REPLACE_DIR=" + dir.path,
                                                        std::string("ZELVANE_REPLACE_WHAT=") + what,
                                                        std::string("ZELVANE_REPLACE_KILL_AT=") + step});
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // A child that gets past the replacement leaves with status 3 and so fails here, which keeps
      // a misspelt or skipped step from passing unnoticed.
      ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not reach the step";
      // Only the rename makes the new content visible. Before it the old file must still load, and
      // the two files not being replaced must keep their old values in either case: "key" at
      // "renamed" expects scope FAMILY but still the always-on mode.
      const bool renamed = std::string_view(step) == "renamed";
      auto c = loadConfig(data);
      ASSERT_TRUE(c.ok());
      EXPECT_EQ(c->Mode, std::string_view(what) == "config" && renamed ? kModeUnlockAfterRestart : kModeAlwaysOn);
      auto k = loadPersistentAuthorisation(data);
      ASSERT_TRUE(k.ok()) << k.error().Text();
      EXPECT_EQ(k->Scope, std::string_view(what) == "key" && renamed ? "FAMILY" : "FULL");
      auto rep = loadServiceDiagnosticReport(data);
      ASSERT_TRUE(rep.ok());
      EXPECT_EQ(rep->CorrelationID,
                std::string_view(what) == "report" && renamed ? "25p-bbbbbbbbbbbb" : "25p-aaaaaaaaaaaa");
      // The next replace clears what the killed one left.
      ASSERT_TRUE(saveConfig(*c).ok());
      EXPECT_FALSE(*base::Exists(data + "/background-service.json.new"));
    }
  }
}

}  // namespace
}  // namespace zelvane::hostservice
