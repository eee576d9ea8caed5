/*
 * Drives the workspace life cycle against real files: plan, release, review, launch, re-protection
 * and the recovery of runs that were cut short. Most tests import files into the library, release
 * them to a folder, disturb that folder and check the bytes, the stored record and the returned
 * view. A step hook called at named points lets a test cancel, edit or kill at an exact moment.
 * The crash tests lock the service, run WorkspaceChild.Run in a child process with its orders in
 * environment variables, then unlock, inspect what is left and recover.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <map>

#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "library/asset_view.h"
#include "library/errors.h"
#include "library/import_job.h"
#include "library/leases.h"
#include "library/lifecycle.h"
#include "library/root_paths.h"
#include "library/scan_import.h"
#include "library/test_support.h"
#include "library/workspaces.h"
#include "paths/paths.h"
#include "restore/restore.h"
#include "workspace/launch.h"
#include "testsupport/matchers.h"

namespace zelvane::library {

// Reaches the workspace seams of a Service.
struct workspaceTestAccess {
  // The hook receives the name of the point just reached, such as "release_renamed". Passing
  // nullptr removes it, which tests do before the next run so that the disturbance happens once.
  static void setStep(Service& s, std::function<void(std::string_view)> f) { s.workspaceStep = std::move(f); }
  static void setLaunch(Service& s,
                        std::function<base::Status(const std::string&, const std::vector<std::string>&)> f) {
    s.workspaceLaunch = std::move(f);
  }
  static void setReveal(Service& s, std::function<base::Status(const std::string&)> f) {
    s.workspaceReveal = std::move(f);
  }
  static void setRemove(Service& s, std::function<base::Status(const std::string&, const std::string&)> f) {
    s.workspaceRemove = std::move(f);
  }
  // Drops the key but leaves the service unlocked, so the operation under test gets past the lock
  // check and has to refuse for the missing key itself.
  static void clearMediaKey(Service& s) {
    base::MutexLock held(s.mu);
    s.mediaKey.Clear();
  }
};

namespace {

namespace fs = std::filesystem;

// Cuts at commas: "a,b" gives "a" from 0 to 1, then "b" from 2 to the end. An empty string gives
// no items, and a trailing comma adds none, because the loop ends once start reaches the size.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < s.size();) {
    std::size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Gives each test an unlocked service, an import folder and an existing, empty release folder.
class WorkspaceTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    // The review pauses this long between its two walks of the folder; five milliseconds keep the
    // tests quick.
    ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(5));
    media = dir.file("media");
    dest = dir.file("workspace");
    fs::create_directories(media);
    // The release folder has to exist beforehand: a plan refuses a missing one and does not create
    // it.
    fs::create_directories(dest);
  }

  // Imports the files (relative path, bytes) of one folder as Secure Mode
  // items; the ids in the order given.
  std::vector<std::string> importFiles(const std::string& folder,
                                       const std::vector<std::pair<std::string, base::Bytes>>& files) {
    for (const auto& [rel, bytes] : files) writeAll(folder + "/" + rel, bytes);
    ImportOutcome run = s->ImportFolder(ctx, folder);
    EXPECT_THAT(run.err, base::IsOk());
    std::vector<std::string> ids;
    // The outer loop follows the caller's order, so ids[i] belongs to files[i] whatever order the
    // import reports.
    for (const auto& [rel, bytes] : files) {
      for (const AssetView& v : run.result.Imported) {
        // Matches by file name alone, "Films/Clip.mkv" by "Clip.mkv". Files of one call therefore
        // need different names, or an item would match twice and the size check below would fail.
        if (fs::path(rel).filename().string() == v.Name) ids.push_back(v.ID);
      }
    }
    EXPECT_EQ(ids.size(), files.size());
    return ids;
  }

  // The protected objects end up in ".zelvane" under media, which is where later tests count them;
  // dest receives the readable copies.
  std::string media, dest;
};

// ---- Pure helpers ----

TEST(WorkspaceHelpers, SafeRelativeFallsBackToTheBaseNameOnlyWhenThePathCannotStand) {
  struct row {
    std::string rel, name, want;
  };
  // Forward slashes become backslashes and a leading one is dropped. An empty path, ".", a path
  // that climbs with ".." and a drive path fall back to the last part of the name, so "x\a.mkv"
  // yields "a.mkv". A folder merely starting with two dots, "..foo", is an ordinary name and
  // stays.
  for (const row& r : std::vector<row>{
           {"Films\\a.mkv", "a.mkv", "Films\\a.mkv"},
           {"Films/sub/a.mkv", "a.mkv", "Films\\sub\\a.mkv"},
           {"", "a.mkv", "a.mkv"},
           {".", "a.mkv", "a.mkv"},
           {"..", "x\\a.mkv", "a.mkv"},
           {"..\\up\\a.mkv", "a.mkv", "a.mkv"},
           {"C:\\x\\a.mkv", "a.mkv", "a.mkv"},
           {"\\top\\a.mkv", "a.mkv", "top\\a.mkv"},
           {"..foo\\a.mkv", "a.mkv", "..foo\\a.mkv"},
       }) {
    EXPECT_EQ(safeWorkspaceRelative(r.rel, r.name), r.want) << r.rel;
  }
}

// Checks the arithmetic behind the progress display, including a total of zero and a missing
// callback.
TEST(WorkspaceHelpers, OverallProgressAndBands) {
  std::vector<WorkspaceProgress> got;
  WorkspaceProgressFunc f = [&](const WorkspaceProgress& p) { got.push_back(p); };
  workspaceReporter rep{&f, "w", "release", "b.mkv", 2, 3};
  // File 2 of 3 at 50 percent: one file is done, so the overall value is (100 + 50) / 3 = 50.
  rep.report("releasing", "d", 5, 10, 50, false);
  // Once the file is done the count rises to 2 and the overall value is 200 / 3, cut down to 66
  // and not rounded up.
  rep.report("complete", "d", 10, 10, 100, true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].OverallProgress, 50);
  EXPECT_EQ(got[0].FilesCompleted, 1);
  EXPECT_EQ(got[1].FilesCompleted, 2);
  EXPECT_EQ(got[1].OverallProgress, 66);
  // With no files in total the overall value stays 0 instead of dividing by zero.
  workspaceReporter none{&f, "w", "release", "", 1, 0};
  none.report("x", "d", 0, 0, 100, true);
  EXPECT_EQ(got.back().OverallProgress, 0);
  // A reporter without a callback drops the report, so the list still holds the three earlier
  // ones.
  workspaceReporter absent{nullptr, "w", "release", "", 1, 1};
  absent.report("x", "d", 0, 0, 100, true);
  EXPECT_EQ(got.size(), 3u);

  // A band maps the bytes done onto part of the scale: start 5 and width 90 give 5 + 90 * 1 / 2 =
  // 50 at the half. With a total of 0 the last argument is the answer, here 95.
  EXPECT_EQ(workspaceBand(5, 0, 0, 90, 95), 95);
  EXPECT_EQ(workspaceBand(5, 1, 2, 90, 95), 50);
  EXPECT_EQ(workspaceBand(5, 2, 2, 90, 95), 95);
  // 20 * 1 / 3 is cut to 6, so the band that starts at 35 shows 41.
  EXPECT_EQ(workspaceBand(35, 1, 3, 20, 55), 41);
}

// ---- Plan ----

TEST_F(WorkspaceTest, PlanNamesCollisionsSpaceAndRefusals) {
  // The second folder holds "films/clip.mkv", which differs from the first folder's
  // "Films/Clip.mkv" only in case, so both aim at one name in the workspace.
  const std::string second = dir.file("media2");
  auto ids = importFiles(media, {{"Films/Clip.mkv", randomBytes(3000, 1)}, {"Foo.mkv", randomBytes(2000, 2)}});
  auto other = importFiles(second, {{"films/clip.mkv", randomBytes(1000, 3)}});
  // "Foo.mkv" on disk against a planned "foo.mkv" is taken, as the writer
  // would refuse it; an identical existing copy is a collision too.
  auto foo = cat().GetAsset(ctx, ids[1]);
  // Only the catalogue's path is changed; the plan takes target names from there.
  foo->Private.RelativePath = "foo.mkv";
  ASSERT_THAT(cat().PutAsset(ctx, *foo), base::IsOk());
  writeAll(dest + "/Foo.mkv", randomBytes(2000, 2));

  // The repeated ids[0] is dropped, which leaves three items, not four, and does not count as a
  // collision with itself.
  WorkspacePlanOutcome p = s->PlanWorkspace(ctx, {ids[0], ids[1], ids[0], other[0]}, dest);
  ASSERT_THAT(p.err, base::IsOk());
  EXPECT_EQ(p.plan.Destination, dest);
  ASSERT_EQ(p.plan.Items.size(), 3u);
  EXPECT_EQ(p.plan.Items[0].RelativePath, "Films\\Clip.mkv");
  // The first item to claim a name keeps it; its case twin, planned later, is the one marked.
  EXPECT_FALSE(p.plan.Items[0].Collision);
  EXPECT_TRUE(p.plan.Items[1].Collision);
  EXPECT_TRUE(p.plan.Items[2].Collision);
  EXPECT_EQ(p.plan.Collisions,
            (std::vector<std::string>{"foo.mkv (already exists)", "films\\clip.mkv (duplicate selected name)"}));
  // 3000 + 2000 + 1000: items that collide are still counted in the space needed.
  EXPECT_EQ(p.plan.RequiredBytes, 6000u);
  EXPECT_FALSE(p.plan.CanProceed);
  EXPECT_EQ(p.plan.Warning, kWorkspacePlanWarning);
  // The release checks for collisions itself, so a caller that skips the plan cannot overwrite the
  // file.
  EXPECT_EQ(s->ReleaseWorkspace(ctx, {ids[1]}, dest, nullptr).err, ErrWorkspaceOutputCollision);

  // Space: exactly enough proceeds, one byte short does not; the required
  // sum saturates instead of wrapping.
  ServiceTestAccess::setWorkspaceFreeSpace(*s, [](const std::string&) { return base::Result<std::uint64_t>(3000); });
  // The item is exactly 3000 bytes, so 3000 free is enough and 2999 is not.
  EXPECT_TRUE(s->PlanWorkspace(ctx, {ids[0]}, dest).plan.CanProceed);
  ServiceTestAccess::setWorkspaceFreeSpace(*s, [](const std::string&) { return base::Result<std::uint64_t>(2999); });
  EXPECT_FALSE(s->PlanWorkspace(ctx, {ids[0]}, dest).plan.CanProceed);
  EXPECT_EQ(s->ReleaseWorkspace(ctx, {ids[0]}, dest, nullptr).err, ErrWorkspaceFreeSpace);
  auto big = cat().GetAsset(ctx, other[0]);
  // Adding 3000 to this size would wrap round to 2989 and look as if it fitted; the plan has to
  // report the largest value instead.
  big->Private.PlaintextSize = std::numeric_limits<std::uint64_t>::max() - 10;
  big->Private.RelativePath = "big.mkv";
  ASSERT_THAT(cat().PutAsset(ctx, *big), base::IsOk());
  EXPECT_EQ(s->PlanWorkspace(ctx, {ids[0], other[0]}, dest).plan.RequiredBytes,
            std::numeric_limits<std::uint64_t>::max());
  // A probe that fails is an error of its own and must not pass for zero or unlimited space.
  ServiceTestAccess::setWorkspaceFreeSpace(*s,
                                           [](const std::string&) -> base::Result<std::uint64_t> { return base::NewError("statvfs refused"); });
  EXPECT_EQ(s->PlanWorkspace(ctx, {ids[0]}, dest).err, ErrWorkspaceStorageUnavailable);

  // Refusals.
  EXPECT_EQ(s->PlanWorkspace(ctx, {}, dest).err, ErrSelectProtectedAsset);
  const std::string missing = dir.file("missing");
  EXPECT_EQ(s->PlanWorkspace(ctx, {ids[0]}, missing).err, ErrWorkspaceStorageUnavailable);
  // Planning against a missing folder must leave no folder behind.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(s->PlanWorkspace(ctx, {ids[0]}, "workspace").err, ErrPathNotAbsolute);
  auto pending = cat().GetAsset(ctx, ids[0]);
  // Any state other than the protected one will do here; the bytes and the object are not touched.
  pending->State = "restored";
  ASSERT_THAT(cat().PutAsset(ctx, *pending), base::IsOk());
  WorkspacePlanOutcome unprotected = s->PlanWorkspace(ctx, {ids[0]}, dest);
  // The refusal can be matched as ErrSelectProtectedAsset, while its text adds the reason. No
  // partial plan comes back with it.
  EXPECT_TRUE(base::Is(unprotected.err, ErrSelectProtectedAsset));
  EXPECT_EQ(unprotected.err.Text(), "library: select at least one protected asset: asset is not protected");
  EXPECT_TRUE(unprotected.plan.Items.empty());
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  EXPECT_EQ(s->PlanWorkspace(ctx, {ids[1]}, dest).err, ErrFullScopeRequired);
  EXPECT_EQ(s->ListWorkspaces(ctx).error(), ErrFullScopeRequired);
  // Once locked, the caller is told that the profile is locked and no longer that the scope is too
  // narrow.
  s->Lock();
  EXPECT_EQ(s->PlanWorkspace(ctx, {ids[1]}, dest).err, ErrProfileLocked);
}

// ---- Release ----

TEST_F(WorkspaceTest, ReleaseWritesVerifiedCopiesAndEndsUnprotected) {
  // Five bytes past 3 MiB, so a copy made in even blocks must also get its short last piece right.
  const base::Bytes a = randomBytes(3 * 1024 * 1024 + 5, 11), b = randomBytes(1000, 12);
  auto ids = importFiles(media, {{"Films/a.mkv", a}, {"b.mp4", b}});
  std::vector<WorkspaceProgress> events;
  // Progress is collected through the callback, which runs during the call, so the list is
  // complete when the call returns.
  WorkspaceOutcome out = s->ReleaseWorkspace(ctx, ids, dest, [&](const WorkspaceProgress& p) { events.push_back(p); });
  ASSERT_THAT(out.err, base::IsOk());
  EXPECT_EQ(out.view.State, "unprotected");
  EXPECT_EQ(out.view.FilesTotal, 2);
  EXPECT_EQ(out.view.FilesReleased, 2);
  EXPECT_FALSE(out.view.NeedsRecovery);
  EXPECT_EQ(readAll(dest + "/Films/a.mkv"), a);
  EXPECT_EQ(readAll(dest + "/b.mp4"), b);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Phase, "complete");
  EXPECT_EQ(events.back().FilesCompleted, 2);
  ASSERT_TRUE(events.back().DetailMessage.has_value());
  EXPECT_EQ(events.back().DetailMessage->Key,
            "recovery.instruction.verified_external-player_workspace_is_ready_and_remains_unprotected");
  for (const WorkspaceProgress& p : events) EXPECT_LE(p.OverallProgress, 100);

  auto listed = s->ListWorkspaces(ctx);
  ASSERT_THAT(listed, base::IsOk());
  ASSERT_EQ(listed->size(), 1u);
  // The returned view has to equal the one built from the stored record, or the caller would see a
  // state that was not saved.
  EXPECT_EQ((*listed)[0], out.view);
  auto record = cat().GetWorkspace(ctx, out.view.ID);
  ASSERT_THAT(record, base::IsOk());
  // One write per checkpoint: 1 + 2 + 1. Adding or dropping a checkpoint changes this number.
  EXPECT_EQ(record->Sequence, 4u);  // created, two entries, unprotected
  EXPECT_EQ(record->Manifest.RootPath, dest);
  // Stored paths use backslashes on this platform too; code that opens them converts them first.
  EXPECT_EQ(record->Manifest.Entries[0].PreviousProtected.rfind(".zelvane\\", 0), 0u);

  // A second release over the same copies collides.
  EXPECT_EQ(s->ReleaseWorkspace(ctx, ids, dest, nullptr).err, ErrWorkspaceOutputCollision);
}

// The release's resume: temporaries removed, an identical copy written
// before its checkpoint adopted, a different one or a case twin refused.
TEST_F(WorkspaceTest, ResumedReleaseAdoptsIdenticalCopiesAndRefusesOthers) {
  // The copies differ in length and content, so one standing under the other's name would show.
  const base::Bytes a = randomBytes(5000, 21), b = randomBytes(6000, 22);
  auto ids = importFiles(media, {{"a.mkv", a}, {"sub/b.mkv", b}});
  // Cancels the run once the first copy stands under its name: its
  // checkpoint is refused, as if the process had stopped there.
  auto cutAfterFirstCopy = [&](const std::string& into) {
    // The cancelled context belongs to this run alone; the recovery later uses the fixture's own,
    // which is still live.
    auto [c, cancel] = base::WithCancel(ctx);
    workspaceTestAccess::setStep(*s, [cancel = cancel](std::string_view point) {
      if (point == "release_renamed") cancel();
    });
    WorkspaceOutcome cut = s->ReleaseWorkspace(c, ids, into, nullptr);
    // Removed before the checks so that the recovery passes the same point undisturbed.
    workspaceTestAccess::setStep(*s, nullptr);
    EXPECT_TRUE(base::Is(cut.err, base::ErrCanceled)) << (cut.err ? cut.err.Text() : "no error");
    EXPECT_EQ(cut.view.State, "releasing");
    EXPECT_TRUE(cut.view.NeedsRecovery);
    return cut.view.ID;
  };
  const std::string id = cutAfterFirstCopy(dest);
  ASSERT_FALSE(id.empty());
  // The rename has happened but the record does not know it yet, which is the gap the recovery has
  // to close.
  EXPECT_EQ(readAll(dest + "/a.mkv"), a);
  // The name is in mixed case and lies in a folder no entry uses, so the clean-up has to ignore
  // case and walk the whole tree.
  writeAll(dest + "/deep/.ZELVANE-RESTORE-0123.Restore.TMP", randomBytes(10, 1));
  std::vector<WorkspaceProgress> events;
  WorkspaceOutcome again = s->RecoverWorkspace(ctx, id, [&](const WorkspaceProgress& p) { events.push_back(p); });
  ASSERT_THAT(again.err, base::IsOk());
  EXPECT_EQ(again.view.State, "unprotected");
  EXPECT_EQ(again.view.FilesReleased, 2);
  EXPECT_FALSE(fs::exists(dest + "/deep/.ZELVANE-RESTORE-0123.Restore.TMP"));
  EXPECT_EQ(readAll(dest + "/a.mkv"), a);
  EXPECT_EQ(readAll(dest + "/sub/b.mkv"), b);
  // Adopting a copy and writing it again leave the same bytes, so only the progress text tells the
  // two apart.
  bool adopted = false;
  for (const auto& p : events) adopted |= p.Detail == "Recovered an already verified plaintext release";
  EXPECT_TRUE(adopted);
  EXPECT_TRUE(base::Is(s->RecoverWorkspace(ctx, catalogue::NewID(), nullptr).err, workspace::ErrNotFound));

  // A copy edited by another program before the resume, and a case twin
  // of the next entry's folder planted meanwhile.
  for (const std::string twist : {"edited", "twin"}) {
    // Each twist gets its own folder and its own interrupted release, so one refusal cannot
    // influence the other.
    SCOPED_TRACE(twist);
    const std::string into = dir.file("ws-" + twist);
    fs::create_directories(into);
    const std::string cut = cutAfterFirstCopy(into);
    if (twist == std::string("edited")) {
      // The length stays 5000, so the recovery has to compare content to notice.
      writeAll(into + "/a.mkv", randomBytes(5000, 99));
    } else {
      // The bytes are the right ones, but they lie under "SUB" where the entry says "sub"; equal
      // content does not excuse a name that differs in case.
      writeAll(into + "/SUB/b.mkv", b);
    }
    WorkspaceOutcome resumed = s->RecoverWorkspace(ctx, cut, nullptr);
    EXPECT_EQ(resumed.err, ErrWorkspaceOutputCollision);
    // The workspace stays in its state, so the recovery can be tried again once the obstacle is
    // cleared.
    EXPECT_EQ(resumed.view.State, "releasing");
  }
}

// ---- Review, leave, launch and reveal ----

TEST_F(WorkspaceTest, ReviewClassifiesEveryFileAndAdoptsOnlyNewStableMedia) {
  // One file for each outcome: a is edited, b goes missing and c stays as it was released.
  const base::Bytes a = randomBytes(4000, 41), b = randomBytes(5000, 42), c = randomBytes(6000, 43);
  auto ids = importFiles(media, {{"a.mkv", a}, {"b.mkv", b}, {"c.mkv", c}});
  WorkspaceOutcome released = s->ReleaseWorkspace(ctx, ids, dest, nullptr);
  ASSERT_THAT(released.err, base::IsOk());
  const std::string id = released.view.ID;

  writeAll(dest + "/a.mkv", randomBytes(4000, 99));  // edited, same size
  fs::remove(dest + "/b.mkv");                        // missing
  writeAll(dest + "/Films/new.mkv", randomBytes(700, 7));
  // The extension is not a supported one, so the scan does not offer the file for adoption.
  writeAll(dest + "/notes.unknownext", randomBytes(70, 8));
  // A link beside the entries is neither adopted nor a reason to stop; only one at an entry's own
  // path is, as shown further down.
  fs::create_symlink(dest + "/c.mkv", dest + "/link.mkv");
  std::vector<WorkspaceProgress> events;
  WorkspaceOutcome reviewed = s->ReviewWorkspace(ctx, id, [&](const WorkspaceProgress& p) { events.push_back(p); });
  ASSERT_THAT(reviewed.err, base::IsOk());
  std::map<std::string, std::string> got;
  // The map loses the order of the entries, so the order is checked separately by position.
  for (const WorkspaceEntryView& e : reviewed.view.Entries) got[e.RelativePath] = e.Classification;
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"a.mkv", "edited"}, {"b.mkv", "missing"}, {"c.mkv", "unchanged"}, {"Films\\new.mkv", "new"}}));
  // Entries sorted by lower-cased path; the new one released, with no asset.
  EXPECT_EQ(reviewed.view.Entries[0].RelativePath, "a.mkv");
  // Last because "films\new.mkv" sorts after "c.mkv"; compared as written, the capital F would
  // come first.
  EXPECT_EQ(reviewed.view.Entries[3].RelativePath, "Films\\new.mkv");
  EXPECT_TRUE(reviewed.view.Entries[3].AssetID.empty());
  EXPECT_TRUE(reviewed.view.Entries[3].Released);
  EXPECT_EQ(reviewed.view.Entries[3].Size, 700u);
  EXPECT_EQ(reviewed.view.State, "unprotected");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().Operation, "review");

  // Leaving twice stores once; a review keeps the state.
  WorkspaceOutcome left = s->LeaveWorkspaceUnprotected(ctx, id);
  ASSERT_THAT(left.err, base::IsOk());
  EXPECT_EQ(left.view.State, "left_unprotected");
  // The sequence rises with each stored update, so an equal value after the second call proves
  // that nothing was written.
  const std::uint64_t seq = cat().GetWorkspace(ctx, id)->Sequence;
  EXPECT_EQ(s->LeaveWorkspaceUnprotected(ctx, id).view, left.view);
  EXPECT_EQ(cat().GetWorkspace(ctx, id)->Sequence, seq);
  EXPECT_EQ(s->ReviewWorkspace(ctx, id, nullptr).view.State, "left_unprotected");

  // Launch: the released files that are there, in manifest order, links
  // left out; a player refusal wrapped.
  std::vector<std::string> launched;
  std::string player;
  // Stands in for starting a player and records what it would have been given.
  workspaceTestAccess::setLaunch(*s, [&](const std::string& exe, const std::vector<std::string>& files) {
    player = exe;
    launched = files;
    return base::Status(base::Ok());
  });
  ASSERT_THAT(s->LaunchWorkspace(ctx, id, "/usr/bin/player"), base::IsOk());
  EXPECT_EQ(player, "/usr/bin/player");
  // b.mkv is absent because its file is, and link.mkv because it was not adopted. The stored
  // "Films\new.mkv" arrives as a native path.
  EXPECT_EQ(launched, (std::vector<std::string>{dest + "/a.mkv", dest + "/c.mkv", dest + "/Films/new.mkv"}));
  workspaceTestAccess::setLaunch(*s, [](const std::string&, const std::vector<std::string>&) {
    return base::Status(workspace::ErrInvalidPlayer);
  });
  // The text names the remedy first and then the player's own reason.
  EXPECT_EQ(s->LaunchWorkspace(ctx, id, "player.bat").error().Text(),
            "library: choose a separately installed external player: workspace: choose a valid external player executable");

  // Reveal through the opener the program passes; a folder that went away
  // opens nothing.
  std::vector<std::string> opened;
  // Uses the real Reveal and replaces only the last step, so the check of the folder runs without
  // a window being opened.
  workspaceTestAccess::setReveal(*s, [&](const std::string& folder) {
    return workspace::Reveal(folder, [&](const std::string& uri) {
      opened.push_back(uri);
      return base::Status(base::Ok());
    });
  });
  ASSERT_THAT(s->RevealWorkspace(ctx, id), base::IsOk());
  EXPECT_EQ(opened, (std::vector<std::string>{workspace::FileURI(dest)}));

  // A link planted at an entry's path stops the review until removed.
  fs::remove(dest + "/c.mkv");
  // The target is a readable file in the same folder, and the review still refuses: it is the link
  // that counts, not where it leads.
  fs::create_symlink(dest + "/a.mkv", dest + "/c.mkv");
  EXPECT_EQ(s->ReviewWorkspace(ctx, id, nullptr).err, ErrWorkspaceStorageUnavailable);
  fs::remove(dest + "/c.mkv");

  // With b.mkv missing since the start and c.mkv just removed, no entry has a file left to play.
  for (const char* name : {"a.mkv", "Films/new.mkv", "link.mkv"}) fs::remove(dest + "/" + name);
  EXPECT_EQ(s->LaunchWorkspace(ctx, id, "/usr/bin/player").error(), ErrWorkspaceStorageUnavailable);
  fs::remove_all(dest);
  EXPECT_EQ(s->RevealWorkspace(ctx, id).error(), workspace::ErrWorkspaceUnavailable);
  // Still the one opening from before: the refused call did not reach the opener.
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(WorkspaceTest, OperationsRefuseOtherStatesAndScopes) {
  auto ids = importFiles(media, {{"a.mkv", randomBytes(3000, 51)}});
  // Cancelling at the first rename is the way to get a workspace that stays in "releasing".
  auto [c, cancel] = base::WithCancel(ctx);
  workspaceTestAccess::setStep(*s, [cancel = cancel](std::string_view p) {
    if (p == "release_renamed") cancel();
  });
  WorkspaceOutcome releasing = s->ReleaseWorkspace(c, ids, dest, nullptr);
  workspaceTestAccess::setStep(*s, nullptr);
  ASSERT_EQ(releasing.view.State, "releasing");
  const std::string id = releasing.view.ID;
  WorkspaceOutcome review = s->ReviewWorkspace(ctx, id, nullptr);
  EXPECT_EQ(review.err, ErrWorkspaceState);
  // A refusal because of the state still returns the view, so the caller can see which state was
  // in the way.
  EXPECT_EQ(review.view.ID, id);
  EXPECT_EQ(s->LeaveWorkspaceUnprotected(ctx, id).err, ErrWorkspaceState);
  EXPECT_EQ(s->LaunchWorkspace(ctx, id, "/bin/true").error(), ErrWorkspaceState);
  EXPECT_EQ(s->ReprotectWorkspace(ctx, id, nullptr).err, ErrWorkspaceState);
  EXPECT_TRUE(base::Is(s->ReviewWorkspace(ctx, catalogue::NewID(), nullptr).err, workspace::ErrNotFound));
  // The record is still "releasing", which would refuse most of these calls by itself. Getting the
  // scope error shows that the scope is checked first.
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  for (const base::Error& e : {s->ReviewWorkspace(ctx, id, nullptr).err, s->RecoverWorkspace(ctx, id, nullptr).err,
                               s->ReprotectWorkspace(ctx, id, nullptr).err,
                               s->LeaveWorkspaceUnprotected(ctx, id).err,
                               s->LaunchWorkspace(ctx, id, "/bin/true").error(), s->RevealWorkspace(ctx, id).error(),
                               s->ReleaseWorkspace(ctx, ids, dest, nullptr).err}) {
    EXPECT_EQ(e, ErrFullScopeRequired);
  }
}

// ---- Re-protection ----

TEST_F(WorkspaceTest, ReprotectionEndToEndOverRealMedia) {
  // Real media is made here because the new file has to pass the import that re-protection runs on
  // it; without ffmpeg the test is skipped, not failed.
  const std::string ffmpeg = findProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed; the end-to-end run needs it to make media";
  fs::create_directories(media + "/Films");
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
                               "-c:v", "mpeg4", media + "/Films/clip.mp4"}),
            0);
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", media + "/tone.wav"}), 0);
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v", "1", media + "/still.png"}), 0);
  std::map<std::string, base::Bytes> original;
  // Read before the import, so later comparisons rest on the bytes as ffmpeg wrote them.
  for (const char* rel : {"Films/clip.mp4", "tone.wav", "still.png"}) original[rel] = readAll(media + "/" + rel);
  ImportOutcome run = s->ImportFolder(ctx, media);
  ASSERT_THAT(run.err, base::IsOk());
  ASSERT_EQ(run.result.Imported.size(), 3u);
  // Keyed by name, since the order in which the import reports its items is not relied on.
  std::map<std::string, std::string> idOf;
  std::vector<std::string> ids;
  for (const AssetView& v : run.result.Imported) {
    idOf[v.Name] = v.ID;
    ids.push_back(v.ID);
  }

  WorkspaceOutcome released = s->ReleaseWorkspace(ctx, ids, dest, nullptr);
  ASSERT_THAT(released.err, base::IsOk());
  for (const auto& [rel, bytes] : original) EXPECT_EQ(readAll(dest + "/" + rel), bytes) << rel;
  const std::string id = released.view.ID;

  // While the workspace is outstanding its items can be neither unlisted
  // nor deleted, and their root cannot be merged into an enclosing one.
  EXPECT_TRUE(base::Is(s->HideAsset(ctx, idOf["tone.wav"]).error(), ErrLifecycleWorkspaceReview));
  EXPECT_TRUE(base::Is(s->HardDeleteAssets(ctx, {idOf["tone.wav"]}).err, ErrLifecycleWorkspaceReview));
  // The folder asked for encloses media, so accepting it would mean merging the media root into
  // it.
  EXPECT_TRUE(base::Is(ServiceTestAccess::ensureStorageRoot(*s, dir.path().string(), true).error(),
                       ErrPromotionBlocked));

  // A copy of the item as it is now, to tell later whether its object was replaced.
  const catalogue::Asset clipBefore = *cat().GetAsset(ctx, idOf["clip.mp4"]);
  const std::string oldClipObject = media + "/.zelvane/" + clipBefore.OpaqueBasename;
  ASSERT_TRUE(fs::exists(oldClipObject));
  base::Bytes edited = original["Films/clip.mp4"];
  // Four bytes at the end change both size and hash without disturbing the media data in front.
  edited.insert(edited.end(), {'e', 'd', 'i', 't'});
  writeAll(dest + "/Films/clip.mp4", edited);
  fs::remove(dest + "/tone.wav");
  // The bytes equal those of still.png, yet it must become an item of its own: tracking goes by
  // path, not by content.
  fs::copy_file(dest + "/still.png", dest + "/fresh.png");
  const base::Bytes fresh = readAll(dest + "/fresh.png");
  writeAll(dest + "/notes.unknownext", randomBytes(50, 1));
  fs::create_symlink(dest + "/still.png", dest + "/linked.png");

  std::vector<WorkspaceProgress> events;
  WorkspaceOutcome done = s->ReprotectWorkspace(ctx, id, [&](const WorkspaceProgress& p) { events.push_back(p); });
  ASSERT_THAT(done.err, base::IsOk());
  EXPECT_EQ(done.view.State, "complete");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Detail, "All tracked plaintext has been re-protected and removed");
  // A completed workspace leaves the list, but its record can still be read by id, as the next
  // lines do.
  EXPECT_TRUE(s->ListWorkspaces(ctx)->empty());
  auto record = cat().GetWorkspace(ctx, id);
  ASSERT_THAT(record, base::IsOk());
  EXPECT_TRUE(record->Manifest.RemovePlaintext);
  std::map<std::string, std::string> classes;
  for (const auto& e : record->Manifest.Entries) {
    classes[e.RelativePath] = e.Classification;
    // This holds for the missing file as well: with no copy left there is nothing more to do for
    // it.
    EXPECT_TRUE(e.Complete) << e.RelativePath;
  }
  EXPECT_EQ(classes, (std::map<std::string, std::string>{{"Films\\clip.mp4", "edited"},
                                                          {"fresh.png", "new"},
                                                          {"still.png", "unchanged"},
                                                          {"tone.wav", "missing"}}));

  // The edited item holds its new bytes in a new object of the same root;
  // its old object is gone. The missing one keeps its object; the new file
  // is a new item of the default root under its path in the workspace.
  const catalogue::Asset clip = *cat().GetAsset(ctx, idOf["clip.mp4"]);
  // A new object means a new name, so the old one stays intact until the catalogue points to its
  // replacement.
  EXPECT_NE(clip.OpaqueBasename, clipBefore.OpaqueBasename);
  EXPECT_EQ(clip.Private.ProtectedPath, ".zelvane\\" + clip.OpaqueBasename);
  EXPECT_EQ(clip.Private.PlaintextSize, edited.size());
  EXPECT_EQ(readAssetPlaintext(*s, clip.ID), edited);
  EXPECT_FALSE(fs::exists(oldClipObject));
  // Losing the readable copy must not cost the protected item; the bytes from before the release
  // are still there.
  EXPECT_EQ(readAssetPlaintext(*s, idOf["tone.wav"]), original["tone.wav"]);
  EXPECT_EQ(readAssetPlaintext(*s, idOf["still.png"]), original["still.png"]);
  std::string freshID;
  for (const auto& e : record->Manifest.Entries) {
    // The entry had no asset when it was adopted; re-protection filled in the id, so the record is
    // where to find it.
    if (e.RelativePath == "fresh.png") freshID = e.AssetID;
  }
  ASSERT_FALSE(freshID.empty());
  const catalogue::Asset added = *cat().GetAsset(ctx, freshID);
  EXPECT_EQ(added.State, catalogue::kAssetEncrypted);
  EXPECT_EQ(added.StorageRootID, clipBefore.StorageRootID);
  EXPECT_EQ(added.Private.RelativePath, "fresh.png");
  EXPECT_EQ(readAssetPlaintext(*s, freshID), fresh);
  std::size_t objects = 0;
  for (const auto& e : fs::directory_iterator(media + "/.zelvane")) objects += e.path().extension() == ".bak";
  // One object each for the clip, the tone, the still and the fresh file. A fifth would be the
  // clip's old object left behind.
  EXPECT_EQ(objects, 4u);

  // The copies are gone; what the workspace never tracked stays.
  for (const char* rel : {"Films/clip.mp4", "still.png", "fresh.png"}) EXPECT_FALSE(fs::exists(dest + "/" + rel)) << rel;
  EXPECT_TRUE(fs::exists(dest + "/notes.unknownext"));
  EXPECT_TRUE(fs::is_symlink(dest + "/linked.png"));
  // Asks only that the workspace no longer blocks the call; another outcome would be a different
  // matter.
  EXPECT_FALSE(base::Is(s->HideAsset(ctx, idOf["tone.wav"]).error(), ErrLifecycleWorkspaceReview));
}

// Each fault stops the run with its own error, and the next call carries on from what was already
// recorded.
TEST_F(WorkspaceTest, ReprotectionStopsAtTheCheckpointOnBadInputAndGoesOnOnceMended) {
  const base::Bytes a = randomBytes(3 * 1024 * 1024 + 1, 61), b = randomBytes(5000, 62);
  auto ids = importFiles(media, {{"a.mkv", a}, {"b.mkv", b}});
  const std::string id = s->ReleaseWorkspace(ctx, ids, dest, nullptr).view.ID;
  base::Bytes editedA = a;
  // Flipping one byte keeps the length, so only the hash shows the edit.
  editedA[0] ^= 0xFF;
  writeAll(dest + "/a.mkv", editedA);

  // No room at the destination: stopped before any object is written.
  ServiceTestAccess::setWorkspaceFreeSpace(*s, [](const std::string&) { return base::Result<std::uint64_t>(10); });
  WorkspaceOutcome first = s->ReprotectWorkspace(ctx, id, nullptr);
  EXPECT_EQ(first.err, ErrWorkspaceFreeSpace);
  // The state has already moved on although nothing is encrypted yet, so the later calls are
  // continuations and not fresh starts.
  EXPECT_EQ(first.view.State, "reprotecting");
  // Ample room, so the failures that follow have other causes.
  ServiceTestAccess::setWorkspaceFreeSpace(*s, [](const std::string&) { return base::Result<std::uint64_t>(1ull << 40); });

  // The copy edited again while it is encrypted: the recheck catches it,
  // and the next attempt encrypts afresh.
  base::Bytes again = editedA;
  again[1] ^= 0xFF;
  // Writes the second edit after the copy was classified but before its encryption is checked, so
  // what was hashed and what is on disk disagree.
  workspaceTestAccess::setStep(*s, [&](std::string_view p) {
    if (p == "a_encrypting") writeAll(dest + "/a.mkv", again);
  });
  EXPECT_EQ(s->ReprotectWorkspace(ctx, id, nullptr).err, ErrWorkspaceFileChanged);
  // Left in place, the hook would write the file again during each later attempt.
  workspaceTestAccess::setStep(*s, nullptr);

  // An unchanged copy edited after re-protection started stops every
  // attempt until it holds its released bytes again.
  writeAll(dest + "/b.mkv", randomBytes(5000, 63));
  // Tried twice on purpose: a retry must not quietly reclassify the copy as edited and accept it.
  EXPECT_EQ(s->ReprotectWorkspace(ctx, id, nullptr).err, ErrWorkspaceFileChanged);
  EXPECT_EQ(s->ReprotectWorkspace(ctx, id, nullptr).err, ErrWorkspaceFileChanged);
  // The first entry was encrypted from the latest bytes, "again", although the second one stopped
  // the run.
  EXPECT_EQ(readAssetPlaintext(*s, ids[0]), again);  // the edited entry went through
  writeAll(dest + "/b.mkv", b);

  WorkspaceOutcome done = s->ReprotectWorkspace(ctx, id, nullptr);
  ASSERT_THAT(done.err, base::IsOk());
  EXPECT_EQ(done.view.State, "complete");
  EXPECT_FALSE(fs::exists(dest + "/a.mkv"));
  EXPECT_FALSE(fs::exists(dest + "/b.mkv"));
  std::size_t temporaries = 0, objects = 0;
  for (const auto& e : fs::directory_iterator(media + "/.zelvane")) {
    const std::string n = e.path().filename().string();
    // A finished object ends in ".bak" and an unfinished one in ".bak.tmp", so no file is counted
    // in both.
    temporaries += n.ends_with(".bak.tmp");
    objects += n.ends_with(".bak");
  }
  EXPECT_EQ(temporaries, 0u);
  // Two items, one object each: the attempts that stopped left no extra object.
  EXPECT_EQ(objects, 2u);
}

// Three reasons not to delete: the name holds another file, a reader has the item open, or the key
// is gone.
TEST_F(WorkspaceTest, ASwappedCopyABusyLeaseOrAMissingKeyDeletesNothing) {
  const base::Bytes a = randomBytes(4000, 71);
  auto ids = importFiles(media, {{"a.mkv", a}});
  const std::string id = s->ReleaseWorkspace(ctx, ids, dest, nullptr).view.ID;
  base::Bytes edited = a;
  // One changed bit makes the copy count as edited, so it has to go through encryption and commit.
  edited[5] ^= 1;
  writeAll(dest + "/a.mkv", edited);

  // Another file put at the copy's name between its hash and its removal
  // is not deleted.
  workspaceTestAccess::setStep(*s, [&](std::string_view p) {
    if (p == "c_before_remove") {
      writeAll(dest + "/other", edited);
      fs::rename(dest + "/other", dest + "/a.mkv");
    }
  });
  EXPECT_EQ(s->ReprotectWorkspace(ctx, id, nullptr).err, ErrWorkspaceFileChanged);
  workspaceTestAccess::setStep(*s, nullptr);
  EXPECT_EQ(readAll(dest + "/a.mkv"), edited);
  // The new object was committed before the removal was tried, so stopping there costs no data.
  EXPECT_EQ(readAssetPlaintext(*s, ids[0]), edited);  // committed before the copy's turn

  {
    // A reader holding the item keeps its old object: stopped at the
    // checkpoint, carried on once it lets go.
    auto reader = ServiceTestAccess::mediaLeases(*s).acquireRead(ids[0]);
    // The new bytes are already committed; what waits for the reader is the removal of the old
    // object.
    WorkspaceOutcome busy = s->ReprotectWorkspace(ctx, id, nullptr);
    EXPECT_EQ(busy.err, ErrMediaTemporarilyUnavailable);
    EXPECT_EQ(busy.view.State, "reprotecting");
    (void)reader->Close();
  }
  // With the lease closed, the same call finishes the work.
  ASSERT_THAT(s->ReprotectWorkspace(ctx, id, nullptr).err, base::IsOk());

  // Without the Main key nothing is encrypted and nothing deleted.
  const std::string into = dir.file("second");
  fs::create_directories(into);
  const std::string second = s->ReleaseWorkspace(ctx, ids, into, nullptr).view.ID;
  // The item now holds the edited bytes, so writing the first version makes this copy an edit
  // again and forces an encryption.
  writeAll(into + "/a.mkv", a);
  workspaceTestAccess::clearMediaKey(*s);
  EXPECT_EQ(s->ReprotectWorkspace(ctx, second, nullptr).err, ErrMediaKeyUnavailable);
  // The refusal comes before any removal, so the only readable copy of these bytes stays.
  EXPECT_EQ(readAll(into + "/a.mkv"), a);
}

// For each point a child is killed there, then the parent checks that the edited bytes still exist
// somewhere and lets a recovery finish.
TEST_F(WorkspaceTest, KilledReprotectionRecoversWithoutLossOrASecondEncryption) {
  const base::Bytes a = randomBytes(2 * 1024 * 1024 + 9, 81);
  auto ids = importFiles(media, {{"a.mkv", a}});
  // What the item holds at the start of a round. Each round ends by setting it to the bytes just
  // re-protected, since the same item is used throughout.
  base::Bytes current = a;
  int n = 0;
  // Listed in the order a run reaches them, from planning through encryption and commit to the
  // removals.
  for (const std::string point :
       {"a_planned", "a_encrypting", "a_renamed", "b_before_commit", "b_after_commit", "c_removed", "d_removed"}) {
    SCOPED_TRACE(point);
    const std::string into = dir.file("crash" + std::to_string(++n));
    fs::create_directories(into);
    const std::string id = s->ReleaseWorkspace(ctx, ids, into, nullptr).view.ID;
    ASSERT_FALSE(id.empty());
    base::Bytes edited = current;
    // A different byte in each round, so the edit cannot match an earlier version of the item.
    edited[static_cast<std::size_t>(n)] ^= 0x5A;
    writeAll(into + "/a.mkv", edited);
    const catalogue::Asset before = *cat().GetAsset(ctx, ids[0]);

    // Locked first because the child opens the same data folder with a service of its own.
    s->Lock();
    const int status = runChildTest("WorkspaceChild.Run",
                                  {"ZELVANE_WS_CHILD_DATA=" + dir.file("data"), "ZELVANE_WS_CHILD_IDS=" + id,
                                   "ZELVANE_WS_CHILD_DEST=" + into, "ZELVANE_WS_CHILD_POINT=" + point,
                                   "ZELVANE_WS_CHILD_OP=reprotect"});
    // Only the kill counts: a child that exits with code 3 did not reach the point, and the round
    // would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());

    // At the kill point the bytes exist: the readable copy, or a committed
    // object that holds them; the old object still opens until replaced.
    const catalogue::Asset after = *cat().GetAsset(ctx, ids[0]);
    // The copy counts only if it holds every edited byte, not just because a file has that name.
    const bool copyThere = fs::exists(into + "/a.mkv") && readAll(into + "/a.mkv") == edited;
    const base::Bytes readBack = readAssetPlaintext(*s, ids[0]);
    // Either the old version or the new one, whole; a mixture or an unreadable item fails here.
    EXPECT_TRUE(readBack == current || readBack == edited);
    // The central rule: the readable copy may be gone only if the catalogue already leads to an
    // object with the same bytes.
    EXPECT_TRUE(copyThere || readBack == edited) << "plaintext gone without a verified object";
    auto record = cat().GetWorkspace(ctx, id);
    ASSERT_THAT(record, base::IsOk());
    const workspace::Entry entry = record->Manifest.Entries[0];
    base::Bytes committedObject;
    // Decides what the recovery may do. After the commit the asset must point to the replacement;
    // before it, still to the old object.
    if (entry.CatalogueCommitted) {
      // Keeps the object's encrypted bytes, so that a second encryption would show even if it
      // decrypted to the same content.
      committedObject = readAll(media + "/" + paths::ToNative(entry.ReplacementProtected));
      EXPECT_EQ(after.Private.ProtectedPath, entry.ReplacementProtected);
    } else {
      EXPECT_EQ(after.OpaqueBasename, before.OpaqueBasename);
    }

    WorkspaceOutcome done = s->RecoverWorkspace(ctx, id, nullptr);
    ASSERT_THAT(done.err, base::IsOk());
    EXPECT_EQ(done.view.State, "complete");
    const catalogue::Asset finished = *cat().GetAsset(ctx, ids[0]);
    EXPECT_EQ(readAssetPlaintext(*s, ids[0]), edited);
    EXPECT_FALSE(fs::exists(into + "/a.mkv"));
    // The replaced object is removed in the end, also when the kill came before its turn.
    EXPECT_FALSE(fs::exists(media + "/.zelvane/" + before.OpaqueBasename));
    if (entry.CatalogueCommitted) {
      // Never encrypted again: the same object, byte for byte.
      EXPECT_EQ(cat().GetWorkspace(ctx, id)->Manifest.Entries[0].ReplacementProtected, entry.ReplacementProtected);
      EXPECT_EQ(readAll(media + "/" + paths::ToNative(finished.Private.ProtectedPath)), committedObject);
    }
    std::size_t objects = 0;
    for (const auto& e : fs::directory_iterator(media + "/.zelvane")) objects += e.path().extension() == ".bak";
    // One item, so one object. A leftover from a half-finished attempt would make it two.
    EXPECT_EQ(objects, 1u);
    current = edited;
  }
}

// ---- Crash children ----

// The child's side: releases the ids into the folder and is killed at the
// named point.
TEST(WorkspaceChild, Run) {
  // The orders come from the environment. For a release the ids are assets separated by commas;
  // for a re-protection the value is a single workspace id.
  const char* data = std::getenv("ZELVANE_WS_CHILD_DATA");
  const char* ids = std::getenv("ZELVANE_WS_CHILD_IDS");
  const char* destination = std::getenv("ZELVANE_WS_CHILD_DEST");
  const char* point = std::getenv("ZELVANE_WS_CHILD_POINT");
  const char* op = std::getenv("ZELVANE_WS_CHILD_OP");
  // In an ordinary run of the test program these variables are unset and the test skips itself.
  if (!data || !ids || !destination || !point || !op) GTEST_SKIP() << "runs only as the child of a crash test";
  auto made = New(data, testServiceOptions());
  // Each set-up failure has its own exit code, so the status printed by the parent tells which
  // step failed. Leaving through _exit runs no destructors.
  if (!made.ok()) ::_exit(10);
  auto& s = **made;
  if (!s.Unlock(kTestPassword).ok()) ::_exit(11);
  // The parent's short delay between the two walks: nothing touches the
  // folder while the child runs, so the product's two seconds only wait.
  ServiceTestAccess::setStableDelay(s, std::chrono::milliseconds(5));
  const std::string at = point;
  int seen = 0;
  workspaceTestAccess::setStep(s, [&](std::string_view p) {
    // "name" or "name#n": the n-th time the point is reached (1-based).
    const std::size_t hash = at.find('#');
    const std::string name = at.substr(0, hash);
    const int nth = hash == std::string::npos ? 1 : std::stoi(at.substr(hash + 1));
    // Only matching names raise the count, so with "#2" the first arrival passes and the second
    // kills. SIGKILL cannot be caught, so no clean-up code runs.
    if (p == name && ++seen == nth) ::kill(::getpid(), SIGKILL);
  });
  const std::string what = op;
  if (what == "release-fsize") {
    // Files may not grow past the point's byte count, as on a full disk:
    // the release must stop with the write's own error, its record left
    // at the last checkpoint.
    ::signal(SIGXFSZ, SIG_IGN);
    // In this mode the point is a number of bytes, not a name, so the hook above matches nothing.
    const rlim_t limit = std::stoull(at);
    // Set only after the service is open and unlocked; the limit covers every file this process
    // writes from here on.
    struct rlimit rl {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(13);
    WorkspaceOutcome out = s.ReleaseWorkspace(base::Context(), split(ids), destination, nullptr);
    // Requires the whole picture: the write's own errno, the prefix that says where it failed, and
    // a record with exactly one released file that asks for recovery.
    const bool expected = base::ErrnoOf(out.err) == EFBIG && out.err.Text().rfind("restore: write plaintext: ", 0) == 0 &&
                          out.view.State == "releasing" && out.view.NeedsRecovery && out.view.FilesReleased == 1;
    if (!expected) {
      std::fprintf(stderr, "child: %s, state %s, %lld released\n", out.err ? out.err.Text().c_str() : "no error",
                   out.view.State.c_str(), static_cast<long long>(out.view.FilesReleased));
    }
    ::_exit(expected ? 0 : 1);
  }
  if (what == "release") (void)s.ReleaseWorkspace(base::Context(), split(ids), destination, nullptr);
  // Passes the ids unsplit, as the id of the workspace to take back.
  if (what == "reprotect") (void)s.ReprotectWorkspace(base::Context(), ids, nullptr);
  ::_exit(3);  // the kill point was never reached
}

// A kill during the release loses nothing, as the items stay protected; what matters is that no
// partial copy carries a real name.
TEST_F(WorkspaceTest, KilledReleaseRecoversWithWholeCopies) {
  const base::Bytes a = randomBytes(2 * 1024 * 1024 + 3, 31), b = randomBytes(4000, 32);
  auto ids = importFiles(media, {{"a.mkv", a}, {"b.mkv", b}});
  int n = 0;
  // Before the first copy gets its name, just after it did, and before the second one gets its
  // own.
  for (const std::string point : {"release_temp_complete", "release_renamed", "release_temp_complete#2"}) {
    SCOPED_TRACE(point);
    const std::string into = dir.file("crash" + std::to_string(++n));
    fs::create_directories(into);
    // The child needs the data folder for itself, so the parent lets go of it first.
    s->Lock();
    const int status = runChildTest("WorkspaceChild.Run",
                                  {"ZELVANE_WS_CHILD_DATA=" + dir.file("data"), "ZELVANE_WS_CHILD_IDS=" + ids[0] + "," + ids[1],
                                   "ZELVANE_WS_CHILD_DEST=" + into, "ZELVANE_WS_CHILD_POINT=" + point,
                                   "ZELVANE_WS_CHILD_OP=release"});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
    // Each name is whole or absent: never a partial copy under its name.
    for (const auto& [name, bytes] : {std::pair{"a.mkv", a}, std::pair{"b.mkv", b}}) {
      // Absence is allowed here, since the kill may have come before this copy's turn.
      if (fs::exists(into + "/" + name)) {
        EXPECT_EQ(readAll(into + "/" + name), bytes);
      }
    }
    auto listed = s->ListWorkspaces(ctx);
    ASSERT_THAT(listed, base::IsOk());
    std::string id;
    for (const WorkspaceView& v : *listed) {
      // The child died with its view, so the workspace is found by its folder; the ones from
      // earlier rounds are listed too.
      if (v.RootPath == into) id = v.ID;
    }
    ASSERT_FALSE(id.empty());
    WorkspaceOutcome done = s->RecoverWorkspace(ctx, id, nullptr);
    ASSERT_THAT(done.err, base::IsOk());
    EXPECT_EQ(done.view.State, "unprotected");
    EXPECT_EQ(readAll(into + "/a.mkv"), a);
    EXPECT_EQ(readAll(into + "/b.mkv"), b);
    for (const auto& e : fs::directory_iterator(into)) {
      // The kill before a rename leaves a finished temporary behind, which the recovery has to
      // clear away.
      EXPECT_EQ(e.path().filename().string().find(".zelvane-restore-"), std::string::npos);
    }
  }
}

// A write that fails for real at the destination, as a full disk fails it:
// the copy before it stays whole and tracked, nothing is left under the
// failed copy's name or as a temporary, and the recovery finishes once the
// write can succeed.
TEST_F(WorkspaceTest, AFullDestinationStopsTheReleaseAtItsCheckpointAndTheRecoveryFinishes) {
  // The child's limit is 2 MiB: the first file at 1 MiB fits, the second at a little over 4 MiB
  // must fail partway.
  const base::Bytes a = randomBytes(1024 * 1024, 41), b = randomBytes(4 * 1024 * 1024 + 7, 42);
  auto ids = importFiles(media, {{"a.mkv", a}, {"b.mkv", b}});
  s->Lock();
  const int status = runProgram(testBinary(), {"--gtest_filter=WorkspaceChild.Run"},
                                {"ZELVANE_WS_CHILD_DATA=" + dir.file("data"), "ZELVANE_WS_CHILD_IDS=" + ids[0] + "," + ids[1],
                                 "ZELVANE_WS_CHILD_DEST=" + dest, "ZELVANE_WS_CHILD_POINT=" + std::to_string(2 * 1024 * 1024),
                                 "ZELVANE_WS_CHILD_OP=release-fsize"});
  // Here the child has to end by itself. A signal would mean that the limit killed it instead of
  // failing the write.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child saw another outcome than the second copy's write refused with EFBIG";
  ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());

  auto listed = s->ListWorkspaces(ctx);
  ASSERT_THAT(listed, base::IsOk());
  ASSERT_EQ(listed->size(), 1u);
  const WorkspaceView& stopped = (*listed)[0];
  EXPECT_EQ(stopped.State, "releasing");
  EXPECT_TRUE(stopped.NeedsRecovery);
  ASSERT_EQ(stopped.Entries.size(), 2u);
  // The first entry was recorded before the second was tried, so the recovery need not write it
  // again.
  EXPECT_TRUE(stopped.Entries[0].Released);
  EXPECT_FALSE(stopped.Entries[1].Released);
  EXPECT_EQ(readAll(dest + "/a.mkv"), a);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
  // An exact match of the folder's content: neither the failed name nor a temporary may be there.
  EXPECT_EQ(names, std::vector<std::string>{"a.mkv"});
  // The items are still protected, their objects whole.
  EXPECT_EQ(readAssetPlaintext(*s, ids[1]), b);

  // The limit applied to the child alone, so the same write goes through in this process.
  WorkspaceOutcome done = s->RecoverWorkspace(ctx, stopped.ID, nullptr);
  ASSERT_THAT(done.err, base::IsOk());
  EXPECT_EQ(done.view.State, "unprotected");
  EXPECT_EQ(done.view.FilesReleased, 2);
  EXPECT_EQ(readAll(dest + "/a.mkv"), a);
  EXPECT_EQ(readAll(dest + "/b.mkv"), b);
}

}  // namespace
}  // namespace zelvane::library
