/*
 * Drives the library's thumbnail job from queueing to delivery and checks its states, counts,
 * stored frames and playback sessions. Most tests replace frame extraction with a grab that
 * blocks: a test queues work, waits until the worker is inside the grab, acts on the service while
 * the item is in progress, then releases the grab or lets cancellation end it. The worker and the
 * test thread share that grab object, so its counters sit behind its own mutex. Two tests run a
 * real ffmpeg found on the machine instead, and skip when there is none.
 */
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "library/playback_test_support.h"
#include "catalogue/json_codec.h"
#include "library/scan_import.h"
#include "library/thumbnail_test_access.h"
#include "testsupport/matchers.h"
#include "thumbnail/errors.h"
#include "thumbnail/thumbnail.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using T = thumbnailTestAccess;

base::Bytes checkerPNG() {
  thumbnail::Image img;
  img.Width = 64;
  img.Height = 36;
  for (int y = 0; y < 36; ++y) {
    for (int x = 0; x < 64; ++x) {
      // Cells are 4 pixels wide: (4, 0) gives 1 + 0 = 1, so 230, while (4, 4) gives 1 + 1 = 2, so
      // 20. The strong contrast matters, since the capture test shows that an evenly black image
      // is rejected as a candidate.
      const std::uint8_t v = ((x / 4 + y / 4) % 2) ? 230 : 20;
      img.Pixels.insert(img.Pixels.end(), {v, v, v, 255});
    }
  }
  return *thumbnail::ContainAndEncode(img);
}

// A frame grab that blocks until released or cancelled, and counts its
// calls.
struct blockingGrab {
  // Guards the fields below while a worker may be inside grab. The condition variable reports new
  // calls only; a release is found by polling.
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  bool released = false;
  std::vector<std::string> urls;

  thumbnail::Extractor::Generated grab(const base::Context& ctx, std::string_view url) {
    {
      // The call is recorded before the wait begins, so once waitCalls returns the item is known
      // to be in progress.
      std::lock_guard l(m);
      ++calls;
      urls.emplace_back(url);
    }
    cv.notify_all();
    for (;;) {
      {
        std::unique_lock l(m);
        if (released) break;
      }
      // The mutex is free during this wait, so release and count can get in. A true result means
      // that the context has ended, and the grab then returns the context's error; otherwise the
      // flag is looked at again after 20 ms.
      if (ctx.WaitFor(20ms)) return {{}, ctx.Err()};
    }
    thumbnail::Extractor::Generated g;
    // Two candidates, at 20 and 40, with the one at 40 selected. A completed item therefore stores
    // three frames: the selected one and then both candidates.
    for (int p : {20, 40}) g.generation.Candidates.push_back({p, 0, {}, checkerPNG()});
    g.generation.Selected = g.generation.Candidates[1];
    return g;
  }
  // The counter is never reset within a test, so a later run waits for the next higher number:
  // after one grab, waitCalls(2) means that another has started.
  bool waitCalls(int n, std::chrono::milliseconds d = 5s) {
    std::unique_lock l(m);
    return cv.wait_for(l, d, [&] { return calls >= n; });
  }
  int count() {
    std::lock_guard l(m);
    return calls;
  }
  // The flag stays set, so later grabs return at once as well, until a test clears it.
  void release() {
    std::lock_guard l(m);
    released = true;
  }
};

