// The Secure Mode restore journal: real containers restored in place
// through the Service, the journal stopped, killed and fed bad input at its
// named points, and the resume at the next unlock.
#include "library/secure_restore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/bytes.h"
#include "base/file.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/test_util.h"
#include "crypto/crypto.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "cryptofile/writer.h"
#include "library/import_job.h"
#include "library/family_views.h"
#include "library/folder_restore.h"
#include "library/leases.h"
#include "library/lifecycle.h"
#include "library/restore_waiting.h"
#include "library/root_paths.h"
#include "library/scan_import.h"
#include "library/startup.h"
#include "library/test_support.h"
#include "operations/operation.h"
#include "platform/confine.h"
#include "platform/creation_mode.h"
#include "rootid/rootid.h"
#include "storage/storage.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes its argument by value, so the caller's string stays as it was: "Films/movie.mkv" gives
// "Films\movie.mkv". The container header and the catalogue row both get this form, while the
// tests name files with forward slashes; tempOf goes the other way.
std::string canonicalOf(std::string rel) {
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return rel;
}

// Secure Mode items whose containers are written straight into the hidden
// store of one root, under the Main key unless told otherwise.
class SecureRestoreTest : public ServiceFixture {
protected:
  // The Service is unlocked before attach, which sets hooks on the running instance, and the
  // folder exists before its root row is asked for. The row's ID is kept because protect writes it
  // into each asset it makes.
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    attach();
    rootPath = dir.file("root");
    fs::create_directories(rootPath);
    auto root = ServiceTestAccess::ensureStorageRoot(*s, rootPath, false);
    ASSERT_THAT(root, base::IsOk());
    rootID = root->ID;
  }
  // Seams and settings of a freshly unlocked Service.
  void attach() {
    ServiceTestAccess::setStableDelay(*s, 30ms);
    seams = std::make_shared<lifecycleTestSeams>();
    // The hook looks at onStep each time a point is reached instead of copying it, so a test can
    // set or clear its action at any moment without installing the seams again. An empty onStep
    // lets the journal run through.
    seams->secureRestoreStep = [this](std::string_view point) {
      if (onStep) onStep(point);
    };
    ServiceTestAccess::setLifecycleSeams(*s, seams);
  }

  std::string at(const std::string& rel) const { return rootPath + "/" + rel; }
  // Holds for containers that protect wrote; the same name goes into the row's OpaqueBasename, and
  // the two must stay equal for the restore to find the file.
  std::string containerPath(const std::string& id) const { return at(".zelvane/" + id + ".bak"); }

  // Writes the container first and its catalogue row second, then returns the new ID. The plain
  // original is not put on disk, so its place starts out free. Without a key the container is
  // wrapped under the Service's media key; passing another one gives an item that the ring cannot
  // open.
  std::string protect(const std::string& rel, const base::Bytes& plain, const cryptofile::Key* key = nullptr) {
    const std::string id = catalogue::NewID();
    fs::create_directories(at(".zelvane"));
    cryptofile::EncryptOptions eo;
    eo.Key = cryptofile::Key::CopyOf(key ? key->view() : ServiceTestAccess::mediaKey(*s).view());
    // The header carries the ID as raw bytes, while the file name and the row use its hex text.
    // The copy takes its length from the decoded text, so an ID must not decode to more bytes than
    // the header's array holds.
    auto raw = base::HexDecode(id);
    std::copy(raw->begin(), raw->end(), eo.Header.AssetID.begin());
    eo.Header.OriginalName = fs::path(rel).filename().string();
    eo.Header.RelativePath = canonicalOf(rel);
    // Chunks of 262144 bytes, so that even the 300000-byte items of these tests cross a chunk
    // boundary.
    eo.ChunkSize = 256 * 1024;
    // Declared outside the block below so that the size and digest outlive the output file, whose
    // handle goes out of scope before the row is written.
    cryptofile::EncryptResult written;
    {
      auto out = base::File::Open(containerPath(id), O_RDWR | O_CREAT | O_EXCL, 0600);
      EXPECT_THAT(out, base::IsOk());
      base::BytesReader src(plain);
      auto enc = cryptofile::Encrypt(ctx, &src, cryptofile::WriteSeeker(&*out), plain.size(), eo);
      EXPECT_THAT(enc, base::IsOk());
      written = *enc;
    }
    // The row has to agree with the container: same name and path as the header, and the size and
    // SHA-256 that the encryptor reported. Those last two are what the journal proves the restored
    // output against, so a wrong value here would make a good container fail its restore.
    catalogue::Asset a;
    a.ID = id;
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = std::string(catalogue::kAssetEncrypted);
    a.StorageRootID = rootID;
    a.OpaqueBasename = id + ".bak";
    a.Private.Version = 1;
    a.Private.OriginalName = eo.Header.OriginalName;
    a.Private.RelativePath = canonicalOf(rel);
    a.Private.Facts.MIMEType = "video/x-matroska";
    a.Private.ProtectionMode = "secure";
    a.Private.PlaintextSize = written.PlaintextSize;
    a.Private.PlaintextSHA256 = written.PlaintextSHA256;
    EXPECT_THAT(cat().PutAsset(ctx, a), base::IsOk());
    return id;
  }

  // A failed listing is recorded as a test failure and returned as an empty list, so callers need
  // no check of their own. Records at "complete" or "failed" are not in it.
  std::vector<operations::Record> incomplete() {
    auto listed = cat().ListIncompleteOperations(ctx);
    EXPECT_THAT(listed, base::IsOk());
    return listed.ok() ? *listed : std::vector<operations::Record>{};
  }
  // The one incomplete record, or an empty one.
  operations::Record only() {
    // Any count but one fails the test, yet still returns a record with empty fields, so the
    // caller runs on. A test that leaves a stuck record behind must delete it before a later block
    // calls this.
    auto all = incomplete();
    EXPECT_EQ(all.size(), 1u);
    return all.size() == 1 ? all.front() : operations::Record{};
  }
  // Reads the record by its ID, so it also works for one that has left the incomplete list, such
  // as a "failed" one. An error comes back as its text in parentheses, which equals no stage name
  // and shows the cause in the failed comparison.
  std::string stageOf(const std::string& recordID) {
    auto r = cat().GetOperation(ctx, recordID);
    return r.ok() ? r->Stage : "(" + r.error().Text() + ")";
  }
  // Built from the record's plan and not from what is on disk, so the path can be used to check
  // that the temporary is gone as well as that it is there.
  std::string tempOf(const operations::Record& r) {
    std::string rel = r.Plan.TempRelative;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return at(rel);
  }
  // Opens the container with the Service's current media key and has the reader verify it in full.
  // A missing file, another key and damaged content all give false. The reader works through a
  // pointer to f, so f has to stay open until the reader is closed.
  bool containerVerifies(const std::string& id) {
    auto f = base::File::Open(containerPath(id), O_RDONLY);
    if (!f.ok()) return false;
    auto size = f->Size();
    auto opened = cryptofile::Open(&*f, *size, ServiceTestAccess::mediaKey(*s));
    if (!opened.ok()) return false;
    const bool ok = (*opened)->Verify(ctx).ok();
    (void)(*opened)->Close();
    return ok;
  }
  std::string assetState(const std::string& id) {
    auto a = cat().GetAsset(ctx, id);
    return a.ok() ? a->State : "(" + a.error().Text() + ")";
  }
  // Runs one resume pass by hand, as the step after an unlock. A record that is skipped or failed
  // does not make the pass itself fail; its outcome stands in the report, so the tests look there.
  ResumeReport resume() {
    auto r = s->ResumeIncomplete(ctx);
    EXPECT_THAT(r, base::IsOk());
    return r.ok() ? *r : ResumeReport{};
  }
  // The reasons of the Secure restores the resume skipped.
  static std::vector<std::string> skipped(const ResumeReport& r) {
    std::vector<std::string> out;
    for (const ResumeRecord& rec : r.Records) {
      // Completed restores add no entry to Records, only to the counters, so they cannot turn up
      // here. Returning the reasons as a list lets a comparison with a one-element vector prove
      // both the reason and that one record was skipped.
      if (rec.Kind == "secure_restore" && rec.Outcome == "skipped") out.push_back(rec.Reason);
    }
    return out;
  }

  std::string rootPath, rootID;
  std::shared_ptr<lifecycleTestSeams> seams;
  // The action for the journal's named points. It runs inside the restore under the Service's
  // lock, so it must not go back through the Service or its catalogue. Clear it before the locals
  // it captures by reference go out of scope and before a resume that should run undisturbed.
  std::function<void(std::string_view)> onStep;
};

