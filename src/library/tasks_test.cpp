/*
 * Runs the service's task operations against a catalogue in a temporary folder, with one fake
 * clock shared by both. The fixture attaches the catalogue and sets the scope directly, so
 * locking, unlocking and changing scope take no password. Tests create tasks either through the
 * service, to check its rules, or straight in the catalogue, to start from a chosen state. They
 * then compare the view the service returns with the row that was stored, because a refused call
 * must leave the row as it was.
 */
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <thread>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "library/task_view.h"
#include "library/test_support.h"

namespace zelvane::library {
namespace {

using catalogue::OperationTaskRecord;

class TasksTest : public testing::Test {
protected:
  void SetUp() override {
    secureblob::Key key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    catalogue::OpenOptions options;
    // The catalogue and the service read the same fake clock, so tests can compare stored times
    // for equality and Advance moves both at once.
    options.clock = &clock;
    auto opened = catalogue::OpenWithOptions(dir.file("catalogue.sqlite3"), key, options);
    // A fatal failure in SetUp keeps the test body from running, so tests use cat and s without
    // checking them.
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    cat = std::move(*opened);
    auto made = New(dir.file("data"), testServiceOptions(&clock));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    s = std::move(*made);
    unlock(kScopeFull);
  }
  // The scope is set before the catalogue is attached, so tasks never become reachable under the
  // old scope. Calling it again while unlocked just changes the scope.
  void unlock(std::string_view scope) {
    ServiceTestAccess::setScope(*s, std::string(scope));
    ServiceTestAccess::setTaskCatalogue(*s, cat.get());
  }
  // Undoes unlock in reverse order. The catalogue itself stays open in cat, so rows() can still
  // count what is stored while the service is locked.
  void lock() {
    ServiceTestAccess::setTaskCatalogue(*s, nullptr);
    ServiceTestAccess::setScope(*s, "");
  }
  // A stored task in a given state, written behind the service.
  std::string taskIn(std::string_view state, std::string_view kind = "protect_folder", std::string path = "/a") {
    // Skips the service's transition rules, so a test can start in "pausing" or "failed" directly.
    // The error code "OLD" is a marker: later checks look at whether an operation cleared it or
    // left it alone.
    OperationTaskRecord r;
    r.ID = catalogue::NewID();
    r.Kind = std::string(kind);
    r.State = std::string(state);
    r.Private.Version = 1;
    r.Private.Path = std::move(path);
    r.Private.ErrorCode = "OLD";
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(cat->PutOperationTask(ctx, r).ok());
    return r.ID;
  }
  // Counts in the catalogue, so neither a lock nor a Family scope hides rows. A failed listing
  // gives -1, which matches no expected count.
  std::int64_t rows() {
    auto ids = cat->ListOperationTasks(ctx);
    return ids.ok() ? static_cast<std::int64_t>(ids->size()) : -1;
  }

  // Members are destroyed in reverse order: the service goes before the catalogue it points to,
  // both go before the clock they read, and the folder goes last. Keep this order when adding
  // members.
  TempFolder dir;
  base::FakeClock clock;
  base::Context ctx;
  std::unique_ptr<catalogue::Catalogue> cat;
  std::unique_ptr<Service> s;
};

TEST_F(TasksTest, ALockedLibraryRefusesEveryTaskOperation) {
  std::string id = taskIn("paused");
  lock();
  // The empty restore folder and the state "bogus" would be invalid in an unlocked library.
  // Getting ErrProfileLocked for them shows that the lock is checked before the arguments.
  std::vector<base::Error> errs = {
      s->CreateFolderSelectionTask(ctx, {"/a"}, {}, "fast").error(),
      s->CreateOperationTask(ctx, "protect_items", "", "fast", {}).error(),
      s->CreateQueuedRestoreTask(ctx, "").error(),
      s->SetOperationTaskState(ctx, id, "bogus", "").error(),
      s->ListOperationTasks(ctx).error(),
      s->GetOperationTask(ctx, id).error(),
      s->NormaliseInterruptedTasks(ctx).error(),
  };
  for (const auto& e : errs) EXPECT_TRUE(base::Is(e, ErrProfileLocked)) << e.Text();
  // This call returns a plain bool and has no error to give, so a locked library answers false
  // although a paused task is stored.
  EXPECT_FALSE(s->HasPausedTask(ctx));
  EXPECT_EQ(rows(), 1);
}

TEST_F(TasksTest, AFolderSelectionKeepsItsPathsAsGiven) {
  // Only the mode is trimmed. Spaces can be part of a folder name, so the paths keep theirs, along
  // with their order and duplicates, and the first one also becomes Path.
  auto v = s->CreateFolderSelectionTask(ctx, {" /b ", "/a", "/a"}, {"/a/skip"}, "  secure\t");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->Kind, "protect_folder");
  EXPECT_EQ(v->State, "running");
  EXPECT_EQ(v->Path, " /b ");
  EXPECT_EQ(v->Paths, (std::vector<std::string>{" /b ", "/a", "/a"}));
  EXPECT_EQ(v->Exclusions, (std::vector<std::string>{"/a/skip"}));
  EXPECT_EQ(v->Mode, "secure");
  EXPECT_EQ(v->CreatedUnixMS, clock.NowUnixMilli());
  EXPECT_EQ(*s->GetOperationTask(ctx, v->ID), *v);