// Fixture whose service makes frames through the blocking grab and takes a fixed duration, so its
// "videos" can be plain text files.
class ThumbnailJob : public PlaybackFixture {
protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    auto hooks = std::make_shared<thumbnailGenerationHooks>();
    // The hook refers to the fixture's own grab object, so it must not be called once the fixture
    // is gone.
    hooks->generate = [this](const base::Context& c, std::string_view url, std::uint64_t) {
      return grab.grab(c, url);
    };
    hooks->probeDuration = [](const base::Context&, std::string_view) -> base::Result<std::uint64_t> {
      return std::uint64_t{1000};
    };
    // The hooks are stored without a lock, so they go in here, before a test can start a job.
    T::setHooks(*s, hooks);
  }
  void TearDown() override {
    // This comes first: a worker still blocked in the grab has to be able to finish before the
    // base fixture is taken down.
    grab.release();
    PlaybackFixture::TearDown();
  }
  // A plain video file on disk and in the index, its row matching the file.
  std::string plainVideo(const std::string& rel) {
    writeAll(rootFile(rel), base::ToBytes("not really a video " + rel));
    struct stat st;
    EXPECT_EQ(::stat(rootFile(rel).c_str(), &st), 0);
    catalogue::IndexedMedia m = entry(rel);
    m.ID = catalogue::NewID();
    m.Private.Size = static_cast<std::uint64_t>(st.st_size);
    // Size and modification time must equal the file's, or the job takes the source for changed.
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
    m.Private.ModifiedUnixNano = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    m.Private.Facts.MIMEType = "video/mp4";
    m.Private.Facts.MediaType = "video";
    m.Private.Facts.DurationMS = 1000;
    // Entries add up, and the whole index is written again on each call, so a test can add several
    // videos one after another.
    entries.push_back(m);
    writeIndex();
    return m.ID;
  }
  // Each call takes a new snapshot, so two calls in a row may see different states while a worker
  // runs.
  ThumbnailJobStatus job() { return s->ThumbnailStatus().Job; }
  // Polls every 10 ms and gives up with false after d. A state that lasts for less than one pause
  // can be missed, so it suits states that hold or are final.
  bool waitState(const std::string& state, std::chrono::milliseconds d = 10s) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (job().State == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  blockingGrab grab;
};

TEST_F(ThumbnailJob, QueueDeduplicatesAndRefusesASecondRun) {
  EXPECT_EQ(job().State, "idle");
  const std::string a = plainVideo("a.mp4"), b = plainVideo("b.mp4");
  plainFile("notes.txt", base::ToBytes("text"));
  // An empty list asks for the whole library. The text file is not eligible, so only the two
  // videos are counted.
  auto st = s->RegenerateThumbnails(ctx, {});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(st->State, "queued");
  EXPECT_EQ(st->Total, 2);
  EXPECT_EQ(st->Pending, 2);
  EXPECT_TRUE(st->Cancellable);
  EXPECT_EQ(st->ID.size(), 32u);
  // The first item cannot finish while its grab blocks, so the job is still active here and the
  // second request is refused.
  EXPECT_THAT(s->RegenerateThumbnails(ctx, {}).error(), base::ErrorIs(ErrThumbnailRegenerationRunning));

  // Waiting for the grab fixes the moment: the first item is in progress and the second still
  // pending.
  ASSERT_TRUE(grab.waitCalls(1));
  EXPECT_EQ(job().State, "running");
  EXPECT_EQ(job().CurrentAsset, a);
  // What is pending or in progress is not queued again.
  T::enqueue(*s, {a, b, a});
  EXPECT_EQ(job().Total, 2);
  EXPECT_EQ(job().Pending, 1);

  grab.release();
  ASSERT_TRUE(waitState("complete"));
  ThumbnailJobStatus done = job();
  EXPECT_EQ(done.Completed, 2);
  EXPECT_FALSE(done.Cancellable);
  auto rec = cat().GetThumbnail(ctx, a);
  ASSERT_TRUE(rec.ok());
  ASSERT_EQ(rec->Private.Frames.size(), 3u);  // the chosen frame and both candidates
  // The selected frame is stored first with position 0, not with the 40 of the candidate it came
  // from.
  EXPECT_EQ(rec->Private.Frames[0].PositionPercent, 0);
  for (const auto& f : rec->Private.Frames) EXPECT_TRUE(T::readFrame(*s, a, f).ok());
  // The job is complete, so no grab is adding to the list and it can be read without the mutex.
  for (const std::string& url : grab.urls) EXPECT_TRUE(thumbnail::loopbackSourceURL(url)) << url;

  // A finished job is replaced by a fresh one with new counts.
  auto again = s->RegenerateThumbnails(ctx, {b});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Total, 1);
  EXPECT_NE(again->ID, done.ID);
}