// The phases of a run in order, one entry per run of equal phases.
std::vector<std::string> phasesOf(const std::vector<RestoreProgress>& seen) {
  std::vector<std::string> out;
  for (const RestoreProgress& p : seen) {
    // Compared with the last entry alone, so a phase that comes back later is listed again:
    // restoring, restoring, verifying, restoring gives three entries, and a wrong order shows.
    if (out.empty() || out.back() != p.Phase) out.push_back(p.Phase);
  }
  return out;
}

// The phases of a restore that runs through in one go. It serves both as the expected order and,
// for an empty item, as the exact number of reports.
const std::vector<std::string> kAllPhases = {"restoring", "verifying", "published", "confirming", "complete"};

// ---- End to end ----

TEST_F(SecureRestoreTest, FfmpegMediaImportedThroughTheServiceComesBackByteExact) {
  // Without the program the whole test is skipped, not failed. The Big.mkv case below needs no
  // encoder, but it is skipped along with the rest.
  const std::string ffmpeg = findProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  fs::create_directories(at("Holiday"));
  // The lavfi sources generate picture and sound, so the test needs no media of its own and still
  // imports real MP4 and M4A files.
  ASSERT_EQ(runProgram(ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=320x240:rate=25:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                at("Holiday/Beach.mp4")}),
            0);
  ASSERT_EQ(runProgram(ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=550:duration=2", "-c:a", "aac", at("Holiday/Waves.m4a")}),
            0);
  // Over several 1 MiB pieces and container chunks, not a multiple of either.
  writeBytes(at("Big.mkv"), 3 * 1024 * 1024 + 4321, 7);
  // Read before the import, because the import takes the originals away; these copies are the
  // reference for the byte comparison after each restore.
  std::map<std::string, base::Bytes> before;
  for (const char* rel : {"Holiday/Beach.mp4", "Holiday/Waves.m4a", "Big.mkv"}) before[rel] = readAll(at(rel));

  ImportOutcome imported = s->ImportFolder(ctx, rootPath);
  ASSERT_THAT(imported.err, base::IsOk());
  ASSERT_EQ(imported.result.Imported.size(), 3u);
  for (const auto& [rel, bytes] : before) EXPECT_FALSE(fs::exists(at(rel))) << rel;

  for (const AssetView& v : imported.result.Imported) {
    std::string rel = v.RelativePath;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    SCOPED_TRACE(rel);
    auto asset = cat().GetAsset(ctx, v.ID);
    ASSERT_THAT(asset, base::IsOk());
    // Asked of the asset row and not of containerPath, since the import and not protect chose
    // where this container lies.
    std::string container = protectedRelativeForAsset(*asset);
    std::replace(container.begin(), container.end(), '\\', '/');
    ASSERT_TRUE(fs::exists(at(container)));

    std::vector<RestoreProgress> seen;
    auto path = s->RestoreAssetWithProgress(ctx, v.ID, [&](const RestoreProgress& p) { seen.push_back(p); });
    ASSERT_THAT(path, base::IsOk());
    EXPECT_EQ(*path, at(rel));
    EXPECT_EQ(readAll(at(rel)), before[rel]);
    EXPECT_FALSE(fs::exists(at(container)));
    EXPECT_EQ(assetState(v.ID), "restored");
    EXPECT_TRUE(incomplete().empty());
    struct stat st {};
    ASSERT_EQ(::stat(at(rel).c_str(), &st), 0);
    // The temporary is created 0600. The published file has to end with the platform's ordinary
    // creation mode, or the user would get back a file that is more private than one made in the
    // usual way.
    EXPECT_EQ(st.st_mode & 07777, platform::DefaultFileMode());
    // The temporary is made in the original's own folder, so that is the place where a leftover
    // would be found.
    for (const auto& e : fs::directory_iterator(fs::path(at(rel)).parent_path())) {
      EXPECT_EQ(e.path().filename().string().rfind(".zelvane-restore-", 0), std::string::npos) << e.path();
    }

    // Every pass starts at 0 and ends at the size; "complete" comes once,
    // after the rest.
    const std::uint64_t size = before[rel].size();
    EXPECT_EQ(phasesOf(seen), kAllPhases);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const RestoreProgress& p = seen[i];
      EXPECT_EQ(p.Name, fs::path(rel).filename().string());
      EXPECT_EQ(p.BytesTotal, size);
      EXPECT_TRUE(p.RootID.empty() && p.FileIndex == 0 && !p.DetailMessage);
      const bool firstOfPhase = i == 0 || seen[i - 1].Phase != p.Phase;
      const bool lastOfPhase = i + 1 == seen.size() || seen[i + 1].Phase != p.Phase;
      // "complete" is a single report, which makes it both the first and the last of its phase. It
      // carries the full size, so it is left out of the check for 0 and covered by the check for
      // the size.
      if (firstOfPhase && p.Phase != "complete") {
        EXPECT_EQ(p.BytesProcessed, 0u) << p.Phase;
      }
      if (lastOfPhase) {
        EXPECT_EQ(p.BytesProcessed, size) << p.Phase;
      }
    }
    // phasesOf folds equal neighbours into one entry, so a doubled "complete" would pass the
    // comparison above; it has to be counted separately.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const RestoreProgress& p) { return p.Phase == "complete"; }),
              1);
    EXPECT_EQ(seen.back().Detail, "Original file restored and verified");
  }
}

