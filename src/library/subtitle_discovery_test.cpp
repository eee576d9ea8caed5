/*
 * Runs subtitle discovery through RefreshRoot on real files beside one protected video, then
 * checks the assets, the plain files and the folder manifest. One test covers which files are
 * taken, another the settling time and the free space limit. The last starts a child process that
 * kills itself at a chosen point of the job, and checks that the parent's unlock and resume finish
 * the work. The hooks are set in that child alone, so they cannot leak into the other tests.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "jobs/job.h"
#include "library/playback_test_support.h"
#include "library/roots_refresh.h"
#include "library/startup.h"
#include "library/subtitle_discovery_seams.h"
#include "library/subtitle_tracks.h"
#include "library/subtitles.h"

namespace zelvane::library {

// Replaces the free space query, so a test can name an exact number of bytes instead of filling a
// disk.
struct discoveryTestAccess {
  static void setFreeSpace(Service& s, std::function<base::Result<std::uint64_t>(const std::string&)> f) {
    s.workspaceFreeSpace = std::move(f);
  }
};

namespace {

namespace fs = std::filesystem;

// 35 bytes long, which the space calculation below relies on only through size().
const std::string kCue = "1\n00:00:01,000 --> 00:00:02,000\nHi\n";

class SubtitleDiscoveryTest : public PlaybackFixture {
protected:
  // The base set-up comes first because it provides the service used here. The short delay keeps
  // each run quick, and video holds the ID that the subtitles must name as their parent.
  void SetUp() override {
    PlaybackFixture::SetUp();
    ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(20));
    video = protectFile("Movie.mkv", base::AsBytes(std::string(3000, 'v')));
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(rootFile(rel)).parent_path());
    writeAll(rootFile(rel), base::AsBytes(text));
  }
  // Sorted by path, so that a test can address the results by position.
  std::vector<catalogue::Asset> subtitles() {
    std::vector<catalogue::Asset> out;
    auto all = cat().ListAssets(ctx);
    for (auto& a : *all) {
      if (a.Private.ObjectKind == "subtitle") out.push_back(a);
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.Private.RelativePath < b.Private.RelativePath; });
    return out;
  }
  // The root's folder record, as a folder restored after a Secure Mode
  // protection leaves it.
  void putRestoredFolderRecord() {
    // Without this record discovery still protects the files but writes no manifest entry, so
    // tests that check the manifest must call this first.
    catalogue::FolderRecord record;
    record.ID = catalogue::NewID();
    record.StorageRootID = rootID;
    record.MetadataVersion = 1;
    record.State = std::string(catalogue::kFolderRestored);
    record.Private.Version = 1;
    record.Private.RequestedMode = "secure";
    // A failed ASSERT leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(cat().PutFolderRecord(ctx, record).ok());
  }
  std::string video;
};

TEST_F(SubtitleDiscoveryTest, SidecarsBesideAProtectedVideoBecomeItsSubtitles) {
  ASSERT_NO_FATAL_FAILURE(putRestoredFolderRecord());
  put("Movie.en.srt", kCue);
  put("Movie.forced.srt", kCue);
  put("Other.srt", kCue);  // no video of that name
  // The parent video is in another folder and the store's name is in capitals: the file must be
  // left alone without even a skip event.
  put(".ZELVANE/Movie.srt", kCue);
  fs::create_directories(dir.file("elsewhere"));
  writeAll(dir.file("elsewhere") + "/Movie.srt", base::AsBytes(kCue));
  fs::create_directory_symlink(dir.file("elsewhere"), rootFile("linked"));
  // Its name would match the video with language "de"; only its being a pipe rules it out.
  ASSERT_EQ(::mkfifo(rootFile("Movie.de.srt").c_str(), 0600), 0);

  RefreshResult refreshed = s->RefreshRoot(ctx, rootID);
  ASSERT_FALSE(refreshed.err) << refreshed.err.Text();
  EXPECT_EQ(refreshed.report.SubtitlesProtected, 2);
  // The refresh that follows the pass in the same call sees what the pass
  // wrote: the video and its two new subtitles, proved.
  EXPECT_EQ(refreshed.report.Protected, 3);
  const auto subs = subtitles();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].Private.RelativePath, "Movie.en.srt");
  EXPECT_EQ(subs[0].Private.SubtitleLanguage, "en");
  EXPECT_EQ(subs[0].Private.SubtitleLabel, subtitleLabel("en", false, false, 1));
  EXPECT_EQ(subs[1].Private.RelativePath, "Movie.forced.srt");
  EXPECT_TRUE(subs[1].Private.SubtitleForced);
  // "Movie.en.srt" sorts first and takes index 1, so the forced track gets 2.
  EXPECT_EQ(subs[1].Private.SubtitleLabel, subtitleLabel("", true, false, 2));
  for (const auto& a : subs) {
    EXPECT_EQ(a.Private.ParentAssetID, video);
    EXPECT_EQ(a.Private.SubtitleFormat, "srt");
    EXPECT_EQ(a.State, "encrypted");
  }
  EXPECT_FALSE(fs::exists(rootFile("Movie.en.srt")));
  EXPECT_FALSE(fs::exists(rootFile("Movie.forced.srt")));
  EXPECT_TRUE(fs::exists(rootFile("Other.srt")));
  EXPECT_TRUE(fs::exists(rootFile(".ZELVANE/Movie.srt")));
  EXPECT_TRUE(fs::exists(dir.file("elsewhere") + "/Movie.srt"));
  // Only Other.srt reaches the matching and finds no video, hence a single event.
  EXPECT_EQ(countEvents("DiscoverySkipped", "Subtitle"), 1u);

  auto manifest = cat().GetFolderRecordByRoot(ctx, rootID);
  ASSERT_TRUE(manifest.ok());
  // The record began as restored, so this shows the change of state as well as the new entries.
  EXPECT_EQ(manifest->State, "PartiallyProtected");
  ASSERT_EQ(manifest->Private.Entries.size(), 2u);
  EXPECT_EQ(manifest->Private.Entries[0].Kind, "subtitle");
  EXPECT_EQ(manifest->Private.Entries[0].ParentAssetID, video);
  EXPECT_EQ(manifest->Private.Entries[0].Size, kCue.size());

  // A second run finds nothing new and does not wait.
  RefreshResult again = s->RefreshRoot(ctx, rootID);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.report.SubtitlesProtected, 0);

  // The track plays as WebVTT until the video stops.
  auto played = ServiceTestAccess::startPlayback(*s, ctx, video);
  ASSERT_TRUE(played.ok());
  auto track = s->StartSubtitlePlayback(ctx, played->Token, video, subs[0].ID);
  ASSERT_TRUE(track.ok()) << track.error().Text();
  EXPECT_EQ(responseBody(fetchLoopback(ServiceTestAccess::server(*s).Port(), "/play/" + track->Token)),
            "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHi\n\n");
  s->StopPlayback(played->Token);
}

TEST_F(SubtitleDiscoveryTest, AGrowingFileWaitsAndTooLittleSpaceEndsTheRun) {
  put("Movie.srt", kCue);
  // The file grows during the settling time.
  std::atomic<bool> stop{false};
  // Each round writes one byte more, so the size differs between the two looks. At 2 ms or more a
  // round, 400 rounds last at least 800 ms, well past the settling time of 100 ms.
  std::thread writer([&] {
    for (int i = 0; !stop && i < 400; ++i) {
      writeAll(rootFile("Movie.srt"), base::AsBytes(kCue + std::string(static_cast<std::size_t>(i), 'x')));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(100));
  RefreshResult grew = s->RefreshRoot(ctx, rootID);
  // Stopped and joined before the first ASSERT, since returning with a joinable thread would end
  // the process.
  stop = true;
  writer.join();
  ASSERT_FALSE(grew.err) << grew.err.Text();
  EXPECT_EQ(grew.report.SubtitlesProtected, 0);
  EXPECT_TRUE(subtitles().empty());

  // The writer left a longer file; the exact limit below holds only for the bare cue.
  writeAll(rootFile("Movie.srt"), base::AsBytes(kCue));
  // 35 + 20 + 65,728 = 65,783: ten bytes less is refused, and exactly this much is accepted.
  const std::uint64_t need = kCue.size() + 20 + 65728;
  discoveryTestAccess::setFreeSpace(*s, [need](const std::string&) { return base::Result<std::uint64_t>(need - 10); });
  RefreshResult tight = s->RefreshRoot(ctx, rootID);
  ASSERT_TRUE(tight.err);
  EXPECT_EQ(tight.err.Text(), "library: insufficient free space for the current Secure Mode file");
  // The refusal came before any job was created, so there is nothing to resume.
  EXPECT_TRUE(cat().ListIncompleteJobs(ctx)->empty());
  discoveryTestAccess::setFreeSpace(*s, [need](const std::string&) { return base::Result<std::uint64_t>(need); });
  RefreshResult enough = s->RefreshRoot(ctx, rootID);
  ASSERT_FALSE(enough.err) << enough.err.Text();
  EXPECT_EQ(enough.report.SubtitlesProtected, 1);
}

// ---- Crash safety: a discovery killed inside its subtitle's job ----


// The child's side: refreshes the root and is killed at the point named by
// ZELVANE_SUBTITLE_CRASH_POINT ("before:<stage>", "after:<stage>" or
// "job_done", the job complete and the manifest not yet written).
TEST(SubtitleDiscoveryCrashChild, Run) {
  const char* data = std::getenv("ZELVANE_SUBTITLE_CRASH_DATA");
  const char* root = std::getenv("ZELVANE_SUBTITLE_CRASH_ROOT");
  const char* point = std::getenv("ZELVANE_SUBTITLE_CRASH_POINT");
  // In an ordinary run of the tests these variables are not set and the case skips itself.
  if (!data || !root || !point) GTEST_SKIP() << "runs only as the child of the subtitle crash test";
  auto made = New(data, testServiceOptions());
  // The exit codes 10, 11 and 3 tell the parent how far the child came; none of them passes for a
  // death by SIGKILL.
  if (!made.ok()) ::_exit(10);
  Service& s = **made;
  if (!s.Unlock(kTestPassword).ok()) ::_exit(11);
  ServiceTestAccess::setStableDelay(s, std::chrono::milliseconds(1));
  const std::string p = point;
  if (p == "job_done") {
    subtitleDiscoveryStep = [](std::string_view at) {
      // SIGKILL cannot be caught and runs no destructors, so the parent finds just what had been
      // written by then.
      if (at == "job_done") ::kill(::getpid(), SIGKILL);
    };
  } else {
    const std::size_t colon = p.find(':');
    const bool before = p.substr(0, colon) == "before";
    const std::string stage = p.substr(colon + 1);
    // Captures by value, because the hook is called after this block's variables are gone.
    subtitleJobStoreSeam = [stage, before](jobs::Store& inner) -> std::unique_ptr<jobs::Store> {
      return std::make_unique<KillingJobStore>(inner, stage, before);
    };
  }
  (void)s.RefreshRoot(base::Context(), root);
  ::_exit(3);  // the kill point was never reached
}

TEST_F(SubtitleDiscoveryTest, KilledInsideItsJobTheNextUnlockEndsWithOneAssetAndOneEntry) {
  ASSERT_NO_FATAL_FAILURE(putRestoredFolderRecord());

  std::vector<std::string> points;
  // Eight stages, each killed before and after, plus "job_done" make 17 rounds on the same root,
  // with the results of earlier rounds left in place.
  for (std::string_view stage : {jobs::kStageProbed, jobs::kStageEncryptingTemp, jobs::kStageEncryptedTempComplete,
                                 jobs::kStageVerified, jobs::kStageCataloguePrepared, jobs::kStageFinalRenamed,
                                 jobs::kStageSourceRetired, jobs::kStageComplete}) {
    points.push_back("before:" + std::string(stage));
    points.push_back("after:" + std::string(stage));
  }
  points.push_back("job_done");

  for (std::size_t n = 0; n < points.size(); ++n) {
    SCOPED_TRACE("killed " + points[n]);
    // A language of its own for each round: "qa", "qb", ...
    const std::string rel = std::string("Movie.q") + static_cast<char>('a' + n) + ".srt";
    const std::string text = kCue + "round " + std::to_string(n) + "\n";
    put(rel, text);
    // Parent and child use the same data folder, so the parent locks its profile first and unlocks
    // it only once the child is dead.
    s->Lock();
    const int status = runTestChild("SubtitleDiscoveryCrashChild.Run",
                                    {"ZELVANE_SUBTITLE_CRASH_DATA=" + dir.file("data"),
                                     "ZELVANE_SUBTITLE_CRASH_ROOT=" + rootID, "ZELVANE_SUBTITLE_CRASH_POINT=" + points[n]});
    // Any normal exit fails here, so a kill point that was never reached cannot pass unnoticed.
    ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ASSERT_TRUE(s->Unlock(kTestPassword).ok());
    // After "job_done" no job is left to resume, yet the manifest entry must still appear by the
    // end of this call.
    auto resumed = s->ResumeIncomplete(ctx);
    ASSERT_TRUE(resumed.ok()) << resumed.error().Text();
    EXPECT_TRUE(cat().ListIncompleteJobs(ctx)->empty());

    std::vector<catalogue::Asset> mine;
    for (const catalogue::Asset& a : subtitles()) {
      if (a.Private.RelativePath == rel) mine.push_back(a);
    }
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].State, "encrypted");
    EXPECT_EQ(mine[0].Private.ParentAssetID, video);
    EXPECT_FALSE(fs::exists(rootFile(rel)));
    auto manifest = cat().GetFolderRecordByRoot(ctx, rootID);
    ASSERT_TRUE(manifest.ok());
    // Counted by path rather than looked up, so both a missing entry and a double one show.
    std::size_t entries = 0;
    for (const catalogue::FolderEntry& e : manifest->Private.Entries) {
      if (e.RelativePath != rel) continue;
      ++entries;
      EXPECT_EQ(e.AssetID, mine[0].ID);
      EXPECT_EQ(e.Kind, "subtitle");
      EXPECT_EQ(e.State, "protected");
      EXPECT_EQ(e.Size, text.size());
    }
    EXPECT_EQ(entries, 1u);
  }
  // The totals catch what the checks by path cannot: a stray asset or entry under another name, or
  // one lost from an earlier round.
  EXPECT_EQ(subtitles().size(), points.size());
  EXPECT_EQ(cat().GetFolderRecordByRoot(ctx, rootID)->Private.Entries.size(), points.size());
}

}  // namespace
}  // namespace zelvane::library