// The same item must be grabbed twice: pre-emption ends the first attempt through its context, and
// the second comes only after the hold.
TEST_F(ThumbnailJob, PlaybackPreemptsTheItemAndHoldsTheQueue) {
  const std::string a = plainVideo("a.mp4");
  ASSERT_TRUE(s->RegenerateThumbnails(ctx, {a}).ok());
  ASSERT_TRUE(grab.waitCalls(1));
  T::preemptForPlayback(*s);
  ASSERT_TRUE(waitState("waiting_for_playback", 2s));
  const auto preempted = std::chrono::steady_clock::now();
  // The item went back on the queue; nothing starts for 3 s.
  ASSERT_TRUE(grab.waitCalls(2, 6s));
  // The clock was read after polling had seen the new state, a little later than the hold began.
  // The bound is therefore 2900 ms and not the full 3 s.
  EXPECT_GE(std::chrono::steady_clock::now() - preempted, 2900ms);
  ThumbnailJobStatus st = job();
  // An interrupted attempt counts as no result at all, and putting the item back does not raise
  // the total.
  EXPECT_EQ(st.Completed + st.Failed + st.Skipped, 0);
  EXPECT_EQ(st.Total, 1);
}

TEST_F(ThumbnailJob, CriticalWorkHoldsAQueuedJobAndCancelAndLockEndIt) {
  const std::string a = plainVideo("a.mp4");
  {
    // Returns a function that ends the critical work; until it is called, the queued job must not
    // start an item.
    auto release = ServiceTestAccess::beginCriticalMediaWork(*s);
    ASSERT_TRUE(s->RegenerateThumbnails(ctx, {a}).ok());
    ASSERT_TRUE(waitState("waiting_for_encryption", 2s));
    // Gives the worker time in which a wrongly started grab would show up in the count.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(grab.count(), 0);
    release();
  }
  ASSERT_TRUE(grab.waitCalls(1));
  s->CancelThumbnailRegeneration();
  // The state changes within the cancel call itself, so it is checked at once, without waiting for
  // the worker to leave its grab.
  EXPECT_EQ(job().State, "cancelled");
  EXPECT_FALSE(job().Cancellable);
  ASSERT_TRUE(waitState("cancelled"));
  // The item that was being made is dropped, counted neither as completed nor as failed.
  EXPECT_EQ(job().Completed + job().Failed, 0);

  {
    std::lock_guard l(grab.m);
    grab.released = false;
  }
  ASSERT_TRUE(s->RegenerateThumbnails(ctx, {a}).ok());
  // The run before the cancel made the first call, so the first grab of this run is number two.
  ASSERT_TRUE(grab.waitCalls(2));
  s->Lock();
  // "locked" until the worker has stopped, then "cancelled".
  const std::string right = job().State;
  EXPECT_TRUE(right == "locked" || right == "cancelled") << right;
  ASSERT_TRUE(waitState("cancelled"));
  EXPECT_FALSE(job().Cancellable);
}

// The worker holds no library lock while a frame is being made: the grid's
// calls answer at once.
TEST_F(ThumbnailJob, LibraryCallsAnswerWithin100MillisecondsWhileAThumbnailIsMade) {
  const std::string a = plainVideo("a.mp4");
  plainVideo("b.mp4");
  ASSERT_TRUE(s->RegenerateThumbnails(ctx, {}).ok());
  ASSERT_TRUE(grab.waitCalls(1));
  // The grab stays blocked through all five rounds, so each call is timed while an item is being
  // made.
  for (int round = 0; round < 5; ++round) {
    const auto before = std::chrono::steady_clock::now();
    auto listed = s->ListAssets(ctx, "");
    const auto listedIn = std::chrono::steady_clock::now() - before;
    auto status = s->ThumbnailAssetStatus(ctx, a);
    const auto both = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(listed.ok());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->State, "generating");
    EXPECT_LT(listedIn, 100ms);
    // The second call's own time is the difference: 30 ms for the listing and 45 ms for both leave
    // 15 ms for the status.
    EXPECT_LT(both - listedIn, 100ms);
  }
  EXPECT_EQ(grab.count(), 1);  // still the first item, still blocked
}