// A folder imported into the library has no protected-folder record of its
// own: the storage view still counts what the Library lists, and the
// folder's restore brings every item back.
TEST_F(SecureRestoreTest, AnImportedFolderCountsAndRestoresItsItems) {
  const std::vector<std::string> rels = {"Trip/One.mkv", "Trip/Two.mkv", "Three.mkv"};
  fs::create_directories(at("Trip"));
  std::map<std::string, base::Bytes> before;
  for (std::size_t i = 0; i < rels.size(); ++i) {
    // Sizes 5000, 5001 and 5002: were two items restored into each other's place, the byte
    // comparison would show it.
    writeBytes(at(rels[i]), 5000 + i, static_cast<int>(i) + 1);
    before[rels[i]] = readAll(at(rels[i]));
  }
  ImportOutcome imported = s->ImportFolder(ctx, rootPath);
  ASSERT_THAT(imported.err, base::IsOk());
  ASSERT_EQ(imported.result.Imported.size(), rels.size());
  auto asset = cat().GetAsset(ctx, imported.result.Imported[0].ID);
  ASSERT_THAT(asset, base::IsOk());
  // Taken from an imported asset rather than from the fixture's rootID, so the test does not
  // depend on which root row the import filed its items under.
  const std::string importedRoot = asset->StorageRootID;
  ASSERT_FALSE(cat().GetFolderRecordByRoot(ctx, importedRoot).ok());

  // Looks the folder up afresh on each call. An empty result is a valid answer, since a folder
  // with nothing left to restore may leave the list.
  auto viewOf = [&]() -> std::optional<FolderView> {
    auto views = s->ListFolderViews(ctx);
    EXPECT_THAT(views, base::IsOk());
    if (views.ok()) {
      for (const FolderView& v : *views) {
        if (v.ID == importedRoot) return v;
      }
    }
    return std::nullopt;
  };
  std::optional<FolderView> listed = viewOf();
  ASSERT_TRUE(listed.has_value());
  FolderView view = *listed;
  EXPECT_EQ(view.ProtectedPlayable, 3);
  EXPECT_TRUE(view.RestoreAvailable);
  EXPECT_EQ(view.ProtectionMethod, "secure");
  EXPECT_EQ(view.LifecycleState, "FullyProtected");
  // Only looking: the view writes no record.
  EXPECT_FALSE(cat().GetFolderRecordByRoot(ctx, importedRoot).ok());

  // One item restored on its own no longer counts.
  ASSERT_THAT(s->RestoreAsset(ctx, imported.result.Imported[0].ID), base::IsOk());
  listed = viewOf();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->ProtectedPlayable, 2);

  // One of the three items is already back, so this run has two left to restore. The loop after it
  // compares all three files, which also proves that the run left the first one alone.
  FolderRestoreOutcome run = s->RestoreFolder(ctx, importedRoot);
  ASSERT_THAT(run.err, base::IsOk());
  EXPECT_EQ(run.result.Restored, 2);
  for (const auto& [rel, bytes] : before) EXPECT_EQ(readAll(at(rel)), bytes) << rel;
  // A restored folder leaves the list, or stays with nothing protected.
  listed = viewOf();
  if (listed) {
    EXPECT_EQ(listed->ProtectedPlayable, 0);
    EXPECT_FALSE(listed->RestoreAvailable);
  }
}

// What the pages list follows the records after each step: books count
// as protected items; a file restored to a plain file is a plain library
// item, never offered as new; one restored and removed is listed once among
// the removed items and nowhere else, until it is brought back.
TEST_F(SecureRestoreTest, TheListsFollowTheRecordsThroughImportRestoreAndRemoval) {
  const std::vector<std::string> rels = {"Film.mkv", "Other.mkv", "Books/a.epub", "Books/b.cbz", "Books/c.pdf"};
  fs::create_directories(at("Books"));
  for (std::size_t i = 0; i < rels.size(); ++i) writeBytes(at(rels[i]), 4000 + i, static_cast<int>(i) + 1);
  ImportOutcome imported = s->ImportFolder(ctx, rootPath);
  ASSERT_THAT(imported.err, base::IsOk());
  ASSERT_EQ(imported.result.Imported.size(), rels.size());
  std::map<std::string, std::string> ids;
  // Keyed by bare file name without the folder, which works because the five names differ from one
  // another.
  for (const AssetView& v : imported.result.Imported) ids[v.Name] = v.ID;
  const std::string root = cat().GetAsset(ctx, ids["Film.mkv"])->StorageRootID;

  // Gives -1 when the root is not listed at all, so a vanished folder cannot be taken for one with
  // no protected items.
  auto protectedCount = [&]() -> std::int64_t {
    auto views = s->ListFolderViews(ctx);
    EXPECT_THAT(views, base::IsOk());
    for (const FolderView& v : views.ok() ? *views : std::vector<FolderView>{}) {
      if (v.ID == root) return v.ProtectedPlayable;
    }
    return -1;
  };
  // The plain rows of the root after a refresh the user asked for, by name,
  // with whether each is offered as new.
  auto plainAfterRefresh = [&]() {
    EXPECT_THAT(s->RefreshRoot(ctx, root).err, base::IsOk());
    std::map<std::string, bool> out;
    auto rows = cat().ListIndexedMediaOfRoot(ctx, root);
    EXPECT_THAT(rows, base::IsOk());
    for (const auto& r : rows.ok() ? *rows : std::vector<catalogue::IndexedMedia>{}) {
      if (r.Private.Kind == catalogue::kMediaIndexUnprotected) out[r.Private.OriginalName] = r.Private.PendingReview;
    }
    return out;
  };
  auto removed = [&]() {
    std::vector<std::pair<std::string, std::string>> out;
    auto listed = s->ListMediaExclusions(ctx);
    EXPECT_THAT(listed, base::IsOk());
    for (const ExclusionView& v : listed.ok() ? *listed : std::vector<ExclusionView>{}) out.emplace_back(v.Name, v.Reason);
    return out;
  };
  using Removed = std::vector<std::pair<std::string, std::string>>;

  // Two films and three books make 5. The count is taken again after the refresh, since a rescan
  // must not change what counts as protected; each restore below then lowers it by one, to 4 and
  // to 3.
  EXPECT_EQ(protectedCount(), 5);
  EXPECT_TRUE(plainAfterRefresh().empty());
  EXPECT_EQ(protectedCount(), 5);

  ASSERT_THAT(s->RestoreAsset(ctx, ids["Film.mkv"]), base::IsOk());
  EXPECT_EQ(protectedCount(), 4);
  EXPECT_EQ(plainAfterRefresh(), (std::map<std::string, bool>{{"Film.mkv", false}}));
  EXPECT_TRUE(removed().empty());

  LifecycleOutcome out = s->RestoreAndRemoveAssets(ctx, {ids["Other.mkv"]});
  ASSERT_THAT(out.err, base::IsOk());
  EXPECT_EQ(out.result.Completed, 1);
  EXPECT_TRUE(fs::exists(at("Other.mkv")));
  EXPECT_EQ(protectedCount(), 3);
  // Other.mkv lies on disk as a plain file like Film.mkv, yet the refresh must leave it out: its
  // exclusion outweighs its presence in the folder.
  EXPECT_EQ(plainAfterRefresh(), (std::map<std::string, bool>{{"Film.mkv", false}}));
  EXPECT_EQ(removed(), (Removed{{"Other.mkv", "restore_and_remove"}}));

  // Brought back: a plain library item like the other restored file.
  auto listed = s->ListMediaExclusions(ctx);
  ASSERT_THAT(listed, base::IsOk());
  // The comparison above found exactly one exclusion, so the front of the list is the entry of
  // Other.mkv.
  ASSERT_THAT(s->RemoveMediaExclusion(ctx, listed->front().ID), base::IsOk());
  EXPECT_TRUE(removed().empty());
  EXPECT_EQ(plainAfterRefresh(), (std::map<std::string, bool>{{"Film.mkv", false}, {"Other.mkv", false}}));
  // Bringing an item back lifts its exclusion and does not protect it again, so the count stays at
  // the three books.
  EXPECT_EQ(protectedCount(), 3);
}