  // ordered_json keeps insertion order, so the comparison fixes the order of the keys as well as
  // their names. The empty error code has no key.
  nlohmann::ordered_json j = *v;
  EXPECT_EQ(j.dump(), R"({"id":")" + v->ID +
                          R"(","kind":"protect_folder","state":"running","path":" /b ","paths":[" /b ","/a","/a"],)"
                          R"("exclusions":["/a/skip"],"mode":"secure","createdUnixMs":)" +
                          std::to_string(v->CreatedUnixMS) + R"(,"updatedUnixMs":)" +
                          std::to_string(v->UpdatedUnixMS) + "}");

  // No paths at all: an empty task, every optional key left out.
  auto empty = s->CreateFolderSelectionTask(ctx, {}, {}, "");
  ASSERT_TRUE(empty.ok());
  nlohmann::ordered_json e = *empty;
  // The nine keys above less path, paths, exclusions and mode leave five.
  EXPECT_EQ(e.size(), 5u) << e.dump();

  // Paths that are not valid UTF-8 are refused before anything is stored.
  auto bad = s->CreateFolderSelectionTask(ctx, {"/a/\xff"}, {}, "fast");
  EXPECT_TRUE(base::Is(bad.error(), catalogue::ErrInvalidRecord)) << bad.error().Text();
  // The byte c3 opens a two-byte sequence that the end of the string cuts short, while ff above
  // can occur nowhere in UTF-8.
  auto badRestore = s->CreateQueuedRestoreTask(ctx, "/r/\xc3");
  EXPECT_TRUE(base::Is(badRestore.error(), catalogue::ErrInvalidRecord));
  EXPECT_EQ(rows(), 2);
}

TEST_F(TasksTest, AnOperationTaskNormalisesItsKindAndItems) {
  // The kind is trimmed, lower-cased and has its dash turned into an underscore. Empty items are
  // dropped and the first of each duplicate stays in place, so b, "", a, b, a, c becomes b, a, c.
  // Unlike a folder selection, this task has its path trimmed.
  auto v = s->CreateOperationTask(ctx, "  PROTECT-ITEMS ", " /lib ", " fast ", {"b", "", "a", "b", "a", "c"});
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->Kind, "protect_items");
  EXPECT_EQ(v->Path, "/lib");
  EXPECT_EQ(v->Mode, "fast");
  EXPECT_EQ(v->AssetIDs, (std::vector<std::string>{"b", "a", "c"}));
  auto bad = s->CreateOperationTask(ctx, "defragment", "/lib", "fast", {});
  EXPECT_TRUE(base::Is(bad.error(), catalogue::ErrInvalidRecord));
  EXPECT_EQ(rows(), 1);
}

TEST_F(TasksTest, TheRestoreQueueReusesOpenTasksForTheSameFolder) {
  auto first = s->CreateQueuedRestoreTask(ctx, "/media/Films");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->State, "queued");
  EXPECT_EQ(first->Kind, "restore_folder");
  // The folder is trimmed before it is compared, so this finds the first task instead of queueing
  // a second restore.
  auto again = s->CreateQueuedRestoreTask(ctx, "  /media/Films\n");
  EXPECT_EQ(again->ID, first->ID);
  // Letter case counts.
  auto other = s->CreateQueuedRestoreTask(ctx, "/media/films");
  EXPECT_NE(other->ID, first->ID);
  // Every open state reuses; a failed task does not, nor a folder selection.
  for (const char* state : {"running", "pausing", "paused", "resuming"}) {
    // Each state gets a folder of its own, so a match can only be the task written here.
    std::string id = taskIn(state, "restore_folder", "/r/" + std::string(state));
    EXPECT_EQ(s->CreateQueuedRestoreTask(ctx, "/r/" + std::string(state))->ID, id) << state;
  }
  std::string failed = taskIn("failed", "restore_folder", "/r/failed");
  auto fresh = s->CreateQueuedRestoreTask(ctx, "/r/failed");
  EXPECT_NE(fresh->ID, failed);
  EXPECT_EQ(fresh->State, "queued");
  // Same folder and an open state, but another kind: the kind is part of the match.
  std::string selection = taskIn("running", "protect_folder", "/r/sel");
  EXPECT_NE(s->CreateQueuedRestoreTask(ctx, "/r/sel")->ID, selection);
  // A completed restore is gone from the queue.
  ASSERT_TRUE(s->SetOperationTaskState(ctx, first->ID, "cancelled", "").ok());
  EXPECT_NE(s->CreateQueuedRestoreTask(ctx, "/media/Films")->ID, first->ID);

  // Trimming leaves nothing, which counts as no folder.
  EXPECT_TRUE(base::Is(s->CreateQueuedRestoreTask(ctx, " \t ").error(), catalogue::ErrInvalidRecord));
}