TEST_F(ThumbnailJob, EligibilityAndSingleQueueing) {
  const std::string a = plainVideo("a.mp4");
  const std::string text = plainFile("notes.txt", base::ToBytes("text"));
  EXPECT_THAT(s->QueueThumbnailRegeneration(ctx, text), base::ErrorIs(ErrThumbnailsUnsupported));
  // A video needs FFmpeg to be available.
  EXPECT_THAT(s->QueueThumbnailRegeneration(ctx, a), base::ErrorIs(thumbnail::ErrDependencyNotDetected));
  // A list that leaves nothing eligible is an error, not an empty job.
  EXPECT_THAT(s->RegenerateThumbnails(ctx, {text}).error(), base::ErrorIs(ErrNoStableMedia));
  familyScope();
  // An item the Family Library does not see resolves as missing.
  EXPECT_THAT(s->RegenerateThumbnails(ctx, {a}).error(), base::ErrorIs(ErrNoStableMedia));
  // Full scope comes back before the lock, so the last refusal can only be due to the locked
  // profile.
  fullScope();
  s->Lock();
  EXPECT_THAT(s->RegenerateThumbnails(ctx, {a}).error(), base::ErrorIs(ErrProfileLocked));
}

TEST_F(ThumbnailJob, APlainFileTouchedMidItemIsNotCommitted) {
  const std::string a = plainVideo("a.mp4");
  ASSERT_TRUE(s->RegenerateThumbnails(ctx, {a}).ok());
  ASSERT_TRUE(grab.waitCalls(1));
  // Access and modification time both become one second after the epoch, while the index row keeps
  // the old time.
  const timespec times[2] = {{1, 0}, {1, 0}};
  // The file is touched while the grab blocks, so the change falls between the start of the item
  // and its commit.
  ASSERT_EQ(::utimensat(AT_FDCWD, rootFile("a.mp4").c_str(), times, 0), 0);
  grab.release();
  // A job whose only item failed still ends as "complete"; the failure shows in the count and the
  // last error code.
  ASSERT_TRUE(waitState("complete"));
  EXPECT_EQ(job().Failed, 1);
  EXPECT_EQ(job().LastErrorCode, "SourceChanged");
  EXPECT_THAT(cat().GetThumbnail(ctx, a).error(), base::ErrorIs(catalogue::ErrNotFound));
}

// The real engine over a stand-in FFmpeg whose frame grabs block (a child
// "sleep" in its own group): playback's pre-emption kills the whole group,
// and no grab starts again for 3 s.
TEST_F(PlaybackFixture, PlaybackPreemptionKillsTheGrabsProcessGroup) {
  const std::string ffmpeg = findProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  // By its full path: the engine runs FFmpeg with only its own folder on
  // PATH, where no sleep is.
  const std::string sleep = findProgram("sleep");
  ASSERT_FALSE(sleep.empty());
  // The stub appends one line per grab to the second path, which is how the test learns the
  // process IDs.
  const std::string tools = dir.file("tools"), pids = dir.file("grabs");
  fs::create_directories(tools);
  const std::string stub = tools + "/ffmpeg";
  // The health check and the version go to the real FFmpeg; a grab leaves
  // "<sleep pid> <own pid>" behind and waits.
  writeAll(stub, base::ToBytes("#!/bin/sh\nfor a in \"$@\"; do\n  case \"$a\" in\n    color=c=black*) exec " +
                               ffmpeg + " \"$@\" ;;\n    -version) exec " + ffmpeg +
                               " -version ;;\n  esac\ndone\n" + sleep + " 60 &\necho \"$! $$\" >> " + pids + "\nwait\n"));
  ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
  // The stub must pass detection before it is accepted, and that works because those calls reach
  // the real program.
  ASSERT_EQ(s->ConfigureThumbnailProvider(ctx, stub).Status.Capability.State, "available");

  writeAll(rootFile("a.mp4"), base::ToBytes("not really a video"));
  struct stat st;
  ASSERT_EQ(::stat(rootFile("a.mp4").c_str(), &st), 0);
  catalogue::IndexedMedia m = entry("a.mp4");
  m.ID = catalogue::NewID();
  m.Private.Size = static_cast<std::uint64_t>(st.st_size);
  m.Private.ModifiedUnixNano = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  m.Private.Facts.MIMEType = "video/mp4";
  m.Private.Facts.MediaType = "video";
  m.Private.Facts.DurationMS = 1000;
  entries.push_back(m);
  writeIndex();

  // Reads the file afresh each time. Lines are appended, so the last pair belongs to the newest
  // grab; reading stops at an incomplete pair.
  auto grabs = [&] {
    std::vector<std::pair<pid_t, pid_t>> out;
    std::ifstream in(pids);
    for (long sleeper, shell; in >> sleeper >> shell;) out.emplace_back(sleeper, shell);
    return out;
  };
  // Gone, or a zombie nobody reaps yet.
  auto gone = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The process name stands in parentheses and may contain some itself, so the last one is
    // searched for. The state letter is two characters on: in "12 (sh) Z" the parenthesis is at 6
    // and the Z at 8.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  auto waitFor = [](auto done, std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };

  ASSERT_TRUE(s->RegenerateThumbnails(ctx, {m.ID}).ok());
  // The grab in progress: the newest one whose shell still runs.
  pid_t sleeper = 0, shell = 0;
  std::size_t seen = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        const auto all = grabs();
        // Remembers how many grabs there were before the pre-emption, so that a later one can be
        // told apart.
        seen = all.size();
        // A shell that has already ended belongs to a finished attempt, and its process IDs would
        // prove nothing about the kill.
        if (all.empty() || gone(all.back().second)) return false;
        sleeper = all.back().first;
        shell = all.back().second;
        return true;
      },
      10s));
  T::preemptForPlayback(*s);
  const auto preempted = std::chrono::steady_clock::now();
  // Both must go. Killing the shell alone would leave its child asleep for up to 60 s.
  EXPECT_TRUE(waitFor([&] { return gone(sleeper) && gone(shell); }, 2s));
  EXPECT_EQ(s->ThumbnailStatus().Job.State, "waiting_for_playback");
  ASSERT_TRUE(waitFor([&] { return grabs().size() > seen; }, 8s));
  EXPECT_GE(std::chrono::steady_clock::now() - preempted, 2900ms);
  // The grab that has just begun would block as well, so the job is cancelled before the test
  // ends.
  s->CancelThumbnailRegeneration();
}