TEST_F(SecureRestoreTest, AnEmptyItemReportsEachPassOnceAndComesBackEmpty) {
  const std::string id = protect("Notes/empty.mkv", {});
  std::vector<RestoreProgress> seen;
  auto path = s->RestoreAssetWithProgress(ctx, id, [&](const RestoreProgress& p) { seen.push_back(p); });
  ASSERT_THAT(path, base::IsOk());
  EXPECT_TRUE(fs::is_regular_file(at("Notes/empty.mkv")));
  EXPECT_EQ(fs::file_size(at("Notes/empty.mkv")), 0u);
  EXPECT_FALSE(fs::exists(containerPath(id)));
  // For a size of 0 the report at the start and the one at the total are the same report, 0 of 0.
  // Each pass therefore sends one report instead of two, and the number of reports equals the
  // number of phases.
  ASSERT_EQ(seen.size(), kAllPhases.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].Phase, kAllPhases[i]);
    EXPECT_EQ(seen[i].BytesProcessed, 0u);
    EXPECT_EQ(seen[i].BytesTotal, 0u);
  }
  EXPECT_EQ(seen[0].Detail, "Authenticating and restoring the protected file");
}

// ---- The pieces ----

TEST(SecureRestoreProgress, EachPassIsThrottledOnTheInjectedClockAndPublishErrorsMap) {
  // This clock moves only when Advance is called, so the 125 ms limit can be tested to the
  // millisecond without waiting.
  base::FakeClock clock;
  std::vector<std::uint64_t> sent;
  auto f = throttledRestoreProgress([&](const RestoreProgress& p) { sent.push_back(p.BytesProcessed); }, "a.mkv",
                                    "verifying", "Verifying the complete restored output", clock);
  f(0, 100);
  f(10, 100);  // at once after the first: dropped
  clock.Advance(124ms);
  // 124 ms after the report of 0, one short of the interval, so it is dropped. A dropped report
  // does not restart the interval: 30 follows 1 ms later and goes out, because the time is counted
  // from the last report sent.
  f(20, 100);
  clock.Advance(1ms);
  f(30, 100);  // 125 ms after the last one sent
  f(40, 100);
  f(100, 100);  // the last always goes out
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{0, 30, 100}));
  EXPECT_EQ(throttledRestoreProgress(nullptr, "a", "b", "c", clock), nullptr);

  // An error of the same publishing step with another cause. It must pass unchanged, or a full
  // disk would be shown to the user as a name that is already taken.
  const base::Error other = base::NewError("storage: commit rename: no space left on device");
  EXPECT_EQ(mapRestorePublishError(storage::ErrDestinationExists), ErrOriginalFilenameExists);
  EXPECT_EQ(mapRestorePublishError(base::PathErr("rename", "/r/a.mkv", EEXIST)), ErrOriginalFilenameExists);
  EXPECT_EQ(mapRestorePublishError(other), other);
}

// A source that holds fewer bytes than it is asked for, or fails.
class partialSource final : public base::ReaderAt {
public:
  partialSource(base::Bytes data, base::Error failAt = {}) : data_(std::move(data)), fail_(std::move(failAt)) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    // With an error set, each read fails before the data is looked at; the default empty error
    // means that reads succeed.
    if (fail_) return {0, fail_};
    if (off >= static_cast<std::int64_t>(data_.size())) return {0, base::ErrEOF};
    // A read across the end gives what is left together with end-of-file. With 2097156 bytes held,
    // a request for 5 at offset 2097152 gets 4 bytes and ErrEOF; a request that ends exactly at
    // the last byte gets no error.
    const std::size_t n = std::min(buf.size(), data_.size() - static_cast<std::size_t>(off));
    std::copy_n(data_.begin() + off, n, buf.begin());
    return {n, n < buf.size() ? base::ErrEOF : base::Error()};
  }

private:
  base::Bytes data_;
  base::Error fail_;
};

