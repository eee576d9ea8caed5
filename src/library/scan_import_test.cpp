/*
 * Runs folder scans and imports against real files through a service fixture, then checks the
 * disk, the catalogue and the JSON the page would get. The longest test imports generated media
 * once and reuses that state for listing, duplicate and Family scope checks, so its steps depend
 * on their order. The others cover folders with nothing stable, names that are not UTF-8,
 * cancellation between the two walks, and a locked library.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "cryptofile/reader.h"
#include "library/asset_view.h"
#include "library/import_job.h"
#include "library/scan_import.h"
#include "library/test_support.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// Each test starts with an unlocked library and an empty "incoming" folder, which becomes a
// storage root only once an import gets past its scan.
class ScanImportTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    // Scan waits this long between its two walks, and an import scans again by itself, so a short
    // delay keeps the tests quick.
    ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(30));
    folder = dir.file("incoming");
    fs::create_directories(folder);
  }
  // Plain concatenation passes the bytes of rel through unchanged, which the tests with invalid
  // UTF-8 names need.
  std::string at(const std::string& rel) { return folder + "/" + rel; }
  std::string folder;
};

TEST_F(ScanImportTest, GeneratedFolderImportsEndToEnd) {
  const std::string ffmpeg = findProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed; the end-to-end folder import needs it to make media";
  fs::create_directories(at("Films"));
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
                               "-c:v", "mpeg4", at("Films/clip.mp4")}),
            0);
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", at("tone.wav")}), 0);
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v", "1", at("still.png")}), 0);
  // A plain file with a media name and one the library does not take.
  writeBytes(at("Films/raw.mkv"), 300000, 3);
  writeBytes(at("readme.unknownext"), 100, 4);
  // A subtitle beside a video is taken with it, as a refresh takes one.
  writeAll(at("Films/clip.en.srt"), base::AsBytes(std::string("1\n00:00:00,000 --> 00:00:01,000\nHi\n")));
  const std::vector<std::string> media = {"Films/clip.mp4", "Films/raw.mkv", "still.png", "tone.wav"};
  std::map<std::string, base::Bytes> originals;
  // Read before the import, because each source is deleted once its protected copy is verified.
  for (const auto& rel : media) originals[rel] = readAll(at(rel));

  std::vector<ImportProgress> progress;
  ImportOutcome run = s->ImportFolderWithProgress(ctx, folder, [&](const ImportProgress& p) { progress.push_back(p); });
  ASSERT_THAT(run.err, base::IsOk()) << run.err.Text();
  ASSERT_EQ(run.result.Imported.size(), media.size());
  // The subtitle and the unknown extension do not count as stable media, which leaves the four
  // files in the media list.
  EXPECT_EQ(run.result.Scan.Stable, 4);
  // The least a successful run can send is "checking", one "preparing" and "complete".
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front().Phase, "checking");
  EXPECT_EQ(progress.back().Phase, "complete");
  // The closing report sets both figures to the budget, four times the summed file sizes; raw.mkv
  // alone adds 4 × 300000 = 1200000.
  EXPECT_EQ(progress.back().OverallProcessed, progress.back().OverallTotal);
  for (const auto& p : progress) EXPECT_LE(p.OverallProcessed, p.OverallTotal);

  // In the order protected: relative paths lower-cased, byte order.
  std::vector<std::string> order;
  for (const AssetView& v : run.result.Imported) order.push_back(v.RelativePath);
  // Later checks index into Imported by this order: 0 is the clip and 2 is the still.
  EXPECT_EQ(order, (std::vector<std::string>{"Films\\clip.mp4", "Films\\raw.mkv", "still.png", "tone.wav"}));

  for (const AssetView& v : run.result.Imported) {
    std::string rel = v.RelativePath;
    // Views carry backslashes, while the originals map and the paths on disk use forward slashes.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    EXPECT_EQ(readAssetPlaintext(*s, v.ID), originals[rel]) << rel;
    EXPECT_FALSE(fs::exists(at(rel))) << rel << " should have been retired";
    EXPECT_TRUE(fs::is_regular_file(at(".zelvane/" + v.ID + ".bak")));
  }
  EXPECT_TRUE(fs::exists(at("readme.unknownext")));
  EXPECT_FALSE(fs::exists(at("Films/clip.en.srt")));
  {
    // The subtitle is not among the imported views, so it is looked up in the catalogue through
    // its parent, the clip.
    auto assets = cat().ListAssets(ctx);
    ASSERT_THAT(assets, base::IsOk());
    const std::string clipID = run.result.Imported[0].ID;
    std::vector<std::string> subtitles;
    for (const auto& a : *assets) {
      if (a.Private.ObjectKind == "subtitle" && a.Private.ParentAssetID == clipID) subtitles.push_back(a.Private.RelativePath);
    }
    EXPECT_EQ(subtitles, (std::vector<std::string>{"Films\\clip.en.srt"}));
  }

  // Each asset carries its own file's facts, whichever file's probe ran
  // beside which job.
  struct Facts {
    std::string mimePrefix;
    std::uint32_t width, height;
  };
  const std::map<std::string, Facts> facts = {{"Films\\clip.mp4", {"video/", 64, 48}},
                                              {"still.png", {"image/png", 32, 32}},
                                              {"tone.wav", {"audio/", 0, 0}}};
  for (const AssetView& v : run.result.Imported) {
    auto want = facts.find(v.RelativePath);
    // raw.mkv holds filler bytes rather than real video, so no facts are expected of it.
    if (want == facts.end()) continue;
    auto asset = cat().GetAsset(ctx, v.ID);
    ASSERT_THAT(asset, base::IsOk());
    const auto& got = asset->Private.Facts;
    // rfind limited to position 0 can match only at the start, so a result of 0 means the MIME
    // type begins with the prefix.
    EXPECT_EQ(got.MIMEType.rfind(want->second.mimePrefix, 0), 0u) << v.RelativePath << ": " << got.MIMEType;
    EXPECT_EQ(got.Width, want->second.width) << v.RelativePath;
    EXPECT_EQ(got.Height, want->second.height) << v.RelativePath;
  }

  // The index and the assets agree, and the listing shows every item.
  auto index = cat().ListIndexedMedia(ctx);
  ASSERT_THAT(index, base::IsOk());
  std::set<std::string> indexed, imported, listed;
  for (const auto& row : *index) {
    if (row.Private.Kind == catalogue::kMediaIndexProtected) indexed.insert(row.Private.AssetID);
  }
  for (const AssetView& v : run.result.Imported) imported.insert(v.ID);
  // Equality also shows that the clip's subtitle gets no protected index row of its own; the
  // listing below leaves it out as well.
  EXPECT_EQ(indexed, imported);
  auto all = s->ListAssets(ctx, "");
  ASSERT_THAT(all, base::IsOk()) << all.error().Text();
  for (const AssetView& v : *all) {
    listed.insert(v.ID);
    EXPECT_EQ(v.State, "encrypted");
    EXPECT_TRUE(v.Protected);
  }
  EXPECT_EQ(listed, imported);
  auto still = s->ListAssets(ctx, "still");
  ASSERT_THAT(still, base::IsOk());
  ASSERT_EQ(still->size(), 1u);
  EXPECT_EQ(still->front().Name, "still.png");

  // A file put back at an imported path is a duplicate of this root.
  writeBytes(at("still.png"), 2000, 9);
  auto again = s->Scan(ctx, folder);
  ASSERT_THAT(again, base::IsOk());
  auto found = std::find_if(again->Candidates.begin(), again->Candidates.end(),
                            [](const Candidate& c) { return c.RelativePath == "still.png"; });
  ASSERT_NE(found, again->Candidates.end());
  EXPECT_EQ(found->Status, kStatusDuplicateCandidate);
  // The restored file is first counted as stable, giving 1, and marking it as a duplicate takes it
  // off again, giving 0.
  EXPECT_EQ(again->Stable, 0);

  // A Family session sees only the family-visible item and may not import.
  const std::string shared = run.result.Imported[2].ID;
  ASSERT_THAT(s->SetAssetFamilyVisible(ctx, shared, true), base::IsOk());
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  auto family = s->ListAssets(ctx, "");
  ASSERT_THAT(family, base::IsOk());
  ASSERT_EQ(family->size(), 1u);
  EXPECT_EQ(family->front().ID, shared);
  EXPECT_TRUE(family->front().FamilyVisible);
  // The import gets this error from its own scan, before it touches the root or creates a job.
  EXPECT_EQ(s->ImportFolder(ctx, folder).err, ErrFullScopeRequired);
  EXPECT_EQ(s->Scan(ctx, folder).error(), ErrFullScopeRequired);
  auto monitored = s->ListMonitoredFolders(ctx);
  ASSERT_THAT(monitored, base::IsOk());
  // A Family session gets an empty list here rather than an error, unlike Scan and ImportFolder.
  EXPECT_TRUE(monitored->empty());
  ServiceTestAccess::setScope(*s, std::string(kScopeFull));
  monitored = s->ListMonitoredFolders(ctx);
  ASSERT_THAT(monitored, base::IsOk());
  // The import made the folder a storage root, so full scope lists it, spelled as it was passed
  // in.
  EXPECT_EQ(*monitored, std::vector<std::string>{folder});
}

TEST_F(ScanImportTest, NothingStableToImport) {
  struct tc {
    std::string name;
    std::string path;
    base::Error err;  // of the import
  };
  const std::string missing = dir.file("does-not-exist");
  // A missing folder does not fail the scan; it gives one entry that is not stable, so the import
  // ends like that of an empty folder. The relative path is refused before any walk.
  for (const tc& c : std::vector<tc>{{"empty folder", folder, ErrNoStableMedia},
                                     {"missing folder", missing, ErrNoStableMedia},
                                     {"relative folder", "incoming", ErrPathNotAbsolute}}) {
    ImportOutcome run = s->ImportFolder(ctx, c.path);
    EXPECT_EQ(run.err, c.err) << c.name << ": " << (run.err ? run.err.Text() : "no error");
    EXPECT_TRUE(run.result.Imported.empty()) << c.name;
  }
  auto scan = s->Scan(ctx, missing);
  ASSERT_THAT(scan, base::IsOk());
  ASSERT_EQ(scan->Candidates.size(), 1u);
  EXPECT_EQ(scan->Candidates[0].Status, "missing_storage");
  EXPECT_EQ(scan->Stable, 0);
  // The result of a folder with nothing stable carries its scan.
  ImportOutcome none = s->ImportFolder(ctx, missing);
  // The import moves its scan report into the result before it returns ErrNoStableMedia, so the
  // page can still show what was found.
  EXPECT_EQ(none.result.Scan.Candidates.size(), 1u);
  nlohmann::ordered_json j = none.result;
  EXPECT_TRUE(j["imported"].is_null());
  // Null rather than [] because a folder import leaves FailuresListed false.
  EXPECT_TRUE(j["failures"].is_null());
  EXPECT_FALSE(j.contains("taskId"));
}

// Entries whose names are not valid UTF-8 cannot be listed; the scan
// counts them, so that the import can say how many it left out.
TEST_F(ScanImportTest, NamesThatAreNotUTF8AreCounted) {
  writeBytes(at("good.mkv"), 1000, 1);
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so both names are certain to be rejected.
  writeBytes(at("bad\xff.mkv"), 1000, 2);
  fs::create_directories(at("folder\xfe"));
  writeBytes(at("folder\xfe/inside.mkv"), 1000, 3);
  auto scan = s->Scan(ctx, folder);
  ASSERT_THAT(scan, base::IsOk());
  // One for the file and one for the folder; inside.mkv adds nothing of its own.
  EXPECT_EQ(scan->InvalidNames, 2);
  nlohmann::ordered_json j = *scan;
  EXPECT_EQ(j["invalidNames"], 2);
  // None: the key is left out, as before.
  fs::remove(at("bad\xff.mkv"));
  fs::remove_all(at("folder\xfe"));
  auto clean = s->Scan(ctx, folder);
  ASSERT_THAT(clean, base::IsOk());
  EXPECT_EQ(clean->InvalidNames, 0);
  nlohmann::ordered_json k = *clean;
  EXPECT_FALSE(k.contains("invalidNames"));
}

TEST_F(ScanImportTest, CancelledDuringTheStableDelay) {
  writeBytes(at("a.mkv"), 1000, 1);
  // Far longer than the 50 ms before the cancel, so the cancel should arrive while Scan is waiting
  // between its walks.
  ServiceTestAccess::setStableDelay(*s, std::chrono::seconds(30));
  auto [c, cancel] = base::WithCancel(ctx);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto scan = s->Scan(c, folder);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(scan.ok());
  EXPECT_TRUE(base::Is(scan.error(), base::ErrCanceled));
  // The limit lies well below the 30 second delay, so passing shows that the cancel cut the wait
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(fs::exists(at("a.mkv")));
}

TEST_F(ScanImportTest, LockedLibraryRefusesEveryCall) {
  s->Lock();
  EXPECT_EQ(s->Scan(ctx, folder).error(), ErrProfileLocked);
  // The import reports the error of its inner scan, while ListMonitoredFolders makes its own check
  // for an open catalogue.
  EXPECT_EQ(s->ImportFolder(ctx, folder).err, ErrProfileLocked);
  EXPECT_EQ(s->ListMonitoredFolders(ctx).error(), ErrProfileLocked);
  EXPECT_EQ(s->ListAssets(ctx, "").error(), ErrProfileLocked);
}

}  // namespace
}  // namespace zelvane::library