// The real engine over real media: a Secure Mode video, a plain PNG and a
// JPEG turned by its EXIF orientation.
TEST_F(PlaybackFixture, ThumbnailsOfRealMediaEndToEnd) {
  const std::string ffmpeg = findProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "2", "-pix_fmt", "yuv420p",
                               dir.file("clip.mp4")}),
            0);
  const std::string video = protectFile("clip.mp4", readAll(dir.file("clip.mp4")));
  ASSERT_FALSE(video.empty());
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=64x32", "-frames:v", "1", dir.file("still.png")}), 0);
  const base::Bytes png = readAll(dir.file("still.png"));
  const std::string still = plainFile("still.png", png);
  const base::Bytes jpeg = readAll(std::string(ZELVANE_TESTDATA) + "/../../thumbnail/testdata/orient6.jpg");
  ASSERT_FALSE(jpeg.empty());
  const std::string turned = plainFile("turned.jpg", jpeg);
  for (auto& e : entries) {
    const std::string rel = e.Private.RelativePath;
    // Only the rows of the two plain images are completed here; the protected video keeps the row
    // it already has.
    if (e.ID != still && e.ID != turned) continue;
    struct stat st;
    ASSERT_EQ(::stat(rootFile(rel).c_str(), &st), 0);
    e.Private.Facts.MIMEType = e.ID == still ? "image/png" : "image/jpeg";
    e.Private.ModifiedUnixNano = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  writeIndex();
  // An MP3 whose tags carry a cover: its thumbnail comes from the artwork.
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i",
                               "testsrc=size=32x32:duration=1", "-map", "0:a", "-map", "1:v", "-frames:v", "1", "-c:a",
                               "libmp3lame", "-c:v", "png", "-id3v2_version", "3", "-disposition:v", "attached_pic",
                               dir.file("song.mp3")}),
            0);
  const std::string song = protectFile("song.mp3", readAll(dir.file("song.mp3")));
  ASSERT_FALSE(song.empty());
  ASSERT_TRUE(s->InitialiseThumbnailSystem(ctx).ok());
  ASSERT_EQ(s->ThumbnailStatus().Capability.State, "available");
  auto st = s->RegenerateThumbnails(ctx, {});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  // The video, the PNG, the JPEG and the song.
  EXPECT_EQ(st->Total, 4);
  const auto end = std::chrono::steady_clock::now() + 60s;
  // Only "complete" ends the loop early; with another final state it runs to the deadline and the
  // assertion below reports that state.
  while (std::chrono::steady_clock::now() < end && s->ThumbnailStatus().Job.State != "complete") {
    std::this_thread::sleep_for(50ms);
  }
  ThumbnailJobStatus done = s->ThumbnailStatus().Job;
  ASSERT_EQ(done.State, "complete");
  EXPECT_EQ(done.Completed, 4) << done.LastErrorCode;
  auto records = cat().ListThumbnails(ctx);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 4u);
  for (const auto& r : *records) {
    EXPECT_EQ(r.Private.AlgorithmVersion, thumbnail::AlgorithmVersion);
    for (const auto& f : r.Private.Frames) {
      auto frame = T::readFrame(*s, r.AssetID, f);
      ASSERT_TRUE(frame.ok()) << frame.error().Text();
      auto img = thumbnail::Decode(frame->view());
      ASSERT_TRUE(img.ok());
      // Stored frames are 640 wide whatever the source: the 64x32 still and the 160x120 clip both
      // end up at that width.
      EXPECT_EQ(img->Width, 640);
    }
    if (r.AssetID == video) {
      // A video has its selected frame and at least one candidate; a still image, below, has just
      // one frame.
      EXPECT_GE(r.Private.Frames.size(), 2u);
    }
    if (r.AssetID == still) {
      EXPECT_EQ(r.Private.Frames.size(), 1u);
    }
    if (r.AssetID == turned) {
      // The landscape JPEG is turned upright: a portrait with black bars.
      auto frame = T::readFrame(*s, r.AssetID, r.Private.Frames[0]);
      ASSERT_TRUE(frame.ok());
      auto img = thumbnail::Decode(frame->view());
      ASSERT_TRUE(img.ok());
      // Four bytes per pixel: row 180, column 2 is pixel 115202, so its red byte is at 460808 and
      // its alpha at 460811. That pixel must be opaque black, as part of the left bar, while the
      // one at column 320 lies inside the picture.
      EXPECT_EQ(img->Pixels[(180 * 640 + 2) * 4 + 3], 255);
      EXPECT_EQ(img->Pixels[(180 * 640 + 2) * 4], 0);
      EXPECT_NE(img->Pixels[(180 * 640 + 320) * 4 + 1], 0);
    }
  }
  // An image session is served, then wiped by the lock.
  auto shown = s->StartThumbnailPlayback(ctx, still);
  ASSERT_TRUE(shown.ok()) << shown.error().Text();
  EXPECT_EQ(responseBody(fetch(*shown)).substr(0, 4), "\x89PNG");
  s->Lock();

  // No plain image anywhere but the plain sources: a PNG signature with its
  // header chunk, or the head of the test JPEG.
  const std::string pngHead("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  const std::string jpegHead(reinterpret_cast<const char*>(jpeg.data()), 64);
  // (The test's own folder holds the data folder and the cache roots.)
  for (const std::string& place : {dir.path().string()}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(place, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Files directly in the library root are the plain sources and may contain images; deeper
      // ones are still searched.
      if (!it->is_regular_file(ec) || it->path().parent_path() == fs::path(dir.file("root"))) continue;
      if (it->path() == fs::path(dir.file("clip.mp4")) || it->path() == fs::path(dir.file("still.png")) ||
          it->path() == fs::path(dir.file("song.mp3"))) {
        continue;
      }
      // The whole file is searched, not just its beginning, so an image embedded in a larger file
      // is found too.
      const base::Bytes body = readAll(it->path().string());
      const std::string_view text = base::AsString(body);
      EXPECT_EQ(text.find(pngHead), std::string_view::npos) << it->path();
      EXPECT_EQ(text.find(jpegHead), std::string_view::npos) << it->path();
    }
  }
}

}  // namespace
}  // namespace zelvane::library