TEST(SecureRestoreTemporary, WritesExclusivelyAndLeavesNothingBehindOnFailure) {
  TempFolder dir;
  auto root = platform::ConfinedRoot::Open(dir.path().string());
  ASSERT_THAT(root, base::IsOk());
  auto folder = root->OpenDir("");
  ASSERT_THAT(folder, base::IsOk());
  // Two full 1 MiB pieces and 5 bytes more, so the last piece is a partial one and a mistake at a
  // piece boundary would change the result.
  const base::Bytes plain = randomBytes(2 * 1024 * 1024 + 5, 3);
  const crypto::Digest digest = crypto::Sha256(plain);
  base::FakeClock clock;
  const std::string name = ".zelvane-restore-x.tmp";

  // Cancelled before the write begins, so that case meets a dead context from its first check on.
  auto [cancelled, cancel] = base::WithCancel(base::Context());
  cancel();
  crypto::Digest otherDigest = digest;
  // One flipped bit in the expected digest stands for content that differs while every read
  // succeeds and the size is right; only the comparison at the end can refuse it.
  otherDigest[0] ^= 1;
  struct tc {
    std::string what;
    base::Bytes source;
    base::Error readError;
    std::uint64_t size;
    crypto::Digest sha;
    base::Context ctx;
    base::Error want;
  };
  const base::Error readFailed = base::NewError("disk went away");
  // Each case fails at a different place: a source one byte short, a digest that does not match, a
  // failing read, a cancelled context, and a size that no signed 64-bit offset can reach. The own
  // error of each must come through, and none may leave a file.
  for (const tc& c : std::vector<tc>{
           {"shorter than recorded", base::Bytes(plain.begin(), plain.end() - 1), {}, plain.size(), digest, {},
            cryptofile::ErrAuthenticationFailed},
           {"another digest", plain, {}, plain.size(), otherDigest, {}, cryptofile::ErrAuthenticationFailed},
           {"a read error", plain, readFailed, plain.size(), digest, {}, readFailed},
           {"cancelled", plain, {}, plain.size(), digest, cancelled, base::ErrCanceled},
           {"a size past 2^63 - 1", plain, {}, std::uint64_t{1} << 63, digest, {}, cryptofile::ErrInvalidFormat},
       }) {
    SCOPED_TRACE(c.what);
    partialSource src(c.source, c.readError);
    base::Status st = writeSecureRestoreTemp(c.ctx, src, *folder, name, c.size, "a.mkv", nullptr, clock, c.sha);
    EXPECT_THAT(st, base::ErrorIs(c.want));
    // The cases share one name and the file is created exclusively, so a leftover from one case
    // would also make the next stop with EEXIST instead of its own error.
    EXPECT_FALSE(fs::exists(dir.file(name)));
  }

  // Whole: private mode, every byte; a second write never replaces it.
  partialSource src(plain);
  std::vector<RestoreProgress> seen;
  ASSERT_THAT(writeSecureRestoreTemp(base::Context(), src, *folder, name, plain.size(), "a.mkv",
                                     [&](const RestoreProgress& p) { seen.push_back(p); }, clock, digest),
              base::IsOk());
  EXPECT_EQ(readAll(dir.file(name)), plain);
  EXPECT_EQ(fs::status(dir.file(name)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The clock stands still: the first and the last report only.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].BytesProcessed, 0u);
  EXPECT_EQ(seen[1].BytesProcessed, plain.size());
  base::Status again = writeSecureRestoreTemp(base::Context(), src, *folder, name, plain.size(), "a.mkv", nullptr,
                                              clock, digest);
  // The second call is refused at the creation. Its clean-up may touch just what the call itself
  // made: removing the name here would destroy the complete file of the first call, which the next
  // comparison rules out.
  EXPECT_EQ(base::ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(readAll(dir.file(name)), plain);

  // A link in its place is never followed.
  fs::remove(dir.file(name));
  // The link points at a name that does not exist. A creation that followed it would make
  // "elsewhere", so the absence of that file afterwards proves that it was not followed.
  fs::create_symlink(dir.file("elsewhere"), dir.file(name));
  EXPECT_FALSE(writeSecureRestoreTemp(base::Context(), src, *folder, name, plain.size(), "a.mkv", nullptr, clock,
                                      digest)
                   .ok());
  EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
}

// ---- Bad input ----

TEST_F(SecureRestoreTest, AnOriginalPlaceThatIsTakenIsNeverWrittenOver) {
  const base::Bytes plain = randomBytes(300000, 1);
  // Differs from the item in both size and content, so any write over the user's file would show.
  const base::Bytes users = randomBytes(1000, 2);

  // A regular file of that name, or of a name equal after lower-casing:
  // refused before any record is written.
  // Each its own item: two assets never share one place.
  for (const auto& [name, taken] : std::vector<std::pair<std::string, std::string>>{
           {"Films/movie.mkv", "Films/movie.mkv"}, {"Films/other.mkv", "Films/OTHER.MKV"}}) {
    SCOPED_TRACE(taken);
    const std::string id = protect(name, plain);
    writeAll(at(taken), users);
    // This refusal comes before the journal has a record, so there is nothing to resume later. A
    // folder at the place, tested below, is noticed at a later step and does leave a record.
    EXPECT_THAT(s->RestoreAsset(ctx, id), base::ErrorIs(ErrOriginalFilenameExists));
    EXPECT_TRUE(incomplete().empty());
    EXPECT_EQ(readAll(at(taken)), users);
    EXPECT_TRUE(containerVerifies(id));
    fs::remove(at(taken));
  }

  // A folder of that name: the record is written and stops at "prepared".
  {
    const std::string id = protect("Films/folder.mkv", plain);
    fs::create_directories(at("Films/folder.mkv"));
    EXPECT_THAT(s->RestoreAsset(ctx, id), base::ErrorIs(ErrOriginalFilenameExists));
    const operations::Record r = only();
    EXPECT_EQ(r.Stage, "prepared");
    EXPECT_TRUE(fs::is_directory(at("Films/folder.mkv")));
    EXPECT_FALSE(fs::exists(tempOf(r)));
    EXPECT_EQ(skipped(resume()), std::vector<std::string>{"original_exists"});
    // Once the place is free, the next unlock finishes it.
    fs::remove(at("Films/folder.mkv"));
    // The skip left the record at "prepared", so the same record is taken up again; the user does
    // not have to ask for the restore a second time.
    const ResumeReport done = resume();
    EXPECT_EQ(done.Completed, 1);
    EXPECT_EQ(readAll(at("Films/folder.mkv")), plain);
  }

  // A file made at the place just before the publishing rename: the rename
  // refuses it, the record stays before "published" and the complete
  // temporary waits beside the user's file.
  {
    // Tests the gap between the check of the name and the rename. The place is free when the
    // restore starts and is taken at the last moment, so the rename itself has to refuse an
    // existing target.
    const std::string id = protect("Films/late.mkv", plain);
    onStep = [&](std::string_view point) {
      if (point == "publish:before_rename") writeAll(at("Films/late.mkv"), users);
    };
    EXPECT_THAT(s->RestoreAsset(ctx, id), base::ErrorIs(ErrOriginalFilenameExists));
    // Cleared before the resume further down, which passes the same point; with the action still
    // set it would write the user's file there again and the resume could not publish.
    onStep = nullptr;
    const operations::Record r = only();
    EXPECT_EQ(r.Stage, "output_verified");
    EXPECT_EQ(readAll(at("Films/late.mkv")), users);
    EXPECT_EQ(readAll(tempOf(r)), plain);
    EXPECT_TRUE(containerVerifies(id));
    fs::remove(at("Films/late.mkv"));
    EXPECT_EQ(resume().Completed, 1);
    EXPECT_EQ(readAll(at("Films/late.mkv")), plain);
    EXPECT_FALSE(fs::exists(tempOf(r)));
  }
}

TEST_F(SecureRestoreTest, StopsKeepTheirStageAndTheNextUnlockSkipsOrFinishes) {
  const base::Bytes plain = randomBytes(1500000, 4);

  // The key that wraps the container is not in the ring.
  {
    // A key made for this test alone and not added to the ring, which is the state of a container
    // brought over from elsewhere.
    const cryptofile::Key stranger = cryptofile::Key::CopyOf(randomBytes(32, 99));
    const std::string id = protect("key.mkv", plain, &stranger);
    EXPECT_THAT(s->RestoreAsset(ctx, id), base::ErrorIs(ErrNeedsKeyFromAnotherComputer));
    const operations::Record r = only();
    // The record is written before the container is opened, so a missing key still leaves one, at
    // its first stage.
    EXPECT_EQ(r.Stage, "prepared");
    EXPECT_EQ(skipped(resume()), std::vector<std::string>{"key_missing"});
    EXPECT_EQ(stageOf(r.ID), "prepared");
    // Nothing more can be done for it here: take it out of the way.
    ASSERT_THAT(catalogue::CatalogueTestAccess::db(cat()).Exec(ctx, "DELETE FROM operations WHERE id = ?", {r.ID}),
                base::IsOk());
  }

  // The container deleted before a temporary exists, and the drive gone.
  {
    const std::string id = protect("gone.mkv", plain);
    // Kept so that exactly the same container can be put back later; a newly encrypted one would
    // have another ID and would not belong to this record.
    const base::Bytes container = readAll(containerPath(id));
    fs::remove(containerPath(id));
    base::Status st = s->RestoreAsset(ctx, id).error();
    EXPECT_EQ(base::ErrnoOf(st.error()), ENOENT) << st.error().Text();
    const operations::Record r = only();
    EXPECT_EQ(r.Stage, "prepared");
    EXPECT_FALSE(fs::exists(tempOf(r)));
    EXPECT_EQ(skipped(resume()), std::vector<std::string>{"not_found"});
    writeAll(containerPath(id), container);

    // Another volume at the root's place: skipped without a look inside.
    auto stored = cat().GetStorageRoot(ctx, rootID);
    // Gives the root row a volume identity. From here on the folder counts as present only if the
    // mounted volume reports the same one.
    stored->VolumeID = "root-volume";
    ASSERT_THAT(cat().UpdateStorageRoot(ctx, *stored), base::IsOk());
    // Shared with the identity hook below, so changing the string later swaps the "mounted" volume
    // without installing a new hook.
    auto mounted = std::make_shared<std::string>("another-volume");
    ServiceTestAccess::setRootIdentity(*s, [mounted](const std::string& p) -> base::Result<rootid::Identity> {
      rootid::Identity i;
      i.VolumeID = *mounted;
      i.MountPoint = p;
      return i;
    });
    // The container is back in its place by now, so the volume that does not match is the one
    // reason left to skip. The root is checked before the journal runs, which is why the stage
    // does not move.
    EXPECT_EQ(skipped(resume()), std::vector<std::string>{"root_offline"});
    EXPECT_EQ(stageOf(r.ID), "prepared");
    *mounted = "root-volume";
    EXPECT_EQ(resume().Completed, 1);
    EXPECT_EQ(readAll(at("gone.mkv")), plain);
  }

  // A temporary altered while its record stands at "output_verified" is
  // published unchecked; the "published" pass refuses it and the container
  // stays.
  {
    const std::string id = protect("altered.mkv", plain);
    onStep = [&](std::string_view point) {
      // At this point the temporary has passed its check and that stage is stored, but the rename
      // is still to come: the last moment at which a change goes unnoticed until the published
      // file is read.
      if (point != "advance:after:output_verified") return;
      // The hook runs under the service's lock: find the temporary by its
      // name, not through the catalogue.
      base::Bytes changed = plain;
      // One byte changes and the size stays the same, so the size alone cannot give it away and
      // the digest has to.
      changed[1234] ^= 0xFF;
      for (const auto& e : fs::directory_iterator(rootPath))
        if (e.path().filename().string().rfind(".zelvane-restore-", 0) == 0) writeAll(e.path().string(), changed);
    };
    auto failed = s->RestoreAsset(ctx, id);
    onStep = nullptr;
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Text(),
              "library: published restored file failed verification: cryptofile: authentication failed");
    const operations::Record r = only();
    // The stage shows that the rename took place and the check after it failed. The container is
    // deleted after that check, so it is still the good copy, and the asset stays "encrypted".
    EXPECT_EQ(r.Stage, "published");
    EXPECT_TRUE(containerVerifies(id));
    EXPECT_EQ(assetState(id), "encrypted");
    // The resume starts from "published", reads the same altered file and fails in the same way.
    // That counts as a skip and not as a final failure, so the record remains until it is deleted
    // below.
    EXPECT_EQ(skipped(resume()), std::vector<std::string>{"verification_failed"});
    EXPECT_TRUE(containerVerifies(id));
    ASSERT_THAT(catalogue::CatalogueTestAccess::db(cat()).Exec(ctx, "DELETE FROM operations WHERE id = ?", {r.ID}),
                base::IsOk());
  }

  // A container put back after its removal: both files stay for review.
  {
    const std::string id = protect("again.mkv", plain);
    const base::Bytes container = readAll(containerPath(id));
    // The removal has just been recorded when the container returns. The journal looks for it once
    // more before it completes and must neither delete it nor report success while both copies
    // exist.
    onStep = [&](std::string_view point) {
      if (point == "advance:after:protected_removed") writeAll(containerPath(id), container);
    };
    EXPECT_THAT(s->RestoreAsset(ctx, id), base::ErrorIs(ErrProtectedCopyReappeared));
    onStep = nullptr;
    const operations::Record r = only();
    EXPECT_EQ(r.Stage, "protected_removed");
    EXPECT_EQ(readAll(at("again.mkv")), plain);
    EXPECT_TRUE(containerVerifies(id));
    EXPECT_EQ(skipped(resume()), std::vector<std::string>{"protected_reappeared"});
    // Removed by hand: the next unlock completes it.
    fs::remove(containerPath(id));
    EXPECT_EQ(resume().Completed, 1);
    EXPECT_EQ(assetState(id), "restored");
  }
}