TEST_F(TasksTest, ANewRestoreSortsBehindEveryOpenTaskEvenWhenTheClockWentBack) {
  OperationTaskRecord future;
  future.ID = catalogue::NewID();
  future.Kind = "protect_items";
  future.State = "running";
  future.Private.Version = 1;
  // An open task dated one minute ahead of the clock, as if the clock had since been set back.
  future.CreatedUnixMS = clock.NowUnixMilli() + 60000;
  ASSERT_TRUE(cat->PutOperationTask(ctx, future).ok());
  auto queued = s->CreateQueuedRestoreTask(ctx, "/r");
  ASSERT_TRUE(queued.ok());
  // The clock alone would put the restore 60000 ms before the running task, so it gets that task's
  // time plus 1 ms.
  EXPECT_EQ(queued->CreatedUnixMS, future.CreatedUnixMS + 1);
  clock.Advance(-std::chrono::hours(1));
  auto next = s->CreateQueuedRestoreTask(ctx, "/s");
  // The latest open task is now the restore at plus 1, so this one lands at plus 2 although the
  // clock is an hour further back.
  EXPECT_EQ(next->CreatedUnixMS, future.CreatedUnixMS + 2);
  auto list = s->ListOperationTasks(ctx);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, future.ID);
  EXPECT_EQ((*list)[1].ID, queued->ID);
  EXPECT_EQ((*list)[2].ID, next->ID);
}

TEST_F(TasksTest, StateChangesFollowTheTable) {
  const std::vector<std::string> states = {"queued", "running", "pausing", "paused",
                                           "resuming", "completed", "cancelled", "failed"};
  // Moves to a different state; staying in the same state is handled apart, below. The three end
  // states lead nowhere.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"queued", {"running", "cancelled"}},
      {"running", {"pausing", "paused", "completed", "cancelled", "failed"}},
      {"pausing", {"paused", "cancelled", "failed"}},
      {"paused", {"resuming", "cancelled"}},
      {"resuming", {"running", "pausing", "paused", "completed", "cancelled", "failed"}},
      {"completed", {}},
      {"cancelled", {}},
      {"failed", {}},
  };
  for (const auto& from : states) {
    for (const auto& to : states) {
      // Each of the 64 pairs gets a fresh task, so no earlier change affects the result.
      std::string id = taskIn(from);
      // Moves the clock past the time of writing, so the update time checked below can only come
      // from the state change.
      clock.Advance(std::chrono::milliseconds(1));
      auto v = s->SetOperationTaskState(ctx, id, " " + to + " ", "");
      // Repeating the current state succeeds even for an end state such as completed, and it too
      // renews the update time and clears the error code.
      bool want = from == to || allowed.at(from).count(to) > 0;
      EXPECT_EQ(v.ok(), want) << from << " -> " << to;
      auto stored = cat->GetOperationTask(ctx, id);
      if (want) {
        EXPECT_EQ(v->State, to);
        EXPECT_EQ(v->UpdatedUnixMS, clock.NowUnixMilli());
        EXPECT_EQ(stored->Private.ErrorCode, "");  // an empty code clears the old one
      } else {
        EXPECT_TRUE(base::Is(v.error(), catalogue::ErrInvalidRecord)) << from << " -> " << to;
        EXPECT_EQ(stored->State, from);
        EXPECT_EQ(stored->Private.ErrorCode, "OLD");
      }
    }
  }
  std::string id = taskIn("running");
  auto failed = s->SetOperationTaskState(ctx, id, "failed", "  DISK_FULL ");
  EXPECT_EQ(failed->ErrorCode, "DISK_FULL");
  EXPECT_TRUE(base::Is(s->SetOperationTaskState(ctx, id, "asleep", "").error(), catalogue::ErrInvalidRecord));
  // A well-formed ID that was never stored is not found, while "nope" below is refused as
  // malformed.
  EXPECT_TRUE(base::Is(s->SetOperationTaskState(ctx, catalogue::NewID(), "failed", "").error(),
                       catalogue::ErrNotFound));
  EXPECT_TRUE(base::Is(s->SetOperationTaskState(ctx, "nope", "failed", "").error(), catalogue::ErrInvalidRecord));
}