namespace zelvane::library {
namespace {

// The prefix can be replaced, so a test can label PNG bytes as another type.
std::string dataURL(base::ByteView png, std::string_view prefix = "data:image/png;base64,") {
  return std::string(prefix) + catalogue::json::Base64Encode(png);
}

TEST_F(ThumbnailJob, CaptureCommitAndDeliverySessions) {
  const std::string a = plainVideo("a.mp4");
  const std::string text = plainFile("notes.txt", base::ToBytes("text"));
  auto status = s->ThumbnailAssetStatus(ctx, a);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->State, "missing");
  EXPECT_EQ(s->ThumbnailAssetStatus(ctx, text)->State, "unsupported");
  EXPECT_FALSE(s->ThumbnailAssetStatus(ctx, text)->Regeneratable);
  // Nothing has been stored yet, so there is no current thumbnail to deliver.
  EXPECT_THAT(s->StartThumbnailPlayback(ctx, a).error(), base::ErrorIs(ErrCurrentThumbnailUnavailable));

  // The capture session reads across origins; the commit checks what the
  // page captured.
  auto capture = s->StartThumbnailCapture(ctx, a);
  ASSERT_TRUE(capture.ok()) << capture.error().Text();
  EXPECT_THAT(s->StartThumbnailCapture(ctx, text).error(), base::ErrorIs(ErrThumbnailsUnsupported));
  const base::Bytes good = checkerPNG();
  thumbnail::Image black;
  black.Width = black.Height = 8;
  black.Pixels.assign(8 * 8 * 4, 0);
  // Sets the alpha byte of each pixel, at 3, 7, 11 and so on, which makes the image opaque black
  // and not transparent.
  for (std::size_t i = 3; i < black.Pixels.size(); i += 4) black.Pixels[i] = 255;
  const base::Bytes dark = *thumbnail::ContainAndEncode(black);
  // No candidates and five candidates are both refused outright, before the question of whether a
  // picture is usable.
  EXPECT_THAT(s->CommitThumbnailCandidates(ctx, a, {}), base::ErrorIs(thumbnail::ErrNoValidCandidate));
  EXPECT_THAT(s->CommitThumbnailCandidates(ctx, a, std::vector<std::string>(5, dataURL(good))),
              base::ErrorIs(thumbnail::ErrNoValidCandidate));
  // The first is a good picture under a JPEG label and the second is black. Neither is usable,
  // which gives a different error from a wrong count.
  EXPECT_THAT(s->CommitThumbnailCandidates(ctx, a, {dataURL(good, "data:image/jpeg;base64,"), dataURL(dark)}),
              base::ErrorIs(thumbnail::ErrAllCandidatesUnusable));
  EXPECT_THAT(s->CommitThumbnailCandidates(ctx, text, {dataURL(good)}), base::ErrorIs(ErrThumbnailsUnsupported));
  // The second candidate rejected: the positions follow the list.
  ASSERT_TRUE(s->CommitThumbnailCandidates(ctx, a, {dataURL(good), dataURL(dark), catalogue::json::Base64Encode(good)})
                  .ok());
  auto rec = cat().GetThumbnail(ctx, a);
  ASSERT_TRUE(rec.ok());
  std::vector<int> positions;
  for (const auto& f : rec->Private.Frames) positions.push_back(f.PositionPercent);
  // The leading 0 is the selected frame. List places stand for 20, 40 and 60, so dropping the
  // second leaves a gap at 40 and does not move the third up.
  EXPECT_EQ(positions, (std::vector<int>{0, 20, 60}));
  EXPECT_EQ(s->ThumbnailAssetStatus(ctx, a)->State, "cached");