TEST_F(SecureRestoreTest, AReplacementLeaseHeldPastTheBoundKeepsTheRecordAtPublished) {
  const base::Bytes plain = randomBytes(400000, 5);
  const std::string id = protect("held.mkv", plain);
  // Stands for a player that is still reading the item. Removing the container needs the
  // replacement lease, which cannot be had while this read lease is held.
  auto reader = ServiceTestAccess::mediaLeases(*s).acquireRead(id);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(s->RestoreAsset(ctx, id), base::ErrorIs(ErrMediaTemporarilyUnavailable));
  // Real time, not a fake clock: at least two seconds must pass, which proves that the journal
  // waited for the reader and did not give up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  const operations::Record r = only();
  // The original was published before the lease was asked for, so a busy reader delays the removal
  // alone, and for now both files exist.
  EXPECT_EQ(r.Stage, "published");
  EXPECT_EQ(readAll(at("held.mkv")), plain);
  EXPECT_TRUE(containerVerifies(id));
  // Let go: the next unlock removes the container and completes.
  reader.reset();
  EXPECT_EQ(resume().Completed, 1);
  EXPECT_FALSE(fs::exists(containerPath(id)));
  EXPECT_EQ(assetState(id), "restored");
}

// A restore the next unlock finishes ends as one that ran through: the item
// is excluded from the library in both cases, once.
TEST_F(SecureRestoreTest, ARestoreFinishedAtUnlockEndsAsOneThatRanThrough) {
  const base::Bytes plain = randomBytes(300000, 6);
  const std::string direct = protect("direct.mkv", plain);
  const std::string resumed = protect("resumed.mkv", plain);
  ASSERT_THAT(s->RestoreAsset(ctx, direct), base::IsOk());

  // The pair is taken apart into named variables because a lambda cannot capture a structured
  // binding by reference before C++20.
  auto cancellable = base::WithCancel(ctx);
  const base::Context stopping = cancellable.first;
  auto cancel = cancellable.second;
  // Cancels after the stage has been stored, so the record stands at "output_written" and the next
  // check of the context ends the run.
  onStep = [&](std::string_view point) {
    if (point == "advance:after:output_written") cancel();
  };
  EXPECT_THAT(s->RestoreAsset(stopping, resumed), base::ErrorIs(base::ErrCanceled));
  onStep = nullptr;
  EXPECT_EQ(only().Stage, "output_written");
  // Collects each exclusion of the one asset instead of stopping at the first, so one that was
  // filed twice shows as two entries.
  auto exclusionsOf = [&](const std::string& id) {
    auto listed = cat().ListMediaTombstones(ctx);
    EXPECT_THAT(listed, base::IsOk());
    std::vector<std::string> reasons;
    for (const catalogue::MediaTombstone& t : listed.ok() ? *listed : std::vector<catalogue::MediaTombstone>{}) {
      if (t.Private.AssetID == id) reasons.push_back(t.Private.Reason);
    }
    return reasons;
  };
  const std::vector<std::string> once = {"completed_restore"};
  EXPECT_EQ(exclusionsOf(direct), once);
  // A restore that was stopped has not yet excluded its item; the exclusion belongs to the
  // completion, whichever run reaches it.
  EXPECT_TRUE(exclusionsOf(resumed).empty());

  EXPECT_EQ(resume().Completed, 1);
  EXPECT_EQ(readAll(at("resumed.mkv")), plain);
  for (const std::string& id : {direct, resumed}) {
    EXPECT_EQ(assetState(id), "restored");
    EXPECT_EQ(exclusionsOf(id), once);
  }
  // Nothing is filed twice at a later unlock.
  EXPECT_EQ(resume().Completed, 0);
  EXPECT_EQ(exclusionsOf(resumed), once);
}