TEST_F(TasksTest, InterruptedTasksArePausedAfterAnUnlock) {
  std::map<std::string, std::string> ids;
  for (const char* st : {"queued", "running", "pausing", "paused", "resuming", "failed"}) ids[st] = taskIn(st);
  // After this step, an update time equal to the clock marks a row that the normalisation rewrote.
  clock.Advance(std::chrono::seconds(1));
  // The scope is not consulted: a Family unlock normalises too.
  unlock(kScopeFamily);
  ASSERT_TRUE(s->NormaliseInterruptedTasks(ctx).ok());
  // Only the states of a run under way become paused. A queued task has not started, so it keeps
  // its place.
  const std::map<std::string, std::string> want = {{"queued", "queued"}, {"running", "paused"},
                                                   {"pausing", "paused"}, {"paused", "paused"},
                                                   {"resuming", "paused"}, {"failed", "failed"}};
  for (const auto& [from, id] : ids) {
    auto t = cat->GetOperationTask(ctx, id);
    EXPECT_EQ(t->State, want.at(from)) << from;
    // The error code survives here, whereas SetOperationTaskState with an empty code clears it.
    EXPECT_EQ(t->Private.ErrorCode, "OLD");
    bool changed = from == "running" || from == "pausing" || from == "resuming";
    EXPECT_EQ(t->UpdatedUnixMS == clock.NowUnixMilli(), changed) << from;
  }
}

TEST_F(TasksTest, AFamilySessionSeesNoTasksAndCreatesNone) {
  std::string paused = taskIn("paused");
  // Gives the reuse path below a matching task to find.
  std::string queued = taskIn("queued", "restore_folder", "/r");
  EXPECT_TRUE(s->HasPausedTask(ctx));
  unlock(kScopeFamily);
  // A Family listing succeeds and is empty, and a lookup by ID says not found, so neither reveals
  // that tasks exist.
  EXPECT_TRUE(s->ListOperationTasks(ctx)->empty());
  EXPECT_FALSE(s->HasPausedTask(ctx));
  EXPECT_TRUE(base::Is(s->GetOperationTask(ctx, paused).error(), catalogue::ErrNotFound));
  EXPECT_TRUE(base::Is(s->CreateFolderSelectionTask(ctx, {"/a"}, {}, "fast").error(), ErrFullScopeRequired));
  EXPECT_TRUE(base::Is(s->CreateOperationTask(ctx, "protect_items", "", "fast", {"x"}).error(), ErrFullScopeRequired));
  // Not even the reuse path hands out the queued Full Library task.
  EXPECT_TRUE(base::Is(s->CreateQueuedRestoreTask(ctx, "/r").error(), ErrFullScopeRequired));
  // The argument check comes first.
  EXPECT_TRUE(base::Is(s->CreateQueuedRestoreTask(ctx, "").error(), catalogue::ErrInvalidRecord));
  EXPECT_EQ(rows(), 2);
  // A run records its end state whatever the scope.
  EXPECT_TRUE(s->SetOperationTaskState(ctx, paused, "cancelled", "").ok());

  unlock(kScopeFull);
  // The paused task was cancelled above and is no longer listed, which leaves the queued one.
  EXPECT_EQ(s->ListOperationTasks(ctx)->size(), 1u);
  EXPECT_EQ(s->GetOperationTask(ctx, queued)->State, "queued");
}

TEST_F(TasksTest, TaskOperationsRunWhileTheMainLockIsHeld) {
  // This thread holds the main lock until the end of the test. If a task operation came to need
  // that lock, the other thread would block and join would never return, so the failure would show
  // as a hang.
  base::MutexLock held(ServiceTestAccess::mu(*s));
  std::thread other([&] {
    EXPECT_TRUE(s->CreateQueuedRestoreTask(ctx, "/r").ok());
    EXPECT_TRUE(s->HasPausedTask(ctx) == false);
  });
  other.join();
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace zelvane::library
