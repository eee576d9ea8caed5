/*
 * Drives the service's unlist, hard delete and restore calls against a real folder and catalogue,
 * then checks three things together: the batch result, the stored records and the files on disk.
 * The fixture imports small files and keeps a shared set of seams, hooks through which a test can
 * act between two steps of a deletion or take the place of a restore. Journals are met in several
 * ways: left by a refused removal, left by a child process killed at a named step, or written
 * straight into the catalogue. ResumeIncomplete then has to finish, skip or fail them. The restore
 * tests build on the same fixture but swap the restore work for hooks that count and record calls.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/job_store.h"
#include "catalogue/lifecycle.h"
#include "base/file.h"
#include "crypto/crypto.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "fastconceal/conceal.h"
#include "fastconceal/inspect.h"
#include "jobs/engine.h"
#include "library/asset_view.h"
#include "library/lifecycle.h"
#include "library/playback.h"
#include "library/restore_progress.h"
#include "library/restore_waiting.h"
#include "library/scan_import.h"
#include "library/startup.h"
#include "library/task_view.h"
#include "library/test_support.h"
#include "playback/server.h"
#include "playback/source.h"
#include "rootid/rootid.h"
#include "testsupport/matchers.h"
#include "workspace/record.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// The status line of a ranged request.
std::string fetchStatus(std::uint16_t port, const std::string& path) {
  // A reply without a line break makes find return npos, so the whole reply comes back. An empty
  // reply therefore gives an empty string, in which neither " 206" nor " 404" is found.
  const std::string out = fetchLoopback(port, path, "Range: bytes=0-99\r\n");
  return out.substr(0, out.find("\r\n"));
}

// Base of the service tests below. It leaves the service unlocked, with an empty root folder on
// disk that the catalogue learns of at the first importFiles. Helpers that need rootID, such as
// seedFast, must come after that call.
class LifecycleTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(30));
    rootPath = dir.file("root");
    fs::create_directories(rootPath);
    // The service and the test share this one object, so a hook set or cleared later takes effect
    // without installing the seams again. The runner tests deletionStep before calling it, so an
    // unset hook is simply passed over. A service made anew inside a test doesn't have these
    // seams.
    seams = std::make_shared<lifecycleTestSeams>();
    ServiceTestAccess::setLifecycleSeams(*s, seams);
  }

  std::string at(const std::string& rel) const { return rootPath + "/" + rel; }

  // Imports the files as Secure Mode items; their ids by relative path.
  std::map<std::string, std::string> importFiles(const std::vector<std::string>& rels, std::size_t size = 4000) {
    // The seed moves on for each file written here, so no two of them share one. A file that is
    // already in place keeps its bytes, which is how a clip made by ffmpeg beforehand gets
    // imported as it is.
    unsigned seed = 1;
    for (const std::string& rel : rels) {
      if (!fs::exists(at(rel))) writeBytes(at(rel), size, seed++);
    }
    ImportOutcome run = s->ImportFolder(ctx, rootPath);
    EXPECT_THAT(run.err, base::IsOk()) << run.err.Text();
    std::map<std::string, std::string> ids;
    for (const AssetView& v : run.result.Imported) {
      std::string rel = v.RelativePath;
      // Stored relative paths may use backslashes. Turning them round lets a test look an id up by
      // the name it passed in.
      std::replace(rel.begin(), rel.end(), '\\', '/');
      ids[rel] = v.ID;
    }
    auto roots = cat().ListActiveStorageRoots(ctx);
    EXPECT_THAT(roots, base::IsOk());
    // Later records built by hand take their StorageRootID from here. The tests work with one
    // active root at this point, so the first in the list is the right one.
    if (roots.ok() && !roots->empty()) rootID = roots->front().ID;
    return ids;
  }

  // On a failed read the expectation is recorded and an empty record comes back, so the test
  // carries on and a comparison of its State fails too, instead of dereferencing an error.
  catalogue::Asset asset(const std::string& id) {
    auto a = cat().GetAsset(ctx, id);
    EXPECT_THAT(a, base::IsOk()) << id;
    return a.ok() ? *a : catalogue::Asset{};
  }
  // Every read error counts as absent, not just ErrNotFound.
  bool exists(const std::string& id) { return cat().GetAsset(ctx, id).ok(); }
  // ASSERT leaves put alone, not the test that called it: after a failed write the caller goes on
  // with the old record.
  void put(catalogue::Asset a) { ASSERT_THAT(cat().PutAsset(ctx, std::move(a)), base::IsOk()); }
  // The link is kept in the child alone; the parent's record isn't changed. Finding a film's
  // subtitles therefore means searching for records that name it as ParentAssetID.
  void makeSubtitleOf(const std::string& child, const std::string& parent) {
    catalogue::Asset a = asset(child);
    a.Private.ObjectKind = "subtitle";
    a.Private.ParentAssetID = parent;
    put(a);
  }
  // Secure Mode objects stand in the .zelvane folder. The Fast Mode item made by seedFast stands
  // directly in the root, so its path is built with at() instead.
  std::string objectPath(const std::string& id) const { return at(".zelvane/" + id + ".bak"); }

  // A Fast Mode item of an ffmpeg-made MP4 concealed in place, with its
  // ".zvfast" companion; empty when ffmpeg is missing.
  std::string seedFast(const std::string& ffmpeg, const std::string& name) {
    const std::string original = at(name);
    EXPECT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
                                 "-c:v", "mpeg4", original}),
              0);
    // Read before Conceal, which changes the file in place: PlaintextSize and PlaintextSHA256
    // below must describe the original bytes.
    const base::Bytes plain = readAll(original);
    catalogue::Asset a;
    a.ID = catalogue::NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = std::string(catalogue::kAssetConcealed);
    a.StorageRootID = rootID;
    a.OpaqueBasename = a.ID + ".bak";
    a.Private.Version = 1;
    a.Private.OriginalName = name;
    a.Private.RelativePath = name;
    a.Private.PlaintextSize = plain.size();
    a.Private.ProtectionMode = "fast";
    a.Private.Facts.MIMEType = "video/mp4";
    const crypto::Digest d = crypto::Sha256(plain);
    std::copy(d.begin(), d.end(), a.Private.PlaintextSHA256.begin());
    auto file = base::File::Open(original, O_RDWR);
    EXPECT_THAT(file, base::IsOk());
    auto plan = fastconceal::Inspect(&*file, static_cast<std::int64_t>(plain.size()));
    EXPECT_THAT(plan, base::IsOk());
    if (!plan.ok()) return "";
    plan->MIMEType = "video/mp4";
    EXPECT_THAT(fastconceal::Conceal(&*file, *plan).err, base::IsOk());
    (void)file->Close();
    // The recovery record keeps each region's offset with its original and concealed bytes, which
    // is what undoing the concealment takes. It is filled from the same plan that Conceal was
    // given.
    catalogue::FastRecovery r;
    r.Version = 1;
    r.Format = plan->Format;
    r.Fingerprint = plan->Fingerprint;
    for (const auto& g : plan->Regions) r.Regions.push_back(catalogue::FastRegion{g.Offset, g.Original, g.Concealed});
    a.Private.FastRecovery = r;
    // The file takes its opaque name once it is concealed and closed. The companion must carry
    // that full name plus ".zvfast", since the runner derives its path by adding the suffix to the
    // object's path. Its 64 bytes can be anything: the runner checks that it is a regular file,
    // not its size or content.
    fs::rename(original, at(a.OpaqueBasename));
    writeBytes(at(a.OpaqueBasename + ".zvfast"), 64, 5);
    put(a);
    return a.ID;
  }

  // A failed listing gives -1, which can't be mistaken for the 0 or 1 a test expects.
  std::int64_t incompleteJournals() {
    auto j = cat().ListIncompleteLifecycleOperations(ctx);
    EXPECT_THAT(j, base::IsOk());
    return j.ok() ? static_cast<std::int64_t>(j->size()) : -1;
  }

  std::string rootPath;
  std::string rootID;
  std::shared_ptr<lifecycleTestSeams> seams;
};

TEST(LifecycleRecords, CodesIdsAndJSON) {
  struct row {
    base::Error err;
    std::string code;
  };
  // Two rows wrap their error to show that the code is found through the chain and not by
  // comparing the outermost error. The last row is an error without a code of its own, which falls
  // to "operation_failed".
  const std::vector<row> rows = {
      {base::Errorf("wrapped: %w", ErrFastUnlistForbidden), "fast_unlist_forbidden"},
      {ErrOriginalStorageUnavailable, "storage_unavailable"},
      {base::Errorf("x: %w", ErrLifecycleWorkspaceReview), "workspace_copy_requires_review"},
      {ErrLifecycleWorkIncomplete, "unsafe_state"},
      {catalogue::ErrNotFound, "operation_failed"},
  };
  for (const row& r : rows) EXPECT_EQ(lifecycleErrorCode(r.err), r.code) << r.err.Text();

  const std::string a(32, 'a'), b(32, 'b');
  // Six ids go in. The empty one and those of 31 and 33 characters fall on length, the second a
  // falls as a repeat, and a then b remain in the order they first appeared.
  EXPECT_EQ(normaliseLifecycleIDs({a, "", std::string(31, 'c'), b, a, std::string(33, 'd')}),
            (std::vector<std::string>{a, b}));

  // The comparison is on the dumped text, and ordered_json keeps insertion order, so these lines
  // fix the order of the fields as well as their names.
  EXPECT_EQ(nlohmann::ordered_json(LifecycleResult{2, 2, {}}).dump(), R"({"requested":2,"completed":2,"failed":null})");
  EXPECT_EQ(nlohmann::ordered_json(LifecycleResult{2, 1, {{a, "unsafe_state"}}}).dump(),
            R"({"requested":2,"completed":1,"failed":[{"assetId":")" + a + R"(","errorCode":"unsafe_state"}]})");
  RestoreProgress p;
  p.Phase = "complete";
  p.Name = "a.mkv";
  p.DetailMessage = localisation::Message{"", "k", {}};
  p.BytesProcessed = p.BytesTotal = 5;
  // FileIndex, FileTotal and ZelvaneRemoved are still at their defaults here and must be left out
  // of the output, while an empty detail is written all the same. The lines after this set them
  // and look for the keys.
  EXPECT_EQ(nlohmann::ordered_json(p).dump(),
            R"({"phase":"complete","detail":"","detailMessage":{"text":"","key":"k"},"name":"a.mkv",)"
            R"("bytesProcessed":5,"bytesTotal":5})");
  p.FileIndex = 1;
  p.FileTotal = 3;
  p.ZelvaneRemoved = true;
  const auto j = nlohmann::ordered_json(p);
  EXPECT_EQ(j["fileIndex"], 1);
  EXPECT_EQ(j["zelvaneRemoved"], true);
  EXPECT_FALSE(j.contains("taskId"));
}

TEST_F(LifecycleTest, UnlistWhileStreamingStopsTheSessionAndTheExclusionReadmits) {
  const std::string ffmpeg = findProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed; the end-to-end lifecycle needs it to make media";
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
                               "-c:v", "mpeg4", at("clip.mp4")}),
            0);
  auto ids = importFiles({"clip.mp4", "other.mkv"});
  ASSERT_EQ(ids.size(), 2u);
  const std::string clip = ids["clip.mp4"];
  // Must follow importFiles, which supplies the rootID that the seeded record is stored under.
  const std::string fast = seedFast(ffmpeg, "fast.mp4");

  auto started = ServiceTestAccess::startPlayback(*s, ctx, clip);
  ASSERT_THAT(started, base::IsOk());
  const std::uint16_t port = ServiceTestAccess::server(*s).Port();
  // The same token is asked for again after the unlist. Without a 206 now, the later 404 would
  // prove nothing about the session having been stopped.
  EXPECT_NE(fetchStatus(port, "/play/" + started->Token).find(" 206"), std::string::npos);

  // Repeats and ill-formed ids are neither counted nor reported; a Fast
  // item fails alone and the rest is unlisted.
  LifecycleOutcome out = s->UnlistSecureAssets(ctx, {clip, clip, "", "short", fast});
  // Five ids were passed: the second clip is a repeat, and "" and "short" have the wrong length.
  // That leaves clip and fast, so Requested is 2, of which one completes and one fails.
  EXPECT_EQ(out.result.Requested, 2);
  EXPECT_EQ(out.result.Completed, 1);
  EXPECT_EQ(out.result.Failed, (std::vector<LifecycleFailure>{{fast, "fast_unlist_forbidden"}}));
  EXPECT_EQ(out.err.Text(), "one or more media items could not be unlisted safely");
  EXPECT_NE(fetchStatus(port, "/play/" + started->Token).find(" 404"), std::string::npos);
  // Unlisting changes the state and leaves the protected object on disk. That is what lets the
  // exclusion's removal below bring the item back to "encrypted" with its content readable.
  EXPECT_EQ(asset(clip).State, "hidden");
  EXPECT_TRUE(fs::is_regular_file(objectPath(clip)));

  auto listed = s->ListAssets(ctx, "");
  ASSERT_THAT(listed, base::IsOk());
  for (const AssetView& v : *listed) EXPECT_NE(v.ID, clip);
  auto exclusions = s->ListMediaExclusions(ctx);
  ASSERT_THAT(exclusions, base::IsOk());
  ASSERT_EQ(exclusions->size(), 1u);
  EXPECT_EQ((*exclusions)[0].AssetID, clip);
  EXPECT_EQ((*exclusions)[0].Name, "clip.mp4");
  EXPECT_EQ((*exclusions)[0].Reason, "secure_unlist");

  // The argument is the exclusion's own id, not the asset's. This one has the right length but
  // names nothing, so it is refused as unknown and the real exclusion stays for the next call.
  EXPECT_THAT(s->RemoveMediaExclusion(ctx, std::string(32, 'f')), base::ErrorIs(catalogue::ErrNotFound));
  ASSERT_THAT(s->RemoveMediaExclusion(ctx, (*exclusions)[0].ID), base::IsOk());
  EXPECT_EQ(asset(clip).State, "encrypted");
  auto after = s->ListMediaExclusions(ctx);
  ASSERT_THAT(after, base::IsOk());
  EXPECT_TRUE(after->empty());
  EXPECT_FALSE(readAssetPlaintext(*s, clip).empty());
}

TEST_F(LifecycleTest, HardDeleteRemovesItemsWithTheirDescendantsAndCompanions) {
  const std::string ffmpeg = findProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed; the end-to-end lifecycle needs it to make media";
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
                               "-c:v", "mpeg4", at("film.mp4")}),
            0);
  auto ids = importFiles({"film.mp4", "film.en.mkv", "keep.mkv"});
  ASSERT_EQ(ids.size(), 3u);
  // The subtitle's id isn't passed to the delete below. It has to be found through this link and
  // go with its parent.
  makeSubtitleOf(ids["film.en.mkv"], ids["film.mp4"]);
  const std::string fast = seedFast(ffmpeg, "fast.mp4");
  ASSERT_FALSE(fast.empty());
  const std::string fastObject = at(fast + ".bak");

  LifecycleOutcome out = s->HardDeleteAssets(ctx, {ids["film.mp4"], fast, ids["film.mp4"]});
  ASSERT_THAT(out.err, base::IsOk()) << out.err.Text();
  // Three ids were passed with the film twice, so Requested is 2. Completed is also 2 although
  // three records vanish: a subtitle taken along with its film isn't counted.
  EXPECT_EQ(out.result, (LifecycleResult{2, 2, {}}));
  for (const std::string& gone : {ids["film.mp4"], ids["film.en.mkv"], fast}) EXPECT_FALSE(exists(gone));
  EXPECT_FALSE(fs::exists(objectPath(ids["film.mp4"])));
  EXPECT_FALSE(fs::exists(objectPath(ids["film.en.mkv"])));
  EXPECT_FALSE(fs::exists(fastObject));
  EXPECT_FALSE(fs::exists(fastObject + ".zvfast"));
  // The survivor and its object are untouched; nothing is left to resume.
  EXPECT_TRUE(exists(ids["keep.mkv"]));
  EXPECT_TRUE(fs::is_regular_file(objectPath(ids["keep.mkv"])));
  EXPECT_EQ(incompleteJournals(), 0);
  auto index = cat().ListIndexedMedia(ctx);
  ASSERT_THAT(index, base::IsOk());
  // A row of the media index may stay without an asset id, but no row may still point at a deleted
  // item.
  for (const auto& row : *index) EXPECT_EQ(row.Private.AssetID.empty() || row.Private.AssetID == ids["keep.mkv"], true);

  // No well-formed id; an unknown one beside a real one: nothing touched.
  EXPECT_THAT(s->HardDeleteAssets(ctx, {"x"}).err, base::ErrorIs(catalogue::ErrInvalidRecord));
  LifecycleOutcome unknown = s->HardDeleteAssets(ctx, {ids["keep.mkv"], std::string(32, 'e')});
  EXPECT_THAT(unknown.err, base::ErrorIs(catalogue::ErrNotFound));
  // The known item isn't deleted on its own when its neighbour is unknown: the error covers the
  // whole batch, Completed stays 0 and Failed stays empty. Unlisting differs here, as it reports
  // item by item.
  EXPECT_EQ(unknown.result, (LifecycleResult{2, 0, {}}));
  EXPECT_TRUE(fs::is_regular_file(objectPath(ids["keep.mkv"])));
}

TEST_F(LifecycleTest, TheSafetyGateRefusesUnfinishedWorkAnywhere) {
  auto ids = importFiles({"a.mkv", "b.mkv"});
  const std::string a = ids["a.mkv"], b = ids["b.mkv"];
  // The engine works on the service's own catalogue, so a job created through it is at once
  // visible to the checks of the service.
  catalogue::CatalogueJobStore jobStore(cat());
  jobs::Engine engine(jobStore, base::SystemClock());

  // seed puts one kind of unfinished work in place and clear ends it, so that the next row is
  // judged on its own seed. The last row has no clear because the check after the loop needs its
  // workspace entry to remain.
  struct row {
    std::string name;
    std::function<void()> seed, clear;
    std::string code;
  };
  // The lambdas hold these by reference: seed stores the id that clear uses later. They must be
  // declared before the rows and outlive the loop.
  std::string jobID, taskID;
  catalogue::LifecycleOperation journal;
  journal.ID = catalogue::NewID();
  journal.MetadataVersion = 1;
  journal.Stage = "planned";
  journal.Private.Version = 1;
  // The journal names b while the loop acts on a. The refusal must come from any unfinished
  // journal, not just one that concerns the requested item.
  journal.Private.AssetIDs = {b};
  const std::vector<row> rows = {
      {"import job",
       [&] {
         jobs::Plan p;
         p.Version = 1;
         p.StorageRootID = rootID;
         p.SourceRelative = "new.mkv";
         p.OriginalName = "new.mkv";
         p.SourceSize = 1;
         auto j = engine.Create(ctx, p);
         ASSERT_THAT(j, base::IsOk());
         jobID = j->ID;
       },
       [&] { ASSERT_THAT(engine.Advance(ctx, jobID, jobs::kStageFailed), base::IsOk()); }, "unsafe_state"},
      {"lifecycle journal", [&] { ASSERT_THAT(cat().PutLifecycleOperation(ctx, journal), base::IsOk()); },
       [&] {
         journal.Stage = "complete";
         ASSERT_THAT(cat().PutLifecycleOperation(ctx, journal), base::IsOk());
       },
       "unsafe_state"},
      {"queued folder restore",
       [&] {
         auto t = s->CreateQueuedRestoreTask(ctx, dir.file("elsewhere"));
         ASSERT_THAT(t, base::IsOk());
         taskID = t->ID;
       },
       [&] { ASSERT_THAT(s->SetOperationTaskState(ctx, taskID, "cancelled", ""), base::IsOk()); }, "unsafe_state"},
      {"workspace entry",
       [&] {
         workspace::Record w;
         w.ID = catalogue::NewID();
         w.Sequence = 1;
         w.State = std::string(workspace::kStateReleasing);
         w.Manifest.Version = 1;
         w.Manifest.RootPath = dir.file("ws");
         w.Manifest.DefaultStorageRootID = rootID;
         workspace::Entry e;
         e.ID = catalogue::NewID();
         // The entry names a, which is what ties this row's refusal to the item.
         e.AssetID = a;
         e.RelativePath = "a.mkv";
         e.OriginalName = "a.mkv";
         e.DestinationStorageRootID = rootID;
         w.Manifest.Entries = {e};
         ASSERT_THAT(cat().CreateWorkspace(ctx, w), base::IsOk());
       },
       nullptr, "workspace_copy_requires_review"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    r.seed();
    LifecycleOutcome unlisted = s->UnlistSecureAssets(ctx, {a});
    // The two calls report the same refusal in different places. Unlist lists the item with its
    // code in Failed; hard delete gives the code through its error and leaves Failed empty.
    EXPECT_EQ(unlisted.result.Failed, (std::vector<LifecycleFailure>{{a, r.code}}));
    LifecycleOutcome deleted = s->HardDeleteAssets(ctx, {a});
    EXPECT_EQ(lifecycleErrorCode(deleted.err), r.code);
    EXPECT_EQ(deleted.result, (LifecycleResult{1, 0, {}}));
    EXPECT_EQ(asset(a).State, "encrypted");
    EXPECT_TRUE(fs::is_regular_file(objectPath(a)));
    if (r.clear) r.clear();
  }
  // Only the workspace rule looks at the ids: the other item goes.
  EXPECT_THAT(s->HideAsset(ctx, b), base::IsOk());

  // A Family session is refused after the lock check.
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  EXPECT_THAT(s->HideAsset(ctx, a), base::ErrorIs(ErrFullScopeRequired));
  EXPECT_THAT(s->HardDeleteAssets(ctx, {a}).err, base::ErrorIs(ErrFullScopeRequired));
  // An empty batch gets ErrInvalidRecord even in a Family session, so the ids are judged before
  // the scope.
  EXPECT_THAT(s->HardDeleteAssets(ctx, {}).err, base::ErrorIs(catalogue::ErrInvalidRecord));
  EXPECT_THAT(s->RestoreAndRemoveAssets(ctx, {a, b}).err, base::ErrorIs(ErrFullScopeRequired));
  EXPECT_THAT(s->RestoreAsset(ctx, a), base::ErrorIs(ErrFullScopeRequired));
  EXPECT_THAT(s->ListMediaExclusions(ctx), base::ErrorIs(ErrFullScopeRequired));
  s->Lock();
  EXPECT_THAT(s->HideAsset(ctx, a), base::ErrorIs(ErrProfileLocked));
  EXPECT_THAT(s->HardDeleteAssets(ctx, {a}).err, base::ErrorIs(ErrProfileLocked));
}

// A link, a FIFO or a folder at an object path, or an object swapped for a
// folder after its check: nothing is deleted.
TEST_F(LifecycleTest, HardDeleteRefusesWhatIsNotTheObject) {
  auto ids = importFiles({"a.mkv", "b.mkv"});
  const std::string a = ids["a.mkv"], b = ids["b.mkv"];
  // The target of the link row. It must survive, since following the link would delete a file
  // outside the root.
  const std::string outside = dir.file("outside.bin");
  writeBytes(outside, 100, 9);
  const std::string saved = dir.file("saved.bak");
  struct row {
    std::string name;
    std::function<void(const std::string&)> replace;
  };
  const std::vector<row> rows = {
      {"link", [&](const std::string& p) { fs::create_symlink(outside, p); }},
      {"fifo", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [&](const std::string& p) { fs::create_directory(p); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The real object is set aside and put back at the end of each turn, so every row starts from
    // the same two intact items.
    fs::rename(objectPath(a), saved);
    r.replace(objectPath(a));
    LifecycleOutcome out = s->HardDeleteAssets(ctx, {a, b});
    EXPECT_THAT(out.err, base::ErrorIs(ErrLifecycleWorkIncomplete));
    // The second item is sound, yet it stays too: one bad object refuses the whole batch before a
    // file is removed. No journal is left waiting either, so the next row isn't blocked by this
    // one.
    EXPECT_TRUE(fs::is_regular_file(objectPath(b)));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(exists(a) && exists(b));
    EXPECT_EQ(incompleteJournals(), 0);
    // Removes the link itself and not its target. It also works for the folder row because that
    // folder is empty.
    fs::remove(objectPath(a));
    fs::rename(saved, objectPath(a));
  }

  // Swapped for a folder between the runner's check and its removal: the
  // removal refuses a folder and the journal waits.
  seams->deletionStep = [&](std::string_view point, std::int64_t, const std::string& path) {
    // "checked" comes after the object was verified and just before RemoveFile, the one gap in
    // which a swap can still slip in. The folder has a file inside, so the check below can tell
    // that it wasn't emptied.
    if (point != "checked") return;
    fs::rename(path, saved);
    fs::create_directory(path);
    writeBytes(path + "/inside", 10, 1);
  };
  LifecycleOutcome out = s->HardDeleteAssets(ctx, {a});
  // The hook captures locals of this test by reference, so it is taken out as soon as the call is
  // over.
  seams->deletionStep = nullptr;
  EXPECT_THAT(out.err, base::ErrorIs(ErrLifecycleWorkIncomplete));
  EXPECT_TRUE(fs::exists(objectPath(a) + "/inside"));
  EXPECT_TRUE(fs::is_regular_file(saved));
  EXPECT_TRUE(exists(a));
  // The journal was already stored when the removal was refused, unlike in the rows above. The
  // runner just returns its terminal error; marking a journal as failed is the work of the resume,
  // so this one still counts as incomplete.
  EXPECT_EQ(incompleteJournals(), 1);
}

// The deletion stopped at each crash point by SIGKILL in a fresh process;
// the next unlock finishes it.
TEST_F(LifecycleTest, CrashChild) {
  // Without both variables this is an ordinary run of the suite and the test skips. With them it
  // is the child started by the next test, working on the folder that the parent prepared and
  // closed.
  const char* point = std::getenv("ZELVANE_LIFECYCLE_CRASH");
  const char* folder = std::getenv("ZELVANE_LIFECYCLE_DIR");
  if (!point || !folder) GTEST_SKIP() << "run by HardDeleteFinishesAfterACrashAtEveryPoint";
  (void)s->Shutdown(ctx);
  s.reset();
  auto made = New(std::string(folder) + "/data", testServiceOptions());
  ASSERT_THAT(made, base::IsOk());
  s = std::move(*made);
  ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
  auto lifecycle = std::make_shared<lifecycleTestSeams>();
  const std::string want = point;
  lifecycle->deletionStep = [&](std::string_view at, std::int64_t i, const std::string&) {
    // Points are written as step and index, such as "removed:1". SIGKILL can't be caught, so no
    // destructor or clean-up runs and the disk keeps just what was stored up to that step.
    if (want == std::string(at) + ":" + std::to_string(i)) ::raise(SIGKILL);
  };
  // The seams from SetUp belonged to the service dropped above; the new one needs its own before
  // the delete starts.
  ServiceTestAccess::setLifecycleSeams(*s, lifecycle);
  std::vector<std::string> ids;
  std::ifstream in(std::string(folder) + "/ids");
  for (std::string id; in >> id;) ids.push_back(id);
  (void)s->HardDeleteAssets(ctx, ids);
  // Reached only when the wanted point never came up. The parent insists on death by SIGKILL, so
  // this exit code makes it fail instead of passing for a crash.
  _exit(3);
}

TEST_F(LifecycleTest, HardDeleteFinishesAfterACrashAtEveryPoint) {
  // Take "removed:1": objects 0 and 1 are gone but the stored checkpoint is still 1. The resume
  // starts at index 1, finds no file there, skips the check and the removal, stores checkpoint 2
  // and goes on to object 2. At "completing:3" the checkpoint equals the three objects, so the
  // loop has nothing to do and just the catalogue clean-up remains.
  const std::vector<std::string> points = {"planned:-1",  "removed:0",    "checkpoint:0", "removed:1",
                                           "checkpoint:1", "removed:2",   "checkpoint:2", "completing:3"};
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    // Each point gets its own folder and profile, as the deletion uses up the items. The loop
    // variable is a reference into the vector, so the pointer difference is its index, 0 to 7.
    TempFolder run("-" + std::to_string(&point - points.data()));
    (void)s->Shutdown(ctx);
    auto fresh = New(run.file("data"), testServiceOptions());
    ASSERT_THAT(fresh, base::IsOk());
    s = std::move(*fresh);
    ASSERT_THAT(s->CreateProfile(kTestPassword, run.file("recovery.zlvrecovery")), base::IsOk());
    ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(30));
    rootPath = run.file("root");
    fs::create_directories(rootPath);
    auto ids = importFiles({"a.mkv", "b.mkv", "c.mkv"});
    ASSERT_EQ(ids.size(), 3u);
    {
      // The enclosing block closes the stream, so the ids are written out before the child opens
      // the file.
      std::ofstream out(run.file("ids"));
      for (const auto& [rel, id] : ids) out << id << "\n";
    }
    (void)s->Shutdown(ctx);
    // The parent lets go of the data folder before the child opens the same one.
    s.reset();
    const int status = runTestChild("LifecycleTest.CrashChild",
                                    {"ZELVANE_LIFECYCLE_CRASH=" + point, "ZELVANE_LIFECYCLE_DIR=" + run.path().string()});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto made = New(run.file("data"), testServiceOptions());
    ASSERT_THAT(made, base::IsOk());
    s = std::move(*made);
    ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
    // Unlocking by itself leaves the journal as it is; the call to ResumeIncomplete finishes it.
    EXPECT_EQ(incompleteJournals(), 1);
    auto report = s->ResumeIncomplete(ctx);
    ASSERT_THAT(report, base::IsOk());
    // A journal that completes raises the Completed count and adds no record. Records are for what
    // was skipped, failed or removed, so an empty list means that nothing was held up.
    EXPECT_EQ(report->Records, std::vector<ResumeRecord>{});
    EXPECT_EQ(incompleteJournals(), 0);
    for (const auto& [rel, id] : ids) {
      EXPECT_FALSE(exists(id)) << rel;
      EXPECT_FALSE(fs::exists(objectPath(id))) << rel;
    }
  }
}


// One journal of the items' objects as a hard delete stores it, for a
// resume to meet.
catalogue::LifecycleOperation seedJournal(catalogue::Catalogue& c, const base::Context& ctx,
                                          const std::vector<catalogue::Asset>& assets, const std::string& rootPath) {
  catalogue::LifecycleOperation op;
  op.ID = catalogue::NewID();
  op.MetadataVersion = 1;
  op.Stage = "planned";
  op.Private.Version = 1;
  // Representations follow the order of the assets passed in, so index i in a checkpoint or a
  // deletion step is also assets[i] in the caller.
  for (const catalogue::Asset& a : assets) {
    catalogue::ManagedRepresentation r;
    r.AssetID = a.ID;
    r.StorageRootID = a.StorageRootID;
    r.RelativePath = ".zelvane\\" + a.OpaqueBasename;
    r.Kind = "authoritative_protected_object";
    // Taken from the file as it is now. The runner refuses an object of any other size, which the
    // resume test uses by rewriting one later.
    r.ExpectedSize = static_cast<std::int64_t>(fs::file_size(rootPath + "/.zelvane/" + a.OpaqueBasename));
    r.Fingerprint = a.Private.PlaintextSHA256;
    op.Private.AssetIDs.push_back(a.ID);
    op.Private.Representations.push_back(r);
  }
  EXPECT_THAT(c.PutLifecycleOperation(ctx, op), base::IsOk());
  return op;
}

// What the resume at unlock does with a journal that cannot go on now, one
// that never can, and the records of failed protections.
TEST_F(LifecycleTest, ResumeSkipsWhatMayPassAndFailsWhatNeverCan) {
  // The root's folder proves itself by a marker: without it, the folder is
  // an empty mount point.
  ServiceTestAccess::setRootIdentity(*s, [](const std::string& path) -> base::Result<rootid::Identity> {
    rootid::Identity id;
    // The marker decides which volume the folder claims to be on. Removing it leaves the folder
    // and its objects in place but changes the identity, so the root no longer counts as
    // available.
    id.VolumeID = fs::exists(path + "/.marker") ? "vol-1" : "vol-other";
    id.VolumeRelative = ".";
    id.MountPoint = path;
    return id;
  });
  // Must be in place before the import, which stores the root with the identity it finds; the
  // assertion on "vol-1" below confirms it.
  writeBytes(at(".marker"), 1, 1);
  auto ids = importFiles({"a.mkv", "b.mkv", "c.mkv"});
  ASSERT_EQ(ids.size(), 3u);
  auto root = cat().GetStorageRoot(ctx, rootID);
  ASSERT_THAT(root, base::IsOk());
  ASSERT_EQ(root->VolumeID, "vol-1");
  std::vector<catalogue::Asset> assets;
  for (const char* rel : {"a.mkv", "b.mkv", "c.mkv"}) assets.push_back(asset(ids[rel]));

  struct row {
    std::string name;
    std::function<void()> before, after;
    std::string outcome, reason;
  };
  const std::vector<row> rows = {
      {"empty mount point", [&] { fs::remove(at(".marker")); }, [&] { writeBytes(at(".marker"), 1, 1); }, "skipped",
       "root_offline"},
      {"inactive root",
       [&] {
         catalogue::StorageRoot r = *root;
         r.Active = false;
         ASSERT_THAT(cat().UpdateStorageRoot(ctx, r), base::IsOk());
       },
       [&] { ASSERT_THAT(cat().UpdateStorageRoot(ctx, *root), base::IsOk()); }, "skipped", "root_inactive"},
  };
  // One journal serves both rows and the final part. A skipped journal stays incomplete, so each
  // resume meets it again with nothing removed so far.
  const catalogue::LifecycleOperation op = seedJournal(cat(), ctx, assets, rootPath);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    r.before();
    auto report = s->ResumeIncomplete(ctx);
    ASSERT_THAT(report, base::IsOk());
    EXPECT_EQ(report->Records,
              (std::vector<ResumeRecord>{{"lifecycle_operation", op.ID, "planned", r.outcome, r.reason}}));
    for (const catalogue::Asset& a : assets) {
      EXPECT_TRUE(exists(a.ID));
      EXPECT_TRUE(fs::is_regular_file(objectPath(a.ID)));
    }
    // The waiting journal holds every unlist and hard delete back.
    EXPECT_THAT(s->HideAsset(ctx, assets[0].ID), base::ErrorIs(ErrLifecycleWorkIncomplete));
    r.after();
  }

  // An object resized after the first removal: the journal can never
  // finish; the first item's traces go with its object, the rest stay.
  seams->deletionStep = [&](std::string_view point, std::int64_t i, const std::string&) {
    // Object 0 is removed and checkpoint 1 stored when this rewrites object 1 to 10 bytes. At
    // index 1 the runner finds a size other than ExpectedSize and gives up for good with
    // "permanent".
    if (point == "checkpoint" && i == 0) writeBytes(objectPath(assets[1].ID), 10, 2);
  };
  auto report = s->ResumeIncomplete(ctx);
  seams->deletionStep = nullptr;
  ASSERT_THAT(report, base::IsOk());
  // The stage is still "planned" because the resume fills the record before the run starts. The
  // runner moves on its own copy, and the catalogue holds "failed" afterwards, as checked below.
  EXPECT_EQ(report->Records, (std::vector<ResumeRecord>{{"lifecycle_operation", op.ID, "planned", "failed", "permanent"}}));
  EXPECT_EQ(report->Failed, 1);
  EXPECT_FALSE(exists(assets[0].ID));
  EXPECT_FALSE(fs::exists(objectPath(assets[0].ID)));
  EXPECT_TRUE(exists(assets[1].ID) && exists(assets[2].ID));
  EXPECT_TRUE(fs::is_regular_file(objectPath(assets[2].ID)));
  auto stored = cat().GetLifecycleOperation(ctx, op.ID);
  ASSERT_THAT(stored, base::IsOk());
  EXPECT_EQ(stored->Stage, "failed");
  EXPECT_EQ(incompleteJournals(), 0);
  // A failed journal no longer counts as unfinished work, so unlisting, refused while it was
  // waiting, is possible again.
  EXPECT_THAT(s->HideAsset(ctx, assets[2].ID), base::IsOk());
}

TEST_F(LifecycleTest, FailedProtectionRecordsGoAtUnlockExceptFastOnes) {
  auto ids = importFiles({"kept.mkv"});
  ASSERT_EQ(ids.size(), 1u);
  // A Secure Mode protection that failed for good: its object (if any)
  // and its source stay where they are.
  catalogue::Asset secure = asset(ids["kept.mkv"]);
  // Starts from a valid imported record and changes its identity, names and state, so the error
  // state is what sets it apart.
  secure.ID = catalogue::NewID();
  secure.OpaqueBasename = secure.ID + ".bak";
  secure.State = std::string(catalogue::kAssetError);
  secure.Private.RelativePath = "failed.mkv";
  secure.Private.OriginalName = "failed.mkv";
  put(secure);
  writeBytes(at("failed.mkv"), 100, 3);
  writeBytes(objectPath(secure.ID), 200, 4);
  // Differs from the secure record in its protection mode, besides its names. That mode decides
  // which of the two is kept.
  catalogue::Asset fast = secure;
  fast.ID = catalogue::NewID();
  fast.OpaqueBasename = fast.ID + ".bak";
  fast.Private.ProtectionMode = "fast";
  fast.Private.RelativePath = "fast.mkv";
  put(fast);

  EXPECT_THAT(s->HideAsset(ctx, secure.ID), base::ErrorIs(ErrLifecycleWorkIncomplete));
  EXPECT_THAT(s->HardDeleteAssets(ctx, {secure.ID}).err, base::ErrorIs(ErrLifecycleWorkIncomplete));

  auto report = s->ResumeIncomplete(ctx);
  ASSERT_THAT(report, base::IsOk());
  // The Fast Mode record comes first whatever order the catalogue lists them in: it is reported
  // during the loop over the assets, while removals are reported after their journal has
  // completed.
  EXPECT_EQ(report->Records,
            (std::vector<ResumeRecord>{{"asset", fast.ID, "error", "skipped", "fast_protection_failed"},
                                       {"asset", secure.ID, "error", "removed", "failed_protection_record_removed"}}));
  EXPECT_FALSE(exists(secure.ID));
  EXPECT_TRUE(exists(fast.ID));
  EXPECT_TRUE(fs::is_regular_file(at("failed.mkv")));
  EXPECT_TRUE(fs::is_regular_file(objectPath(secure.ID)));
  EXPECT_EQ(incompleteJournals(), 0);
}

// The restore journals stood in: each restore writes the plain file back
// and marks the item restored, failing for the names in failOn.
class RestoreGroupTest : public LifecycleTest {
protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    // restoreEvents reads developer diagnostics, so they are switched on before any restore runs.
    ASSERT_THAT(s->SetDeveloperDiagnosticsEnabled(true), base::IsOk());
    c = ServiceTestAccess::catalogue(*s);
    seams->restoreSecure = [this](const base::Context&, const RestoreProgressFunc& progress,
                                  const catalogue::Asset& a) -> base::Result<std::string> {
      // Counted before the failure check, so restores holds attempts, not successes.
      ++restores[a.Private.OriginalName];
      // Fails before the file or the record is touched, so the item keeps its state and a retry
      // can restore it.
      if (failOn.contains(a.Private.OriginalName)) return base::NewError("stand-in restore failed");
      RestoreProgress p;
      p.Phase = "restoring";
      p.Name = "journal's own name";
      // Half-way progress: an imported file of the default 4000 bytes reports 2000 of 4000.
      p.BytesProcessed = a.Private.PlaintextSize / 2;
      p.BytesTotal = a.Private.PlaintextSize;
      progress(p);
      std::string rel = a.Private.RelativePath;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      // Ten bytes are enough, since verifyRestored below asks whether the file exists and doesn't
      // compare its content.
      writeBytes(at(rel), 10, 1);
      catalogue::Asset restored = a;
      restored.State = std::string(catalogue::kAssetRestored);
      // Storing the restored state is what lets a second call tell that this member is already
      // back.
      ZV_TRY(c->PutAsset(base::Context(), restored));
      return at(rel);
    };
    seams->verifyRestored = [this](const base::Context&, const std::string&, const catalogue::Asset& a) -> base::Status {
      std::string rel = a.Private.RelativePath;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      return fs::exists(at(rel)) ? base::Ok() : base::Status(base::NewError("not restored"));
    };
    seams->finalizeRestored = [this](const base::Context&, const catalogue::StorageRoot&,
                                     const std::vector<catalogue::Asset>& assets, bool wholeRoot) -> base::Status {
      // These tests restore single items and their groups, so a clean-up of a whole root would be
      // wrong here.
      EXPECT_FALSE(wholeRoot);
      for (const auto& a : assets) finalised.push_back(a.Private.OriginalName);
      return base::Ok();
    };
  }
  std::vector<std::string> restoreEvents() {
    auto events = s->ListDeveloperDiagnosticEvents(ctx, {"Restore"});
    EXPECT_THAT(events, base::IsOk());
    std::vector<std::string> names;
    if (events.ok()) {
      for (const auto& e : *events) names.push_back(e.Name);
    }
    return names;
  }

  std::shared_ptr<catalogue::Catalogue> c;
  std::map<std::string, int> restores;
  std::set<std::string> failOn;
  std::vector<std::string> finalised;
};

TEST_F(RestoreGroupTest, AMediaItemComesBackWithItsSubtitlesAndARetryResumes) {
  auto ids = importFiles({"film.mkv", "film.en.mkv", "film.fr.mkv", "film.de.mkv"});
  ASSERT_EQ(ids.size(), 4u);
  const std::string film = ids["film.mkv"];
  for (const char* rel : {"film.en.mkv", "film.fr.mkv", "film.de.mkv"}) makeSubtitleOf(ids[rel], film);
  catalogue::Asset hidden = asset(ids["film.de.mkv"]);
  // A hidden subtitle is no member of the group: of four files three are restored, hence the
  // FileTotal of 3 further down.
  hidden.State = std::string(catalogue::kAssetHidden);
  put(hidden);

  std::vector<RestoreProgress> records;
  auto collect = [&](const RestoreProgress& p) { records.push_back(p); };
  failOn = {"film.fr.mkv"};
  auto failed = s->RestoreAssetWithProgress(ctx, film, collect);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Text().starts_with("library: restore group needs attention at film.fr.mkv: "))
      << failed.error().Text();
  // The film is back already, but nothing is finalised while a member is missing. Clean-up waits
  // for the whole group.
  EXPECT_TRUE(finalised.empty());
  EXPECT_EQ(asset(film).State, "restored");

  failOn.clear();
  records.clear();
  auto path = s->RestoreAssetWithProgress(ctx, film, collect);
  ASSERT_THAT(path, base::IsOk());
  EXPECT_EQ(*path, at("film.mkv"));
  // The first member was restored once; the hidden subtitle never.
  EXPECT_EQ(restores, (std::map<std::string, int>{{"film.mkv", 1}, {"film.en.mkv", 1}, {"film.fr.mkv", 2}}));
  // The retry finalises all three members, including the two restored by the failed call, in group
  // order with the film first.
  EXPECT_EQ(finalised, (std::vector<std::string>{"film.mkv", "film.en.mkv", "film.fr.mkv"}));
  // The "complete" record of each member in group order, the journal's own
  // records relabelled with the member's place and name.
  std::vector<std::int64_t> completeAt;
  for (const auto& r : records) {
    EXPECT_EQ(r.FileTotal, 3);
    if (r.Phase == "complete") {
      completeAt.push_back(r.FileIndex);
    } else {
      EXPECT_EQ(r.Phase, "restoring");
      EXPECT_NE(r.Name, "journal's own name");
      // The film came back in the failed call, so it sends "complete" in the retry but no
      // "restoring" record. Progress of actual work can start at the second place at the earliest.
      EXPECT_GE(r.FileIndex, 2);
    }
  }
  EXPECT_EQ(completeAt, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(records.front().Name, "film.mkv");
  EXPECT_EQ(records.back().DetailMessage->Key, "manage_media.instruction.restored_with_linked_subtitle_files");
  // A group restore leaves no events in the Restore category, whereas the single items of the
  // batch test below do.
  EXPECT_EQ(restoreEvents(), std::vector<std::string>{});
  EXPECT_EQ(asset(hidden.ID).State, "hidden");
}

TEST_F(RestoreGroupTest, AMemberOnAnotherRootStopsTheGroup) {
  auto ids = importFiles({"film.mkv", "film.en.mkv"});
  ASSERT_EQ(ids.size(), 2u);
  catalogue::StorageRoot other;
  other.ID = catalogue::NewID();
  other.Path = dir.file("other");
  other.Active = true;
  fs::create_directories(other.Path);
  ASSERT_THAT(cat().AddStorageRoot(ctx, other), base::IsOk());
  makeSubtitleOf(ids["film.en.mkv"], ids["film.mkv"]);
  catalogue::Asset sub = asset(ids["film.en.mkv"]);
  // The subtitle's record now points at a root other than its film's, although its file hasn't
  // moved.
  sub.StorageRootID = other.ID;
  put(sub);
  EXPECT_THAT(s->RestoreAsset(ctx, ids["film.mkv"]), base::ErrorIs(ErrLifecycleWorkIncomplete));
  // The film is restored before the mismatch stops the group, so the roots aren't compared ahead
  // of the first member. As finalised stays empty, the clean-up step isn't reached.
  EXPECT_EQ(asset(ids["film.mkv"]).State, "restored");
  EXPECT_TRUE(finalised.empty());
}

TEST_F(RestoreGroupTest, RestoreAndRemoveGoesOnPastAFailedItem) {
  auto ids = importFiles({"one.mkv", "two.mkv", "three.mkv"});
  ASSERT_EQ(ids.size(), 3u);
  failOn = {"two.mkv"};
  std::vector<RestoreProgress> records;
  LifecycleOutcome out = s->RestoreAndRemoveAssetsWithProgress(
      ctx, {ids["one.mkv"], ids["two.mkv"], ids["three.mkv"]}, [&](const RestoreProgress& p) { records.push_back(p); });
  EXPECT_EQ(out.err.Text(), "one or more media items could not be restored and removed safely");
  EXPECT_EQ(out.result.Requested, 3);
  EXPECT_EQ(out.result.Completed, 2);
  // The hook's error has no code of its own, so it is reported under the general one.
  EXPECT_EQ(out.result.Failed, (std::vector<LifecycleFailure>{{ids["two.mkv"], "operation_failed"}}));
  // All three names were tried: the failure of the second item didn't keep the third from its
  // turn.
  EXPECT_EQ(restores.size(), 3u);
  std::vector<RestoreProgress> failedRecords;
  for (const auto& r : records) {
    if (r.Phase == "failed") failedRecords.push_back(r);
    EXPECT_EQ(r.FileTotal, 3);
  }
  ASSERT_EQ(failedRecords.size(), 1u);
  // Index and total count the items of the batch, so the failed second item reports 2 of 3.
  EXPECT_EQ(failedRecords[0].FileIndex, 2);
  EXPECT_EQ(failedRecords[0].Name, "two.mkv");
  EXPECT_EQ(asset(ids["one.mkv"]).State, "hidden");
  // The failed item isn't hidden and keeps its protected state, and it gets no exclusion: the list
  // below has two entries for three requested items.
  EXPECT_EQ(asset(ids["two.mkv"]).State, "encrypted");
  // Single Secure items record their start, progress and end.
  const auto events = restoreEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "AssetRestoreCompleted"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "AssetRestoreFailed"), 1);

  // Removing a restore-and-remove exclusion gives the item back its
  // restored state: its object is gone.
  auto exclusions = s->ListMediaExclusions(ctx);
  ASSERT_THAT(exclusions, base::IsOk());
  ASSERT_EQ(exclusions->size(), 2u);
  EXPECT_EQ((*exclusions)[0].Reason, "restore_and_remove");
  ASSERT_THAT(s->RemoveMediaExclusion(ctx, (*exclusions)[0].ID), base::IsOk());
  EXPECT_EQ(asset((*exclusions)[0].AssetID).State, "restored");
}

}  // namespace
}  // namespace zelvane::library