TEST_F(SecureRestoreTest, ARecordThatCanNeverCompleteFailsAndAFamilyUnlockResumesAHiddenItem) {
  const base::Bytes plain = randomBytes(1200000, 6);
  // A cancel at a point: the run stops at its next check of the context.
  auto stopAt = [&](const std::string& id, std::string_view at) {
    // The capture copies cancel into the hook under the same name. Inside this helper the
    // parameter at hides the fixture's at(), and the hook keeps it as a view, so callers must pass
    // text that outlives the run, such as a literal.
    auto [c, cancel] = base::WithCancel(ctx);
    onStep = [cancel = cancel, at](std::string_view point) {
      if (point == at) cancel();
    };
    EXPECT_THAT(s->RestoreAsset(c, id), base::ErrorIs(base::ErrCanceled));
    onStep = nullptr;
  };
  // Stopped at "output_written" with a complete temporary.
  const std::string doomed = protect("doomed.mkv", plain);
  stopAt(doomed, "advance:after:output_written");
  const operations::Record r = only();
  EXPECT_EQ(r.Stage, "output_written");
  ASSERT_EQ(readAll(tempOf(r)), plain);

  // The asset row deleted under the record: "failed", its temporary gone,
  // the container kept.
  ASSERT_THAT(catalogue::CatalogueTestAccess::db(cat()).Exec(ctx, "DELETE FROM assets WHERE id = ?", {doomed}),
              base::IsOk());
  // The missing row comes back as a catalogue not-found error, which the resume treats as
  // permanent. It moves the record to "failed" and then removes the temporary by its recorded
  // name. Although that temporary was complete, nothing is published, since there is no asset left
  // to prove it against.
  const ResumeReport report = resume();
  EXPECT_EQ(report.Failed, 1);
  ASSERT_EQ(report.Records.size(), 1u);
  EXPECT_EQ(report.Records[0].Kind, "secure_restore");
  EXPECT_EQ(report.Records[0].Outcome, "failed");
  EXPECT_EQ(stageOf(r.ID), "failed");
  EXPECT_FALSE(fs::exists(tempOf(r)));
  EXPECT_FALSE(fs::exists(at("doomed.mkv")));
  EXPECT_TRUE(containerVerifies(doomed));

  // A hidden item's restore, resumed by a Family unlock: the container is
  // opened through the ring without the Family gate.
  const std::string hidden = protect("hidden.mkv", plain);
  // 1200000 bytes are two pieces, 1048576 and 151424, so the cancel after the first is seen before
  // the output is whole. The unfinished temporary is removed and the record stays at "prepared",
  // unlike the stop at "output_written", which keeps its file.
  stopAt(hidden, "temp:first_piece");
  EXPECT_EQ(only().Stage, "prepared");
  EXPECT_FALSE(fs::exists(tempOf(only())));
  ASSERT_THAT(s->SetFamilyPassword(kTestFamilyPassword), base::IsOk());
  s->Lock();
  ASSERT_THAT(s->Unlock(kTestFamilyPassword), base::IsOk());
  // The hooks and settings belong to one unlocked session, so they are set again after each
  // unlock.
  attach();
  ASSERT_EQ(s->CurrentScope(), "FAMILY");
  const ResumeReport family = resume();
  EXPECT_EQ(family.Completed, 1);
  EXPECT_EQ(readAll(at("hidden.mkv")), plain);
  EXPECT_FALSE(fs::exists(containerPath(hidden)));
  EXPECT_TRUE(incomplete().empty());
}

// ---- Crash safety ----