  // Delivery serves exactly the stored PNG from memory.
  auto frame0 = T::readFrame(*s, a, rec->Private.Frames[0]);
  ASSERT_TRUE(frame0.ok());
  auto session = s->StartThumbnailPlayback(ctx, a);
  ASSERT_TRUE(session.ok()) << session.error().Text();
  EXPECT_EQ(session->Route, "thumbnail");
  EXPECT_EQ(session->MIMEType, "image/png");
  EXPECT_EQ(responseBody(fetch(*session)), std::string(base::AsString(frame0->view())));
  auto hover = s->StartThumbnailPreviewPlayback(ctx, a);
  ASSERT_TRUE(hover.ok()) << hover.error().Text();
  // One session for each stored frame, the selected one included.
  EXPECT_EQ(hover->size(), 3u);
  s->StopPlayback(session->Token);
  // A stopped session's address must no longer give out the picture; after the lock the same holds
  // for a preview session.
  EXPECT_EQ(responseBody(fetch(*session)).find("\x89PNG"), std::string::npos);
  s->Lock();
  EXPECT_EQ(responseBody(fetch((*hover)[1])).find("\x89PNG"), std::string::npos);
}

// Six bytes are held. A read of 4 at offset 4 gets the last 2 along with end of file, a read at 6
// gets none, and a full read at 0 has no error. After Close even offset 0 is past the end.
TEST(WipingReaderAt, ReadsAndWipes) {
  wipingReaderAt r(base::ToBytes("abcdef"));
  base::Bytes buf(4);
  base::IOResult got = r.ReadAt(buf, 4);
  EXPECT_EQ(got.n, 2u);
  EXPECT_TRUE(base::Is(got.err, base::ErrEOF));
  got = r.ReadAt(buf, 6);
  EXPECT_EQ(got.n, 0u);
  EXPECT_TRUE(base::Is(got.err, base::ErrEOF));
  got = r.ReadAt(buf, 0);
  EXPECT_EQ(got.n, 4u);
  EXPECT_FALSE(got.err);
  ASSERT_TRUE(r.Close().ok());
  EXPECT_TRUE(base::Is(r.ReadAt(buf, 0).err, base::ErrEOF));
}

}  // namespace
}  // namespace zelvane::library

