/*
 * Runs imports of source files into protected objects, using a real catalogue and a real folder on
 * disk. The fixture registers one storage root and builds a job engine. A test then writes a
 * source, records its size and time in a job, runs the job through ServiceTestAccess::processJob
 * and compares the stage kept in the catalogue with what lies on disk. Progress callbacks double
 * as hooks that alter the source or cancel at a chosen phase. The crash and full-disk tests run
 * the job in a child process on the same data folder, so they lock the service first, then unlock
 * it and rebind the engine.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>

#include "base/fs.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/job_store.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "jobs/engine.h"
#include "library/import_job.h"
#include "library/leases.h"
#include "library/root_paths.h"
#include "library/media_fixtures.h"
#include "library/test_support.h"
#include "storage/storage.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// Matches on the end of the name, so ".bak" finds committed objects but not "x.bak.tmp", and the
// two kinds can be counted apart. With the error code passed in, a store folder that does not
// exist yet gives an empty list instead of an exception.
std::vector<std::string> storeEntries(const std::string& root, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(root) / ".zelvane", ec)) {
    std::string n = e.path().filename().string();
    // The length test comes first because the subtraction is unsigned and would wrap for a name
    // shorter than the suffix. For "x.bak" and ".bak" it compares four characters from position 1.
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(n);
    }
  }
  return out;
}

class ImportJobTest : public ServiceFixture {
protected:
  // The order matters: the root is added to the catalogue of the unlocked service, and the engine
  // is bound to that same catalogue last.
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    rootPath = dir.file("root");
    fs::create_directories(rootPath);
    catalogue::StorageRoot root;
    root.ID = catalogue::NewID();
    root.Path = rootPath;
    root.Active = true;
    ASSERT_THAT(cat().AddStorageRoot(ctx, root), base::IsOk());
    rootID = root.ID;
    bindEngine();
  }
  // Must run again after each Lock and Unlock, because locking closes the catalogue that the
  // previous store and engine were built on.
  void bindEngine() {
    jobStore = std::make_unique<catalogue::CatalogueJobStore>(cat());
    engine = std::make_unique<jobs::Engine>(*jobStore, base::SystemClock());
  }
  storage::LocalFileStorage store() { return *storage::NewLocalFileStorage(rootPath); }
  std::string abs(const std::string& rel) { return rootPath + "/" + rel; }

  // Takes the size and the nanosecond modification time from the file as it is now, and the import
  // later holds the source to them. The source must therefore exist in its final form before this
  // call; any later rewrite counts as a changed source.
  jobs::Record createJob(const std::string& rel, bool retire = true) {
    auto info = store().Lstat(rel);
    EXPECT_THAT(info, base::IsOk());
    jobs::Plan p;
    p.Version = 1;
    p.StorageRootID = rootID;
    p.SourceRelative = rel;
    p.OriginalName = fs::path(rel).filename().string();
    p.SourceSize = static_cast<std::uint64_t>(info->size);
    p.SourceModifiedUnixNano = info->modifiedUnixNano;
    p.RetireSource = retire;
    auto job = engine->Create(ctx, p);
    EXPECT_THAT(job, base::IsOk());
    return *job;
  }
  // Runs the job under the fixture's own context and engine. A test that needs a cancellable
  // context calls ServiceTestAccess directly.
  jobOutcome process(const jobs::Record& job, const fileProgressReporter* r = nullptr,
                     const processJobOptions& o = {}) {
    return ServiceTestAccess::processJob(*s, ctx, *engine, job, r, o);
  }
  // Fetches the record from the catalogue. A Record held by a test is a snapshot and does not
  // follow the stages the import writes.
  jobs::Record reread(const std::string& id) { return *cat().GetJob(ctx, id); }

  base::Bytes readBack(const std::string& id) { return readAssetPlaintext(*s, id); }

  std::string rootPath, rootID;
  // Declared before the engine, which refers to it, so that the engine is destroyed first.
  std::unique_ptr<catalogue::CatalogueJobStore> jobStore;
  std::unique_ptr<jobs::Engine> engine;
};

// ---- End to end over real media ----

TEST_F(ImportJobTest, GeneratedMediaImportsAndReadsBackExactly) {
  const std::string ffmpeg = findProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed; the end-to-end import needs it to make media";
  fs::create_directories(abs("Films"));
  struct made {
    std::string rel;
    std::vector<std::string> args;
    std::string mediaType;
  };
  // Each entry adds its input and codec arguments to the common ffmpeg options; the output path
  // goes last. The inputs are synthesised by lavfi, so no sample files are needed.
  const std::vector<made> media = {
      {"Films/clip.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt", "yuv420p", "-c:v", "mpeg4"},
       "video"},
      {"tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"}, "audio"},
      {"still.png", {"-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v", "1"}, "image"},
  };
  std::vector<std::string> rels;
  for (const made& m : media) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    args.push_back(abs(m.rel));
    ASSERT_EQ(runProgram(ffmpeg, args), 0) << m.rel;
    rels.push_back(m.rel);
  }
  // A file that is not media must import as well. It sits at index 3, past the end of the media
  // list, so the checks on type and container below pass over it.
  writeAll(abs("notes.txt"), randomBytes(1000, 7));
  rels.push_back("notes.txt");

  for (std::size_t i = 0; i < rels.size(); ++i) {
    // Read before the import, since a successful one removes the source.
    const base::Bytes original = readAll(abs(rels[i]));
    std::vector<ImportProgress> seen;
    // A finished file counts for four times its size in the overall progress: notes.txt with 1000
    // bytes must end at exactly 4000. The two ones make this the first file of one.
    fileProgressReporter rep{[&](const ImportProgress& p) { seen.push_back(p); }, rels[i], 1, 1, 0,
                             saturatingMul(original.size(), 4)};
    jobOutcome done = process(createJob(rels[i]), &rep);
    ASSERT_THAT(done.err, base::IsOk()) << rels[i] << ": " << done.err.Text();
    EXPECT_EQ(done.job.Stage, jobs::kStageComplete);
    EXPECT_EQ(done.asset.State, catalogue::kAssetEncrypted);
    EXPECT_FALSE(fs::exists(abs(rels[i]))) << "the source must be gone once its copy is verified";
    EXPECT_EQ(readBack(done.asset.ID), original) << rels[i];

    auto stored = cat().GetAsset(ctx, done.asset.ID);
    ASSERT_THAT(stored, base::IsOk());
    EXPECT_EQ(stored->State, catalogue::kAssetEncrypted);
    // The protected path is stored with a backslash on this platform too, while the relative path
    // of the source keeps the forward slash it was created with.
    EXPECT_EQ(stored->Private.ProtectedPath, ".zelvane\\" + done.asset.ID + ".bak");
    EXPECT_EQ(stored->Private.RelativePath, rels[i]);
    EXPECT_EQ(stored->Private.PlaintextSize, original.size());
    if (i < media.size()) {
      EXPECT_EQ(stored->Private.Facts.MediaType, media[i].mediaType) << rels[i];
      EXPECT_FALSE(stored->Private.Facts.MIMEType.empty()) << rels[i];
      EXPECT_FALSE(stored->Private.Facts.Container.empty()) << rels[i] << ": ffprobe's facts are recorded";
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().Phase, "checking");
    EXPECT_EQ(seen.back().Phase, "complete");
    EXPECT_EQ(seen.back().FilesCompleted, 1);
    EXPECT_EQ(seen.back().OverallProcessed, saturatingMul(original.size(), 4));
    // Checked on each report, not just the last, so progress may at no point run past its total.
    for (const ImportProgress& p : seen) EXPECT_LE(p.OverallProcessed, p.OverallTotal);
  }
  EXPECT_EQ(storeEntries(rootPath, ".bak").size(), rels.size());
  EXPECT_TRUE(storeEntries(rootPath, ".bak.tmp").empty());
}

TEST_F(ImportJobTest, PictureAndAudioFactsAreRecorded) {
  if (!makeTaggedMedia(abs("turned.jpg"), abs("tone.mp3"))) GTEST_SKIP() << "ffmpeg is not installed";
  jobOutcome picture = process(createJob("turned.jpg"));
  ASSERT_THAT(picture.err, base::IsOk());
  auto stored = cat().GetAsset(ctx, picture.asset.ID);
  ASSERT_THAT(stored, base::IsOk());
  EXPECT_EQ(stored->Private.Facts.Width, 64u);
  EXPECT_EQ(stored->Private.Facts.Height, 48u);
  // In EXIF, 6 asks the viewer for a quarter turn. It is recorded as a fact of its own beside the
  // width and height.
  EXPECT_EQ(stored->Private.Facts.ImageOrientation, 6);
  // The whole optional is absent for a picture, which differs from audio metadata that is present
  // but has empty tags.
  EXPECT_FALSE(stored->Private.AudioMetadata.has_value());

  jobOutcome audio = process(createJob("tone.mp3"));
  ASSERT_THAT(audio.err, base::IsOk());
  stored = cat().GetAsset(ctx, audio.asset.ID);
  ASSERT_THAT(stored, base::IsOk());
  ASSERT_TRUE(stored->Private.AudioMetadata.has_value());
  EXPECT_EQ(stored->Private.AudioMetadata->Title, "Evening tone");
  EXPECT_EQ(stored->Private.AudioMetadata->Artist, "Test Artist");
  EXPECT_EQ(stored->Private.AudioMetadata->Track, 4);
  EXPECT_EQ(stored->Private.Facts.ImageOrientation, 0);
}

// ---- Crash safety: a child killed around every stage move ----


// The child's side: ZELVANE_IMPORT_CHILD names the data folder, the job and
// what to do ("before:<stage>", "after:<stage>" or "fsize:<bytes>").
TEST(ImportJobChild, Run) {
  const char* data = std::getenv("ZELVANE_IMPORT_CHILD_DATA");
  const char* jobID = std::getenv("ZELVANE_IMPORT_CHILD_JOB");
  const char* mode = std::getenv("ZELVANE_IMPORT_CHILD_MODE");
  if (!data || !jobID || !mode) GTEST_SKIP() << "runs only as the child of a crash or full-disk test";
  auto made = New(data, testServiceOptions());
  // Each setup failure has its own exit code, from 10 to 13, which reaches the parent in the wait
  // status. Leaving through _exit skips destructors and the test framework's closing work.
  if (!made.ok()) ::_exit(10);
  auto& s = **made;
  if (!s.Unlock(kTestPassword).ok()) ::_exit(11);
  auto c = ServiceTestAccess::catalogue(s);
  catalogue::CatalogueJobStore inner(*c);
  auto job = c->GetJob(base::Context(), jobID);
  if (!job.ok()) ::_exit(12);
  const std::string m = mode;
  const std::size_t colon = m.find(':');
  // The first colon splits the mode: "fsize:4194304" gives the kind "fsize" and the argument
  // "4194304".
  const std::string kind = m.substr(0, colon), arg = m.substr(colon + 1);
  if (kind == "fsize") {
    ::signal(SIGXFSZ, SIG_IGN);
    // RLIMIT_FSIZE caps how large a file this process can write. With SIGXFSZ ignored, a write
    // past the cap returns EFBIG instead of killing the process, so the import sees an ordinary
    // write error. The cap is set only after the service is open and the job is read.
    const rlim_t limit = std::stoull(arg);
    struct rlimit rl {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(13);
    jobs::Engine engine(inner, base::SystemClock());
    jobOutcome out = ServiceTestAccess::processJob(s, base::Context(), engine, *job);
    // A refused write must leave the job retryable and still at the encrypting stage. The verdict
    // travels to the parent as exit code 0 or 1.
    const bool expected = base::ErrnoOf(out.err) == EFBIG && out.failure == jobFailure::retryable &&
                          out.job.Stage == jobs::kStageEncryptingTemp;
    if (!expected) std::fprintf(stderr, "child: %s\n", out.err ? out.err.Text().c_str() : "no error");
    ::_exit(expected ? 0 : 1);
  }
  // The engine records its stage moves through this wrapper, so the process dies right at the
  // chosen write, on one side of it or the other, with no cleanup of its own.
  KillingJobStore killing(inner, arg, kind == "before");
  jobs::Engine engine(killing, base::SystemClock());
  (void)ServiceTestAccess::processJob(s, base::Context(), engine, *job);
  ::_exit(3);  // the kill point was never reached
}

// Eight stages, each killed on both sides of its write, make sixteen jobs in the same root. What
// one crash leaves behind is still there when the next job runs, and the totals at the end cover
// all of them.
TEST_F(ImportJobTest, KilledAroundEveryStageResumesWithoutLoss) {
  const std::vector<std::string> stages = {
      std::string(jobs::kStageProbed),         std::string(jobs::kStageEncryptingTemp),
      std::string(jobs::kStageEncryptedTempComplete), std::string(jobs::kStageVerified),
      std::string(jobs::kStageCataloguePrepared), std::string(jobs::kStageFinalRenamed),
      std::string(jobs::kStageSourceRetired),  std::string(jobs::kStageComplete)};
  int n = 0;
  for (const std::string& stage : stages) {
    for (bool before : {true, false}) {
      SCOPED_TRACE((before ? "killed before " : "killed after ") + stage);
      // The counter names the file and, once incremented, seeds its bytes, so no two rounds share
      // a name or a seed: crash/0.mkv uses seed 1 and crash/15.mkv uses seed 16.
      const std::string rel = "crash/" + std::to_string(n) + ".mkv";
      const base::Bytes original = randomBytes(5 * 1024 * 1024 + 11, static_cast<unsigned>(++n));
      writeAll(abs(rel), original);
      const jobs::Record job = createJob(rel);

      // Closes this process's catalogue before the child opens the same data folder.
      s->Lock();
      const int status = runChildTest("ImportJobChild.Run",
                             {"ZELVANE_IMPORT_CHILD_DATA=" + dir.file("data"), "ZELVANE_IMPORT_CHILD_JOB=" + job.ID,
                              std::string("ZELVANE_IMPORT_CHILD_MODE=") + (before ? "before:" : "after:") + stage});
      // Only death by SIGKILL proves that the kill point was reached. A child that got through the
      // whole job exits with 3 and fails here.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
      ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
      bindEngine();

      // At the kill point the bytes exist: the source as it was, or a
      // committed object that proves to hold them.
      const jobs::Record left = reread(job.ID);
      const bool sourceIntact = fs::exists(abs(rel)) && readAll(abs(rel)) == original;
      bool objectVerified = false;
      // The final path is empty until the plan has been given one. A temporary object is not
      // accepted as a copy here, so as long as nothing verifiable stands under the final name, the
      // source itself must be intact.
      if (!left.Plan.FinalRelative.empty() && localFileExists(store(), left.Plan.FinalRelative)) {
        objectVerified = verifyProtectedExpected(ctx, store(), left.Plan.FinalRelative,
                                                 ServiceTestAccess::mediaKey(*s), left.Plan, nullptr)
                             .ok();
      }
      EXPECT_TRUE(sourceIntact || objectVerified) << "stage left: " << left.Stage;

      // Resumes from the record just reread. The local job still carries the stage from before the
      // child ran and would not test a resume.
      jobOutcome done = process(left);
      ASSERT_THAT(done.err, base::IsOk()) << done.err.Text();
      EXPECT_EQ(reread(job.ID).Stage, jobs::kStageComplete);
      EXPECT_EQ(cat().GetAsset(ctx, done.asset.ID)->State, catalogue::kAssetEncrypted);
      EXPECT_FALSE(fs::exists(abs(rel)));
      EXPECT_EQ(readBack(done.asset.ID), original);
    }
  }
  // One object per job; the only leftover temporary is the one made just
  // before the kill that preceded its recording.
  EXPECT_EQ(storeEntries(rootPath, ".bak").size(), stages.size() * 2);
  EXPECT_EQ(storeEntries(rootPath, ".bak.tmp").size(), 1u);
  // Sixteen jobs must have left sixteen asset records; a resume that prepared its asset a second
  // time would show up as one too many.
  auto assets = cat().ListAssets(ctx);
  ASSERT_THAT(assets, base::IsOk());
  EXPECT_EQ(assets->size(), stages.size() * 2);
}

// ---- Bad input ----

TEST_F(ImportJobTest, SourceChangedBeforeOrDuringEncryptionIsRefusedAndKept) {
  const base::Bytes original = randomBytes(300000, 3);
  struct changeCase {
    std::string name;
    bool duringEncryption;
  };
  for (const changeCase& c : {changeCase{"before", false}, changeCase{"during", true}}) {
    SCOPED_TRACE(c.name);
    const std::string rel = c.name + ".mp4";
    writeAll(abs(rel), original);
    jobs::Record job = createJob(rel);
    // A new time a nanosecond away, as a quick rewrite may leave it.
    auto touch = [&] {
      // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
      // modification time to set.
      struct timespec ts[2];
      ts[0].tv_sec = 0;
      ts[0].tv_nsec = UTIME_OMIT;
      ts[1].tv_sec = static_cast<time_t>(job.Plan.SourceModifiedUnixNano / 1000000000);
      ts[1].tv_nsec = static_cast<long>(job.Plan.SourceModifiedUnixNano % 1000000000) + 1;
      // Carries into the seconds: a recorded 999999999 ns plus one would be 1000000000, which
      // utimensat rejects as out of range.
      if (ts[1].tv_nsec >= 1000000000) ts[1].tv_nsec = 0, ts[1].tv_sec += 1;
      ASSERT_EQ(::utimensat(AT_FDCWD, abs(rel).c_str(), ts, 0), 0);
    };
    fileProgressReporter rep;
    bool touched = false;
    if (c.duringEncryption) {
      rep.emit = [&](const ImportProgress& p) {
        // The phase can be reported many times, so the flag limits the change to the first report.
        if (p.Phase == "encrypting" && !touched) {
          touched = true;
          touch();
        }
      };
      rep.overallTotal = 1;
    } else {
      touch();
    }
    // In the "before" case the reporter has no emit function, and its reports do nothing.
    jobOutcome out = process(job, &rep);
    EXPECT_TRUE(base::Is(out.err, ErrSourceChanged)) << out.err.Text();
    EXPECT_EQ(out.err.Text(), "library: source changed after confirmation");
    EXPECT_EQ(out.failure, jobFailure::sourceChanged);
    // Both cases stop at the same stage: even a source changed beforehand is refused only after
    // the move to encrypting has been recorded.
    EXPECT_EQ(reread(job.ID).Stage, jobs::kStageEncryptingTemp);
    EXPECT_EQ(readAll(abs(rel)), original);
    // Withdrawing removes the temporary object, even under a cancelled context.
    auto [cancelled, cancel] = base::WithCancel(ctx);
    cancel();
    ASSERT_THAT(ServiceTestAccess::cancelJob(*s, cancelled, *engine, job.ID, rootID), base::IsOk());
    EXPECT_EQ(reread(job.ID).Stage, jobs::kStageCancelled);
    EXPECT_FALSE(localFileExists(store(), reread(job.ID).Plan.TempRelative));
  }
}

TEST_F(ImportJobTest, BytesRewrittenDuringEncryptionAreCaughtBeforeDeletion) {
  // Size and modification time are put back after the write, so looking at the file's attributes
  // cannot reveal the change. Only reading the source again before it is removed does.
  const base::Bytes original = randomBytes(5 * 1024 * 1024, 4);
  writeAll(abs("film.mkv"), original);
  jobs::Record job = createJob("film.mkv");
  bool rewritten = false;
  fileProgressReporter rep;
  rep.overallTotal = 1;
  rep.emit = [&](const ImportProgress& p) {
    // After the first chunk: change a byte already encrypted, keep size and time.
    if (p.Phase == "encrypting" && p.BytesProcessed > 0 && !rewritten) {
      rewritten = true;
      int fd = ::open(abs("film.mkv").c_str(), O_WRONLY);
      // Flipping every bit guarantees a different byte whatever the random data holds; 0x3c
      // becomes 0xc3, for example.
      std::uint8_t b = static_cast<std::uint8_t>(original[0] ^ 0xff);
      ASSERT_EQ(::pwrite(fd, &b, 1, 0), 1);
      ::close(fd);
      // The write has just moved the modification time. Setting the exact recorded value again
      // hides the change from a check of the time.
      struct timespec ts[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(job.Plan.SourceModifiedUnixNano / 1000000000),
                                static_cast<long>(job.Plan.SourceModifiedUnixNano % 1000000000)}};
      ASSERT_EQ(::utimensat(AT_FDCWD, abs("film.mkv").c_str(), ts, 0), 0);
    }
  };
  jobOutcome out = process(job, &rep);
  // Makes sure the hook really ran, since without the rewrite the checks below would say nothing
  // about detection.
  ASSERT_TRUE(rewritten);
  EXPECT_TRUE(base::Is(out.err, ErrSourceChanged)) << out.err.Text();
  EXPECT_EQ(out.failure, jobFailure::sourceChanged);
  const jobs::Record left = reread(job.ID);
  // The object is already committed under its final name, but the source has not been retired. The
  // asset stays pending until that is settled.
  EXPECT_EQ(left.Stage, jobs::kStageFinalRenamed);
  EXPECT_TRUE(fs::exists(abs("film.mkv")));
  EXPECT_TRUE(localFileExists(store(), left.Plan.FinalRelative));
  // Cuts the asset ID out of the path: ".zelvane" and the separator take 9 characters, and the 32
  // hex digits follow.
  auto pending = cat().GetAsset(ctx, left.Plan.FinalRelative.substr(9, 32));
  ASSERT_THAT(pending, base::IsOk());
  EXPECT_EQ(pending->State, catalogue::kAssetPending);
  // The same on every later attempt while the source differs.
  EXPECT_TRUE(base::Is(process(left).err, ErrSourceChanged));

  // Completing without retiring keeps the user's newer file as it is; the
  // object holds the bytes that were encrypted (the first chunk was read
  // before the change).
  jobOutcome kept = process(reread(job.ID), nullptr, processJobOptions{true});
  ASSERT_THAT(kept.err, base::IsOk()) << kept.err.Text();
  base::Bytes changed = original;
  changed[0] = static_cast<std::uint8_t>(original[0] ^ 0xff);
  EXPECT_EQ(readAll(abs("film.mkv")), changed);
  EXPECT_EQ(readBack(kept.asset.ID), original);
}

// The source rewritten in place after its re-hash found it unchanged, just
// before its removal: the newer file is kept and the job waits.
TEST_F(ImportJobTest, BytesRewrittenAfterTheRehashAreNotDeleted) {
  writeAll(abs("late.mkv"), randomBytes(70000, 12));
  jobs::Record job = createJob("late.mkv");
  // The same length as the first contents but another seed, so the size cannot give the rewrite
  // away.
  const base::Bytes newer = randomBytes(70000, 13);
  fileProgressReporter rep;
  rep.overallTotal = 1;
  rep.emit = [&](const ImportProgress& p) {
    // The phase alone is not specific enough; the start of the detail text picks the report sent
    // between the re-hash and the removal. If that wording changes, the hook no longer fires and
    // the test fails.
    if (p.Phase == "deleting_original" && p.Detail.starts_with("Deleting the verified")) {
      // Same inode and size; only the time, one nanosecond on, tells.
      writeAll(abs("late.mkv"), newer);
      // Adding the nanosecond before the split needs no separate carry: 1999999999 becomes
      // 2000000000, which divides into 2 s and 0 ns.
      const std::int64_t t = job.Plan.SourceModifiedUnixNano + 1;
      struct timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)}};
      ASSERT_EQ(::utimensat(AT_FDCWD, abs("late.mkv").c_str(), ts, 0), 0);
    }
  };
  jobOutcome out = process(job, &rep);
  EXPECT_TRUE(base::Is(out.err, ErrSourceChanged)) << out.err.Text();
  EXPECT_EQ(out.failure, jobFailure::sourceChanged);
  EXPECT_EQ(reread(job.ID).Stage, jobs::kStageFinalRenamed);
  EXPECT_EQ(readAll(abs("late.mkv")), newer);
}

TEST_F(ImportJobTest, VanishedSourceIsNotFoundAndCommittedJobsStillComplete) {
  writeAll(abs("gone.mp3"), randomBytes(4096, 5));
  jobs::Record job = createJob("gone.mp3");
  fs::remove(abs("gone.mp3"));
  jobOutcome out = process(job);
  EXPECT_TRUE(base::Is(out.err, ErrSourceChanged)) << out.err.Text();
  // The error is the same one a changed source gives; only the failure kind tells a missing source
  // from an altered one.
  EXPECT_EQ(out.failure, jobFailure::notFound);
  EXPECT_EQ(reread(job.ID).Stage, jobs::kStageEncryptingTemp);

  // A folder on the source's way that became a file: ENOTDIR is not found too.
  writeAll(abs("Album/track.flac"), randomBytes(2048, 6));
  jobs::Record nested = createJob("Album/track.flac");
  fs::remove_all(abs("Album"));
  writeAll(abs("Album"), randomBytes(10, 1));
  EXPECT_EQ(process(nested).failure, jobFailure::notFound);

  // Once the object is committed, a source already gone (or now a folder)
  // is accepted and left alone.
  for (bool becomesFolder : {false, true}) {
    const std::string rel = becomesFolder ? "folder.avi" : "deleted.avi";
    const base::Bytes original = randomBytes(70000, 8);
    writeAll(abs(rel), original);
    jobs::Record j = createJob(rel);
    // The source goes while the committed object is being verified.
    fileProgressReporter rep;
    rep.overallTotal = 1;
    rep.emit = [&](const ImportProgress& p) {
      // The detail text narrows the verifying phase to the pass over the committed object. The
      // hook may fire more than once: removing a missing path does nothing, and the empty folder
      // is simply removed and made again.
      if (p.Phase == "verifying" && p.Detail.find("committed") != std::string::npos) {
        fs::remove(abs(rel));
        if (becomesFolder) fs::create_directories(abs(rel));
      }
    };
    jobOutcome done = process(j, &rep);
    ASSERT_THAT(done.err, base::IsOk()) << done.err.Text();
    // A folder that has taken the source's name must survive the import, and in the other round
    // nothing may appear in its place.
    EXPECT_EQ(fs::is_directory(abs(rel)), becomesFolder);
    EXPECT_EQ(readBack(done.asset.ID), original);
  }
}

// An 8 MiB source meets a 4 MiB file size limit. The limit is set in a child because it applies to
// the whole process, and lowering the hard limit cannot be undone without privileges.
TEST_F(ImportJobTest, FullDestinationFailsTheEncryptionAndKeepsTheSource) {
  const base::Bytes original = randomBytes(8 * 1024 * 1024, 9);
  writeAll(abs("big.mkv"), original);
  jobs::Record job = createJob("big.mkv");
  s->Lock();
  const int status = runChildTest("ImportJobChild.Run",
                         {"ZELVANE_IMPORT_CHILD_DATA=" + dir.file("data"), "ZELVANE_IMPORT_CHILD_JOB=" + job.ID,
                          "ZELVANE_IMPORT_CHILD_MODE=fsize:" + std::to_string(4 * 1024 * 1024)});
  // The exit code has a meaning only if the child ended normally, so that is asserted first.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw another outcome than a write refused with EFBIG";
  ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
  bindEngine();
  EXPECT_EQ(readAll(abs("big.mkv")), original);
  const jobs::Record left = reread(job.ID);
  // The refused write has not moved the job on, and the record can be handed straight back to the
  // import.
  EXPECT_EQ(left.Stage, jobs::kStageEncryptingTemp);
  // With room again the same job encrypts afresh and completes.
  jobOutcome done = process(left);
  ASSERT_THAT(done.err, base::IsOk()) << done.err.Text();
  EXPECT_EQ(readBack(done.asset.ID), original);
}

// ---- The commit table and the point of no return ----

TEST_F(ImportJobTest, CommitStateAndWithdrawalRules) {
  writeAll(abs("a.mp4"), randomBytes(5000, 10));
  jobs::Record job = createJob("a.mp4");
  // Stop at verified by cancelling during the authentication pass's report.
  auto [c, cancel] = base::WithCancel(ctx);
  fileProgressReporter rep;
  rep.overallTotal = 1;
  // clang 14 cannot capture a structured binding implicitly.
  rep.emit = [&cancel = cancel](const ImportProgress& p) {
    // By this report the verified stage is already recorded, so the cancellation stops the job
    // before its next move.
    if (p.Phase == "committing") cancel();
  };
  jobOutcome out = ServiceTestAccess::processJob(*s, c, *engine, job, &rep);
  EXPECT_EQ(out.failure, jobFailure::cancelled) << out.err.Text();
  jobs::Record left = reread(job.ID);
  ASSERT_EQ(left.Stage, jobs::kStageVerified);
  // Past the point of no return a withdrawal changes nothing.
  ASSERT_THAT(ServiceTestAccess::cancelJob(*s, ctx, *engine, job.ID, rootID), base::IsOk());
  // Compares the whole record, not just the stage: the call succeeds and yet leaves every compared
  // field as it was.
  EXPECT_EQ(reread(job.ID), left);

  // Neither object present at the commit: ambiguous, on every attempt.
  ASSERT_THAT(engine->Advance(ctx, job.ID, jobs::kStageCataloguePrepared), base::IsOk());
  // The stage was moved to the commit by hand, without the rename having run. With the temporary
  // object removed as well, there is nothing to rename and nothing already renamed.
  ASSERT_THAT(store().Remove(left.Plan.TempRelative), base::IsOk());
  // The second round shows that a failed attempt neither repairs nor advances the job, so the
  // answer stays the same.
  for (int attempt = 0; attempt < 2; ++attempt) {
    jobOutcome amb = process(reread(job.ID));
    EXPECT_EQ(amb.err.Text(), "library: ambiguous protected-file commit state");
    EXPECT_EQ(amb.failure, jobFailure::permanent);
  }
  EXPECT_EQ(reread(job.ID).Stage, jobs::kStageCataloguePrepared);
}

TEST_F(ImportJobTest, OfflineRootAndLockAreTold) {
  writeAll(abs("b.mp4"), randomBytes(5000, 11));
  jobs::Record job = createJob("b.mp4");
  // Moving the whole folder aside makes the root unreachable while its contents stay intact for
  // the second attempt.
  fs::rename(rootPath, rootPath + ".away");
  jobOutcome out = process(job);
  EXPECT_EQ(out.failure, jobFailure::rootOffline) << out.err.Text();
  // The missing root is noticed before any stage move, which is why the original record can be
  // processed again below without being reread.
  EXPECT_EQ(reread(job.ID).Stage, jobs::kStageDiscovered);
  fs::rename(rootPath + ".away", rootPath);
  EXPECT_THAT(process(job).err, base::IsOk());
}

TEST(ImportJobFunctions, AssetIDFromFinalAndReporter) {
  const std::string hex(32, 'a');
  // The folder prefix and the .bak suffix are both optional; what remains must be 32 hex digits.
  EXPECT_THAT(assetIDFromFinal(".zelvane\\" + hex + ".bak"), base::IsOk());
  EXPECT_THAT(assetIDFromFinal(hex), base::IsOk());
  // One digit short, one too many, none at all, and the right length of 32 but with two characters
  // that are not hex.
  for (const std::string& bad : {std::string(31, 'a') + ".bak", std::string(33, 'a') + ".bak", std::string(".bak"),
                                 std::string(30, 'a') + "zz.bak"}) {
    auto r = assetIDFromFinal(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "library: invalid opaque asset name");
  }

  std::vector<ImportProgress> seen;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Work on the second file of three, with the overall count starting 5 below the largest value so
  // that the next report must overflow.
  fileProgressReporter rep{[&](const ImportProgress& p) { seen.push_back(p); }, "x.mkv", 2, 3, max - 5, max};
  // Adding 100 to max - 5 would wrap round to 94; the sum has to stop at max. One file counts as
  // completed while the second is under way, and two once it reports complete.
  rep.report("encrypting", "Encrypting the current file", 1, 2, 100);
  rep.report("complete", "done", 2, 2, saturatingMul(max / 2, 4), true);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].OverallProcessed, max);
  EXPECT_EQ(seen[0].FilesCompleted, 1);
  EXPECT_EQ(seen[1].FilesCompleted, 2);
  // Two to the power 62 times 4 is exactly one more than the largest value, so a plain product
  // would wrap to 0.
  EXPECT_EQ(saturatingMul(std::uint64_t(1) << 62, 4), max);
  fileProgressReporter silent;
  silent.report("checking", "", 0, 0, 0);  // no emit: nothing happens
}

}  // namespace
}  // namespace zelvane::library