// The child's side: ZELVANE_SECURE_RESTORE_CHILD_DATA names the data
// folder, _ASSET the item and _MODE what to do ("kill:<point>" or
// "fsize:<bytes>").
TEST(SecureRestoreChild, Run) {
  // Does its work in a process of its own, started by runChildTest, so that it can be killed or
  // limited without harm to the parent. In an ordinary run the variables are not set and it is
  // skipped.
  const char* data = std::getenv("ZELVANE_SECURE_RESTORE_CHILD_DATA");
  const char* assetID = std::getenv("ZELVANE_SECURE_RESTORE_CHILD_ASSET");
  const char* mode = std::getenv("ZELVANE_SECURE_RESTORE_CHILD_MODE");
  if (!data || !assetID || !mode) GTEST_SKIP() << "runs only as the child of a crash or full-disk test";
  auto made = New(data, testServiceOptions());
  // The exit codes tell the parent what went wrong: 10 for the Service, 11 for the unlock, 13 for
  // the size limit, 1 for an unexpected outcome and 3 for a kill point that was not reached. _exit
  // leaves at once, without destructors or exit handlers.
  if (!made.ok()) ::_exit(10);
  auto& s = **made;
  if (!s.Unlock(kTestPassword).ok()) ::_exit(11);
  const std::string m = mode;
  // Split at the first colon only, since point names hold colons too:
  // "kill:advance:before:published" gives the kind "kill" and the argument
  // "advance:before:published".
  const std::size_t colon = m.find(':');
  const std::string kind = m.substr(0, colon), arg = m.substr(colon + 1);
  if (kind == "fsize") {
    ::signal(SIGXFSZ, SIG_IGN);
    // A file size limit takes the place of a full disk. With SIGXFSZ ignored, a write past it
    // fails with EFBIG instead of ending the process. The limit holds for each file the process
    // writes, the catalogue included, so it must leave room for the journal's own records.
    const rlim_t limit = std::stoull(arg);
    struct rlimit rl {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(13);
    auto out = s.RestoreAsset(base::Context(), assetID);
    const bool expected = !out.ok() && base::ErrnoOf(out.error()) == EFBIG;
    if (!expected) std::fprintf(stderr, "child: %s\n", out.ok() ? "no error" : out.error().Text().c_str());
    ::_exit(expected ? 0 : 1);
  }
  auto seams = std::make_shared<lifecycleTestSeams>();
  seams->secureRestoreStep = [arg](std::string_view point) {
    // SIGKILL cannot be caught, so nothing is flushed, closed or tidied up after the point, as in
    // a real crash.
    if (point == arg) ::kill(::getpid(), SIGKILL);
  };
  ServiceTestAccess::setLifecycleSeams(s, seams);
  (void)s.RestoreAsset(base::Context(), assetID);
  ::_exit(3);  // the kill point was never reached
}

TEST_F(SecureRestoreTest, KilledAtEveryPointTheNextUnlockResumesWithoutLoss) {
  // Three points inside a stage, and one on each side of the five stored stages, make 13 kills.
  // "Before" means that the work is done but not yet recorded, "after" that the record is stored
  // and the next work has not begun.
  std::vector<std::string> points = {"temp:first_piece", "temp:before_sync", "publish:before_rename"};
  for (const char* stage : {"output_written", "output_verified", "published", "protected_removed", "complete"}) {
    points.push_back(std::string("advance:before:") + stage);
    points.push_back(std::string("advance:after:") + stage);
  }
  unsigned n = 0;
  for (const std::string& point : points) {
    SCOPED_TRACE("killed at " + point);
    // A new item for each point, crash/1.mkv to crash/13.mkv, because the one before has been
    // restored and cannot be restored again.
    const std::string rel = "crash/" + std::to_string(++n) + ".mkv";
    const base::Bytes plain = randomBytes(3 * 1024 * 1024 + 77, n);
    const crypto::Digest digest = crypto::Sha256(plain);
    const std::string id = protect(rel, plain);

    // The parent locks its Service before the child opens the same data folder, and unlocks again
    // once the child is dead.
    s->Lock();
    const int status = runChildTest("SecureRestoreChild.Run",
                                  {"ZELVANE_SECURE_RESTORE_CHILD_DATA=" + dir.file("data"),
                                   "ZELVANE_SECURE_RESTORE_CHILD_ASSET=" + id,
                                   "ZELVANE_SECURE_RESTORE_CHILD_MODE=kill:" + point});
    // A child that missed its point exits with 3 and stops the test here, so a renamed point
    // cannot pass unnoticed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
    attach();

    // At the kill point the bytes exist: in a container that verifies or
    // in a published original of the recorded digest.
    const bool originalMatches = fs::exists(at(rel)) && crypto::Sha256(readAll(at(rel))) == digest;
    EXPECT_TRUE(containerVerifies(id) || originalMatches);
    auto left = cat().ListIncompleteOperations(ctx);
    ASSERT_THAT(left, base::IsOk());

    // A complete temporary is reused: the container is not read again.
    bool containerHidden = false;
    // The temporary is complete here while the record still says "prepared". With the container
    // moved aside, the resume can succeed only from that temporary, and it must check the file
    // rather than write it anew.
    if (point == "advance:before:output_written") {
      fs::rename(containerPath(id), containerPath(id) + ".aside");
      containerHidden = true;
    }
    // The final stage was stored before the kill, so no incomplete record is left and there is
    // nothing to resume; the checks below must hold without one.
    if (point == "advance:after:complete") {
      EXPECT_TRUE(left->empty());
    } else {
      ASSERT_EQ(left->size(), 1u);
      const ResumeReport report = resume();
      EXPECT_EQ(report.Completed, 1) << (report.Records.empty() ? "" : report.Records[0].Reason);
    }
    EXPECT_EQ(readAll(at(rel)), plain);
    EXPECT_EQ(assetState(id), "restored");
    EXPECT_FALSE(fs::exists(containerPath(id)));
    EXPECT_TRUE(incomplete().empty());
    // The copy moved aside has a name that the journal does not know, so the test has to remove
    // it.
    if (containerHidden) fs::remove(containerPath(id) + ".aside");
    // Counts over the folder that all the points share, so a temporary left by an earlier item
    // would show up here as well.
    std::size_t temporaries = 0;
    for (const auto& e : fs::directory_iterator(at("crash"))) {
      if (e.path().filename().string().rfind(".zelvane-restore-", 0) == 0) ++temporaries;
    }
    EXPECT_EQ(temporaries, 0u);
  }
}

TEST_F(SecureRestoreTest, AFullDiskFailsTheTemporaryAndTheNextUnlockFinishes) {
  // Three times the child's limit of 2 MiB: the first two pieces fit and the write of the third is
  // refused, so the failure comes with part of the temporary already written.
  const base::Bytes plain = randomBytes(6 * 1024 * 1024, 11);
  const std::string id = protect("big.mkv", plain);
  s->Lock();
  const int status = runChildTest("SecureRestoreChild.Run",
                                {"ZELVANE_SECURE_RESTORE_CHILD_DATA=" + dir.file("data"),
                                 "ZELVANE_SECURE_RESTORE_CHILD_ASSET=" + id,
                                 "ZELVANE_SECURE_RESTORE_CHILD_MODE=fsize:" + std::to_string(2 * 1024 * 1024)});
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw another outcome than a write refused with EFBIG";
  ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
  attach();
  const operations::Record r = only();
  EXPECT_EQ(r.Stage, "prepared");
  EXPECT_FALSE(fs::exists(tempOf(r)));
  EXPECT_TRUE(containerVerifies(id));
  // The limit ended with the child process, so the same record now finds room and completes from
  // "prepared", with the untouched container as its source.
  EXPECT_EQ(resume().Completed, 1);
  EXPECT_EQ(readAll(at("big.mkv")), plain);
}

}  // namespace
}  // namespace zelvane::library