namespace zelvane::library {
namespace {

TEST_F(ThumbnailJob, EveryStatusWord) {
  const std::string a = plainVideo("a.mp4"), b = plainVideo("b.mp4");
  // Returns the state word, or an empty string on an error so that the comparison fails instead of
  // the access.
  auto word = [&](const std::string& id) {
    auto st = s->ThumbnailAssetStatus(ctx, id);
    EXPECT_TRUE(st.ok());
    return st.ok() ? st->State : std::string();
  };
  ASSERT_TRUE(s->RegenerateThumbnails(ctx, {a, b}).ok());
  ASSERT_TRUE(grab.waitCalls(1));
  EXPECT_EQ(word(a), "generating");
  EXPECT_EQ(word(b), "queued");
  {
    auto release = ServiceTestAccess::beginCriticalMediaWork(*s);
    // The item in progress was pre-empted; both now wait for the work.
    EXPECT_EQ(word(b), "waiting");
    release();
  }
  // a's file changes under the job: it fails and its code is remembered.
  const timespec times[2] = {{1, 0}, {1, 0}};
  // The grab is still blocked for a, so its file changes before any commit. The other video's file
  // is untouched, and that item succeeds in the same job.
  ASSERT_EQ(::utimensat(AT_FDCWD, rootFile("a.mp4").c_str(), times, 0), 0);
  grab.release();
  ASSERT_TRUE(waitState("complete"));
  auto failed = s->ThumbnailAssetStatus(ctx, a);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->State, "failed");
  EXPECT_EQ(failed->ErrorCode, "SourceChanged");
  EXPECT_EQ(word(b), "cached");

  // Another algorithm version: stale, still delivered, and queued again.
  auto rec = cat().GetThumbnail(ctx, b);
  ASSERT_TRUE(rec.ok());
  rec->Private.AlgorithmVersion = "quarn14.1-older";
  // The record goes back with its frames unchanged; the different version alone makes it stale.
  ASSERT_TRUE(cat().PutThumbnail(ctx, *rec).ok());
  EXPECT_EQ(word(b), "stale");
  auto shown = s->StartThumbnailPlayback(ctx, b);
  ASSERT_TRUE(shown.ok()) << shown.error().Text();
  // The grab no longer blocks, so "running" may pass between two polls; "complete" is therefore
  // accepted as well.
  EXPECT_TRUE(waitState("running") || waitState("complete"));

  // Frames in a primary root that went away.
  ASSERT_TRUE(waitState("complete"));
  auto settings = cat().GetQUARN7Settings(ctx);
  ASSERT_TRUE(settings.ok());
  // A path below /dev/null can never be created, as that is not a directory, so the root is
  // unavailable whatever rights the test has.
  settings->ThumbnailCachePath = "/dev/null/gone";
  ASSERT_TRUE(cat().PutQUARN7Settings(ctx, *settings).ok());
  EXPECT_EQ(word(b), "primary_cache_unavailable");
}

}  // namespace
}  // namespace zelvane::library
