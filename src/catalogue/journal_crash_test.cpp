// A journey cut off after each of its stages: a fresh process of this test
// binary drives it and ends with _exit; the test reopens the catalogue and
// finds exactly the last stage written.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/job_store.h"
#include "catalogue/test_util.h"
#include "jobs/engine.h"
#include "operations/operation.h"

// POSIX leaves it to the program to declare this; spawnJourney copies the list for the child.
extern char** environ;

namespace zelvane::catalogue {
namespace {

// Set only for the child, to kind:stop:path. Its presence is what turns a run of this binary into
// a journey.
constexpr const char* kModeVariable = "ZELVANE_JOURNAL_CRASH";

// The order matters: the child advances along this list, and the parent expects entry k to be
// stored with sequence k + 1.
const std::vector<std::string> kJobStages = {"discovered", "probed", "encrypting_temp", "encrypted_temp_complete",
                                             "verified", "catalogue_prepared", "final_renamed", "source_retired",
                                             "complete"};
// The last entry is reached through CompleteOperationWithAsset and not by a plain transition.
const std::vector<std::string> kOperationStages = {"prepared", "renamed", "concealed", "verified", "complete"};

// Unlike exit, this runs no destructors or exit handlers, so the catalogue is never closed
// properly, much as in a crash.
[[noreturn]] void finish(int code) { ::_exit(code); }

// Gives a failed step its own exit code, so the parent, which expects 0, sees that the journey
// broke before its stop.
void check(bool ok) {
  if (!ok) finish(3);
}

// The child's side: drive the journey in the catalogue at path, ending the
// process right after stage `stop` is stored.
[[noreturn]] void runJourney(const std::string& kind, std::size_t stop, const std::string& path) {
  auto opened = Open(path, TestKey());
  check(opened.ok());
  Catalogue& c = **opened;
  const base::Context ctx;
  if (kind == "jobs") {
    CatalogueJobStore store(c);
    jobs::Engine e = jobs::NewEngine(store);
    jobs::Plan p;
    p.Version = 1;
    p.StorageRootID = NewID();
    p.SourceRelative = "Films\\a.mkv";
    p.OriginalName = "a.mkv";
    auto job = e.Create(ctx, p);
    check(job.ok());
    // Creating the job already stores stage 0, so there is nothing to advance.
    if (stop == 0) finish(0);
    for (std::size_t i = 1; i < kJobStages.size(); ++i) {
      check(e.Advance(ctx, job->ID, kJobStages[i]).ok());
      if (i == stop) finish(0);
    }
  } else {
    // The operation names an asset and the asset names a storage root. The root is therefore
    // stored first, and the asset goes in together with the operation.
    StorageRoot root;
    root.ID = NewID();
    root.Path = "/media/films";
    check(c.AddStorageRoot(ctx, root).ok());
    Asset a;
    a.ID = NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = "pending";
    a.StorageRootID = root.ID;
    a.OpaqueBasename = NewID() + ".bak";
    a.Private.Version = 1;
    a.Private.OriginalName = "a.mp4";
    a.Private.RelativePath = "Films\\a.mp4";
    operations::Plan p;
    p.Version = 1;
    p.AssetID = a.ID;
    p.StorageRootID = root.ID;
    p.OriginalRelative = a.Private.RelativePath;
    p.ProtectedRelative = "Films\\" + a.OpaqueBasename;
    p.OriginalName = "a.mp4";
    auto op = operations::NewRecord("fast", "protect", p);
    check(op.ok());
    check(c.PrepareOperationWithAsset(ctx, a, *op).ok());
    if (stop == 0) finish(0);
    operations::Record cur = *op;
    // Covers indexes 1 to 3, renamed to verified. A stop of 4 matches none of them, so the loop
    // runs out and the completing call below stores the last stage.
    for (std::size_t i = 1; i + 1 < kOperationStages.size(); ++i) {
      auto next = operations::Advance(cur, kOperationStages[i], "");
      // The stage and sequence of cur are what the row must still hold, so cur has to follow each
      // stored step. The && keeps next from being used if the advance was refused.
      check(next.ok() && c.TransitionOperation(ctx, *next, cur.Stage, cur.Sequence).ok());
      cur = *next;
      if (i == stop) finish(0);
    }
    // The new asset state is handed over with the final operation step, while cur still stands at
    // verified.
    a.State = "concealed";
    check(c.CompleteOperationWithAsset(ctx, a, cur).ok());
  }
  finish(0);
}

// Runs this test again in a fresh process in journey mode; its exit code.
int spawnJourney(const std::string& kind, std::size_t stop, const std::string& path) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  // Limits the child to the very test that is running, whose first call then takes it into the
  // journey.
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char self[4096];
  // readlink adds no terminator, so one byte of the buffer is kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::string mode = std::string(kModeVariable) + "=" + kind + ":" + std::to_string(stop) + ":" + path;
  std::vector<char*> env;
  // Only pointers are collected here; the strings stay with environ and mode, which must outlive
  // the spawn call.
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(mode.data());
  env.push_back(nullptr);
  std::vector<char*> argv = {self, filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keeps the child's test output out of the parent's; its error stream is left alone.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, self, &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal may interrupt the wait, which is then simply repeated; any other failure gives up.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal yields -1, so it cannot pass for one that finished with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a journey process, drives the journey and never returns.
void journeyModeIfAsked() {
  const char* mode = std::getenv(kModeVariable);
  if (!mode) return;
  std::string m(mode);
  auto first = m.find(':');
  auto second = m.find(':', first + 1);
  // For jobs:3:/tmp/x the colons are at 4 and 6, giving the kind jobs, the stop 3 and the path
  // /tmp/x. The path comes last, so it may contain colons itself.
  runJourney(m.substr(0, first), std::stoul(m.substr(first + 1, second - first - 1)), m.substr(second + 1));
}

// Each journey leaves a single row in the table; an empty table fails the expectation and gives an
// empty id.
std::string onlyID(Catalogue& c, std::string_view table) {
  auto ids = CatalogueTestAccess::listIDs(c, "SELECT id FROM " + std::string(table));
  EXPECT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 1u);
  return ids->empty() ? "" : ids->front();
}

TEST(JournalCrash, AJobResumesFromTheLastStageStored) {
  // Has to come first: the child leaves the test here, before it could make a directory or spawn
  // children of its own.
  journeyModeIfAsked();
  TempDir dir;
  for (std::size_t k = 0; k < kJobStages.size(); ++k) {
    // A file for each stop, so no journey finds rows left by an earlier one.
    std::string path = dir.file("jobs-" + std::to_string(k) + ".sqlite3");
    ASSERT_EQ(spawnJourney("jobs", k, path), 0) << k;
    auto c = Open(path, TestKey());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto job = (*c)->GetJob(base::Context(), onlyID(**c, "jobs"));
    ASSERT_TRUE(job.ok()) << job.error().Text();
    EXPECT_EQ(job->Stage, kJobStages[k]);
    EXPECT_EQ(job->Sequence, k + 1);
    // Only the last round, k = 8, stores complete; its job has sequence 9 and must be gone from
    // the list.
    EXPECT_EQ((*c)->ListIncompleteJobs(base::Context())->size(), k + 1 < kJobStages.size() ? 1u : 0u);
  }
}

TEST(JournalCrash, AnOperationResumesFromTheLastStageStored) {
  // As in the job test, the child must branch off before anything else happens.
  journeyModeIfAsked();
  TempDir dir;
  for (std::size_t k = 0; k < kOperationStages.size(); ++k) {
    std::string path = dir.file("operations-" + std::to_string(k) + ".sqlite3");
    ASSERT_EQ(spawnJourney("operations", k, path), 0) << k;
    auto c = Open(path, TestKey());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    const base::Context ctx;
    auto op = (*c)->GetOperation(ctx, onlyID(**c, "operations"));
    ASSERT_TRUE(op.ok()) << op.error().Text();
    EXPECT_EQ(op->Stage, kOperationStages[k]);
    // Preparing stores sequence 1 and each later stage adds one, so the completed operation, k =
    // 4, ends at 5.
    EXPECT_EQ(op->Sequence, k + 1);
    // The asset changes with the last step only.
    auto asset = (*c)->GetAsset(ctx, op->Plan.AssetID);
    ASSERT_TRUE(asset.ok());
    EXPECT_EQ(asset->State, k + 1 < kOperationStages.size() ? "pending" : "concealed");
  }
}

}  // namespace
}  // namespace zelvane::catalogue
