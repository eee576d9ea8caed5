/*
 * Exercises the thumbnail cache of a Service against real files and a real catalogue. Frames are
 * written through the test access into a primary or fallback root, and a record naming them is
 * then committed from the references that the write returned. The tests go on to check both sides,
 * the files on disk and the record, after a move, a synchronise, a clear, a migration or a
 * refusal. The crash tests run a child process that dies by SIGKILL, then reopen its data folder
 * in the parent and read the frames that the surviving records name.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/random.h"
#include "catalogue/ids.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "library/frame_write_seam.h"
#include "library/test_crash_child.h"
#include "library/test_support.h"
#include "library/thumbnail_test_access.h"
#include "secureblob/secureblob.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;
using T = thumbnailTestAccess;

// Seeded noise with the first four bytes overwritten, so it is no decodable image. A test
// regenerates the expected bytes from the same seed instead of keeping a copy. The fixed length of
// 200 matters, because the size checks on stored frames are computed from it.
base::Bytes fakePNG(unsigned seed) {
  base::Bytes b = randomBytes(200, seed);
  static const std::uint8_t sig[] = {0x89, 'P', 'N', 'G'};
  std::copy(std::begin(sig), std::end(sig), b.begin());
  return b;
}

// A version-1 record carrying its image inline.
catalogue::ThumbnailRecord legacyRecord(unsigned seed) {
  catalogue::ThumbnailRecord r;
  r.AssetID = catalogue::NewID();
  r.Private.Version = 1;
  // The asset id stands both in the record and in its private part; a caller that replaces one
  // must replace both, as the crash children do.
  r.Private.AssetID = r.AssetID;
  r.Private.AlgorithmVersion = "v";
  r.Private.MIMEType = "image/png";
  r.Private.Width = 640;
  r.Private.Height = 360;
  r.Private.Image = fakePNG(seed);
  return r;
}

class ThumbnailCache : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    // The move and clear tests check their outcome by event name, so diagnostics must be on before
    // the test body runs.
    ASSERT_TRUE(s->SetDeveloperDiagnosticsEnabled(true).ok());
  }
  // Frame i gets position i * 20 and the image of seed i + 1: three payloads sit at 0, 20 and 40
  // with seeds 1, 2 and 3. The round trip test relies on that seed rule. Up to six frames stay
  // within 100 percent.
  std::vector<thumbnailFramePayload> payloads(int n) {
    std::vector<thumbnailFramePayload> out;
    for (int i = 0; i < n; ++i) out.push_back({static_cast<std::uint8_t>(i == 0 ? 0 : i * 20), fakePNG(i + 1)});
    return out;
  }
  // A stored version-2 record over frames written now.
  std::vector<catalogue::ThumbnailFrameRef> stored(const std::string& assetID, int frames) {
    // The frames go first because the record is built from their references. The returned
    // references are a snapshot: once the service rewrites a record, a test must read it again
    // from the catalogue to see the new locations.
    auto refs = T::writeFrames(*s, assetID, payloads(frames));
    EXPECT_TRUE(refs.ok()) << refs.error().Text();
    catalogue::ThumbnailRecord r;
    r.AssetID = assetID;
    r.Private.Version = 2;
    r.Private.AssetID = assetID;
    r.Private.AlgorithmVersion = "v";
    r.Private.MIMEType = "image/png";
    r.Private.Width = 640;
    r.Private.Height = 360;
    r.Private.CacheVersion = std::string(kThumbnailCacheVersion);
    r.Private.Frames = *refs;
    EXPECT_TRUE(cat().PutThumbnail(ctx, r).ok());
    return *refs;
  }
  // The path depends on the root and the cache id alone, not on the reference's Location, so a
  // test can look for the same frame under the old root, the new one or the fallback.
  std::string framePath(const std::string& root, const catalogue::ThumbnailFrameRef& f) {
    return thumbnailFramePath(root, f.CacheID);
  }
  // Names come in the order the service lists them, and callers take the last as the latest event.
  // A failed listing gives an empty list.
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    auto events = s->ListDeveloperDiagnosticEvents(ctx, {"Thumbnail"});
    if (events.ok()) {
      for (const auto& e : *events) out.push_back(e.Name);
    }
    return out;
  }
  // Counts every regular file whatever its name, so a leftover partial copy would show up too. A
  // root that does not exist sets the error code and counts as 0, which lets a test ask about a
  // folder that may never have been created.
  std::size_t filesUnder(const std::string& root) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }
  // Writes the setting straight to the catalogue, past ConfigureThumbnailCacheLocation, so a test
  // can store a path that cannot be reached and no frames are moved. The settings are read first
  // so that the others keep their values.
  void setCustomPath(const std::string& path) {
    auto st = cat().GetQUARN7Settings(ctx);
    ASSERT_TRUE(st.ok());
    st->ThumbnailCachePath = path;
    ASSERT_TRUE(cat().PutQUARN7Settings(ctx, *st).ok());
  }
};

TEST_F(ThumbnailCache, FramesRoundTripAndOpenOnlyForTheirReference) {
  const std::string asset = catalogue::NewID();
  auto refs = stored(asset, 3);
  ASSERT_EQ(refs.size(), 3u);
  const std::string root = T::defaultRoot(*s);
  for (std::size_t i = 0; i < refs.size(); ++i) {
    EXPECT_EQ(refs[i].Location, "primary");
    EXPECT_EQ(refs[i].FrameIndex, i);
    // The payload is 200 bytes, and sealing adds a fixed overhead.
    EXPECT_EQ(refs[i].CiphertextBytes, 200u + secureblob::kOverhead);
    struct stat st;
    ASSERT_EQ(::stat(framePath(root, refs[i]).c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto png = T::readFrame(*s, asset, refs[i]);
    ASSERT_TRUE(png.ok()) << png.error().Text();
    EXPECT_EQ(base::Bytes(png->view().begin(), png->view().end()), fakePNG(static_cast<unsigned>(i + 1)));
  }
  // Another asset, index or position, or a file renamed to another id.
  catalogue::ThumbnailFrameRef moved = refs[1];
  // Only the index changes. The cache id still leads to an existing file, so the failure comes
  // from opening the frame and not from finding it.
  moved.FrameIndex = 2;
  EXPECT_THAT(T::readFrame(*s, asset, moved).error(), base::ErrorIs(ErrThumbnailCacheEntryCorrupt));
  EXPECT_THAT(T::readFrame(*s, catalogue::NewID(), refs[0]).error(),
              base::ErrorIs(ErrThumbnailCacheEntryCorrupt));
  // The rename replaces the file of frame 2 with that of frame 1. Frame 2 then finds a file sealed
  // for another id and is corrupt, while frame 1 finds nothing, which must be reported as a
  // different error.
  fs::rename(framePath(root, refs[1]), framePath(root, refs[2]));
  EXPECT_THAT(T::readFrame(*s, asset, refs[2]).error(), base::ErrorIs(ErrThumbnailCacheEntryCorrupt));
  EXPECT_THAT(T::readFrame(*s, asset, refs[1]).error(), base::ErrorIs(base::ErrNotExist));
}

TEST_F(ThumbnailCache, GoldenFrameFilePinsTheFormat) {
  // A frame sealed under a fixed key and nonce: the label and the order of
  // the associated data may never change.
  base::SecretArray<32> key;
  for (std::size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<std::uint8_t>(i);
  const std::string asset(32, 'a'), cacheID(32, 'b');
  base::Bytes nonce(12, 7);
  // Seal draws its nonce from this reader, so twelve fixed bytes make the output repeatable.
  base::BytesReader random(nonce);
  auto blob = secureblob::Seal(base::ToBytes("golden frame png"), thumbnailFrameContext(asset, cacheID, 1, 20),
                               &random, key);
  ASSERT_TRUE(blob.ok());
  const std::string golden = std::string(ZELVANE_TESTDATA) + "/golden_frame.zvtc";
  // With the variable set, the file is rewritten before it is read, so the comparison below cannot
  // fail. The literal check of the associated data after it still holds the format.
  if (std::getenv("ZELVANE_WRITE_GOLDEN")) writeAll(golden, *blob);
  EXPECT_EQ(*blob, readAll(golden));
  // The lengths are given because the strings contain NUL bytes, at which a plain literal would
  // stop. An octal escape takes at most three digits, so the last five bytes are NUL, '1', NUL,
  // '2', '0': index 1 and position 20 as decimal text.
  EXPECT_EQ(base::AsString(thumbnailFrameContext(asset, cacheID, 1, 20)),
            std::string("zelvane.library.thumbnail-cache.1\0", 34) + asset + '\0' + cacheID + std::string("\0001\00020", 5));
}

TEST_F(ThumbnailCache, FallbackCapCountsTheRecords) {
  // /dev/null is not a folder, so nothing can be created below it and frames go to the fallback.
  setCustomPath("/dev/null/unreachable");
  const std::string fallback = T::fallbackRoot(*s);
  // Records holding 254 MiB of fallback frames: four more frames fit
  // exactly, five do not, and nothing is written.
  const std::string big = catalogue::NewID();
  auto refs = stored(big, 1);
  ASSERT_EQ(refs[0].Location, "fallback");
  auto rec = cat().GetThumbnail(ctx, big);
  ASSERT_TRUE(rec.ok());
  // Only the record claims this size; the file stays small. The record and the running count are
  // set to the same figure because, as the end of the test shows, a high count without records
  // behind it does not cause a refusal.
  rec->Private.Frames[0].CiphertextBytes = 254ull << 20;
  ASSERT_TRUE(cat().PutThumbnail(ctx, *rec).ok());
  T::setFallbackBytes(*s, 254ull << 20);
  const std::size_t before = filesUnder(fallback);
  EXPECT_THAT(T::writeFrames(*s, catalogue::NewID(), payloads(5)).error(),
              base::ErrorIs(ErrThumbnailFallbackFull));
  // A refused batch is refused whole: not even the frames that would have fitted are left on disk.
  EXPECT_EQ(filesUnder(fallback), before);
  EXPECT_TRUE(T::writeFrames(*s, catalogue::NewID(), payloads(4)).ok());

  // The running count never falls with deletions; once the records no
  // longer hold the frames, the fallback takes new ones again.
  ASSERT_TRUE(cat().ClearThumbnails(ctx).ok());
  // The count says full while no record holds a frame. The write must still succeed, and in the
  // fallback, which shows that the records decide.
  T::setFallbackBytes(*s, 256ull << 20);
  auto again = T::writeFrames(*s, catalogue::NewID(), payloads(2));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)[0].Location, "fallback");
}

TEST_F(ThumbnailCache, CustomRootIsProbedInTheBackground) {
  TempFolder custom("-custom");
  setCustomPath(custom.file("cache"));
  // The first write does not wait for the answer about the custom root and lands in the fallback.
  auto first = T::writeFrames(*s, catalogue::NewID(), payloads(1));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)[0].Location, "fallback");
  // Without this wait, the location of the second write would depend on how fast the probe thread
  // runs.
  T::waitForProbe(*s);
  auto second = T::writeFrames(*s, catalogue::NewID(), payloads(1));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)[0].Location, "primary");
  EXPECT_TRUE(fs::exists(thumbnailFramePath(custom.file("cache"), (*second)[0].CacheID)));
}

TEST_F(ThumbnailCache, StatusCountsRecordsAndRefusesFamily) {
  const std::string a = catalogue::NewID();
  stored(a, 2);
  catalogue::ThumbnailRecord legacy = legacyRecord(9);
  ASSERT_TRUE(cat().PutThumbnail(ctx, legacy).ok());
  auto st = s->ThumbnailCacheStatus(ctx);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(st->Location, T::defaultRoot(*s));
  EXPECT_EQ(st->DefaultLocation, T::defaultRoot(*s));
  EXPECT_EQ(st->PrimaryState, "available");
  EXPECT_FALSE(st->UsingCustom);
  EXPECT_FALSE(st->UsingFallback);
  // The legacy record carries its image inline, so it adds nothing to files or bytes and is
  // counted only as legacy.
  EXPECT_EQ(st->ApproximateFiles, 2);
  EXPECT_EQ(st->ApproximateBytes, 2 * (200u + secureblob::kOverhead));
  EXPECT_EQ(st->LegacyRecords, 1);
  // Spelled out rather than taken from the constant, so that a change of the reported version
  // fails here.
  EXPECT_EQ(st->CacheVersion, "quarn18.4-cache-v1");

  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  EXPECT_THAT(s->ThumbnailCacheStatus(ctx).error(), base::ErrorIs(ErrFullScopeRequired));
  EXPECT_THAT(s->ConfigureThumbnailCacheLocation(ctx, "", true).error(), base::ErrorIs(ErrFullScopeRequired));
  EXPECT_THAT(s->SynchroniseThumbnailFallback(ctx).error(), base::ErrorIs(ErrFullScopeRequired));
  EXPECT_THAT(s->ClearThumbnailCache(ctx).error(), base::ErrorIs(ErrFullScopeRequired));
  // Full scope is restored before locking, so that the last check meets the lock and not the scope
  // refusal.
  ServiceTestAccess::setScope(*s, std::string(kScopeFull));
  s->Lock();
  EXPECT_THAT(s->ThumbnailCacheStatus(ctx).error(), base::ErrorIs(ErrProfileLocked));
}

TEST_F(ThumbnailCache, MoveCopiesFramesOrLeavesEverythingAsItWas) {
  const std::string a = catalogue::NewID(), b = catalogue::NewID();
  auto ra = stored(a, 2);
  auto rb = stored(b, 1);
  const std::string oldRoot = T::defaultRoot(*s);
  TempFolder target("-target");
  const std::string newRoot = target.file("moved");

  // The same folder with the move flag: nothing moves, nothing is deleted.
  auto same = s->ConfigureThumbnailCacheLocation(ctx, oldRoot + "/", true);
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_EQ(eventNames().back(), "CacheLocationChanged");
  EXPECT_TRUE(T::readFrame(*s, a, ra[0]).ok());
  // Clears the stored path again, so that the failed move below can be shown to leave it empty.
  ASSERT_TRUE(s->ConfigureThumbnailCacheLocation(ctx, "", false).ok());

  // One frame missing: the file error, the settings unchanged and no copy
  // left behind.
  const std::string missing = framePath(oldRoot, rb[0]);
  // Setting one file aside makes the move fail although the other two frames could be copied.
  fs::rename(missing, missing + ".away");
  EXPECT_THAT(s->ConfigureThumbnailCacheLocation(ctx, newRoot, true).error(), base::ErrorIs(base::ErrNotExist));
  EXPECT_EQ(cat().GetQUARN7Settings(ctx)->ThumbnailCachePath, "");
  EXPECT_EQ(filesUnder(newRoot), 0u);
  fs::rename(missing + ".away", missing);

  auto moved = s->ConfigureThumbnailCacheLocation(ctx, newRoot, true);
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(moved->Location, newRoot);
  EXPECT_TRUE(moved->UsingCustom);
  EXPECT_EQ(eventNames().back(), "CacheLocationMoved");
  // Two frames of the first asset and one of the second.
  EXPECT_EQ(filesUnder(newRoot), 3u);
  EXPECT_FALSE(fs::exists(framePath(oldRoot, ra[0])));
  auto png = T::readFrame(*s, a, ra[1]);
  ASSERT_TRUE(png.ok()) << png.error().Text();

  // Back to the default without moving: an empty stored path.
  auto back = s->ConfigureThumbnailCacheLocation(ctx, "  ", false);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->UsingCustom);
  EXPECT_EQ(cat().GetQUARN7Settings(ctx)->ThumbnailCachePath, "");
  EXPECT_THAT(s->ConfigureThumbnailCacheLocation(ctx, "relative/folder", false).error(),
              base::ErrorIs(ErrInvalidThumbnailCacheLocation));
}

TEST_F(ThumbnailCache, SynchroniseMovesWhatOpensAndKeepsTheRest) {
  TempFolder custom("-custom");
  const std::string primary = custom.file("absent");
  setCustomPath("/dev/null/absent");
  const std::string a = catalogue::NewID(), b = catalogue::NewID();
  auto ra = stored(a, 2);
  auto rb = stored(b, 1);
  ASSERT_EQ(ra[0].Location, "fallback");
  // The primary cannot be reached yet, so the call must fail instead of moving anything.
  EXPECT_THAT(s->SynchroniseThumbnailFallback(ctx).error(),
              base::ErrorIs(ErrPrimaryThumbnailCacheUnavailable));

  setCustomPath(primary);
  const std::string fallback = T::fallbackRoot(*s);
  // Plain bytes in place of the sealed frame, so that this one file cannot be opened.
  writeAll(framePath(fallback, rb[0]), base::ToBytes("damaged"));
  auto st = s->SynchroniseThumbnailFallback(ctx);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  // Of three fallback frames two are moved; the damaged one stays, both as a file and in its
  // record.
  EXPECT_EQ(st->FallbackFiles, 1);
  EXPECT_EQ(cat().GetThumbnail(ctx, a)->Private.Frames[1].Location, "primary");
  EXPECT_EQ(cat().GetThumbnail(ctx, b)->Private.Frames[0].Location, "fallback");
  EXPECT_FALSE(fs::exists(framePath(fallback, ra[0])));
  EXPECT_TRUE(fs::exists(framePath(fallback, rb[0])));
  EXPECT_TRUE(T::readFrame(*s, a, cat().GetThumbnail(ctx, a)->Private.Frames[0]).ok());
}

TEST_F(ThumbnailCache, SynchroniseOntoTheFallbackFolderDeletesNothing) {
  setCustomPath("/dev/null/absent");
  const std::string a = catalogue::NewID();
  stored(a, 2);
  // Source and target are now the same files, so deleting the source after a move would lose the
  // frames. The records must still change to primary and the frames still open.
  setCustomPath(T::fallbackRoot(*s));
  ASSERT_TRUE(s->SynchroniseThumbnailFallback(ctx).ok());
  auto rec = cat().GetThumbnail(ctx, a);
  ASSERT_TRUE(rec.ok());
  for (const auto& f : rec->Private.Frames) {
    EXPECT_EQ(f.Location, "primary");
    EXPECT_TRUE(T::readFrame(*s, a, f).ok());
  }
}

TEST_F(ThumbnailCache, ClearCountsMissingFilesAndLeavesNoRecord) {
  auto ra = stored(catalogue::NewID(), 2);
  // One of the two files is gone before the clear. The event must still report 2 entries, and the
  // missing file must not make the clear fail.
  fs::remove(framePath(T::defaultRoot(*s), ra[0]));
  ASSERT_TRUE(s->ClearThumbnailCache(ctx).ok());
  EXPECT_TRUE(cat().ListThumbnails(ctx)->empty());
  auto events = s->ListDeveloperDiagnosticEvents(ctx, {"Thumbnail"});
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(events->back().Name, "CacheCleared");
  EXPECT_EQ(events->back().Fields.at("entries"), diagnostics::Value(std::int64_t{2}));
  EXPECT_EQ(filesUnder(T::defaultRoot(*s)), 0u);
}

TEST_F(ThumbnailCache, LegacyRecordsMigrateToFrames) {
  catalogue::ThumbnailRecord legacy = legacyRecord(1);
  // The inline image is to become frame 0 and this preview, at 40 percent, frame 1.
  legacy.Private.PreviewFrames = {{40, fakePNG(2)}};
  ASSERT_TRUE(cat().PutThumbnail(ctx, legacy).ok());
  auto next = T::migrate(*s, legacy, 5000);
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(next->Private.Version, 2);
  EXPECT_EQ(next->Private.SourceDurationMS, 5000u);
  ASSERT_EQ(next->Private.Frames.size(), 2u);
  EXPECT_EQ(next->Private.Frames[1].PositionPercent, 40);
  auto png = T::readFrame(*s, legacy.AssetID, next->Private.Frames[1]);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(base::Bytes(png->view().begin(), png->view().end()), fakePNG(2));
  // Read back from the catalogue, because the migration must commit the new record and not merely
  // return it.
  EXPECT_EQ(cat().GetThumbnail(ctx, legacy.AssetID)->Private.Version, 2);
}

}  // namespace
}  // namespace zelvane::library

namespace zelvane::library {
namespace {

// The child: writes thumbnails without end until it is killed.
TEST(ThumbnailCacheCrash, Child) {
  const char* data = std::getenv("ZELVANE_THUMBNAIL_CRASH_DIR");
  // In an ordinary run the variable is absent and the test is skipped; otherwise its endless loop
  // would never let the run finish.
  if (data == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  auto made = New(std::string(data) + "/data", testServiceOptions());
  ASSERT_TRUE(made.ok());
  std::unique_ptr<Service> s = std::move(*made);
  ASSERT_TRUE(s->CreateProfile(kTestPassword, std::string(data) + "/recovery.zlvrecovery").ok());
  auto c = ServiceTestAccess::catalogue(*s);
  base::Context ctx;
  for (unsigned n = 0;; ++n) {
    const std::string asset = catalogue::NewID();
    std::vector<thumbnailFramePayload> p;
    // Seeds go up by three per thumbnail, so no two frames share one until the counter wraps:
    // thumbnail 2 uses 6, 7 and 8.
    for (int i = 0; i < 3; ++i) p.push_back({static_cast<std::uint8_t>(i * 20), fakePNG(n * 3 + i)});
    auto refs = T::writeFrames(*s, asset, p);
    ASSERT_TRUE(refs.ok());
    catalogue::ThumbnailRecord r = legacyRecord(n);
    r.AssetID = r.Private.AssetID = asset;
    r.Private.Version = 2;
    r.Private.Image.clear();
    r.Private.CacheVersion = std::string(kThumbnailCacheVersion);
    r.Private.Frames = *refs;
    ASSERT_TRUE(c->PutThumbnail(ctx, r).ok());
    // Reported only after the record is committed, so each report the parent counts stands for one
    // whole thumbnail.
    reportTestPoint();
  }
}

TEST(ThumbnailCacheCrash, EveryRecordsFramesOpenAfterAKill) {
  TempFolder dir;
  // Killed once a few records are written whole, in the middle of the next.
  const int status = runTestChildKilledAt("ThumbnailCacheCrash.Child",
                                          {"ZELVANE_THUMBNAIL_CRASH_DIR=" + dir.path().string()}, 5);
  // A child that was skipped or failed an assertion would exit normally; only death by SIGKILL
  // shows that the writing was interrupted.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  auto made = New(dir.file("data"), testServiceOptions());
  ASSERT_TRUE(made.ok());
  std::unique_ptr<Service> s = std::move(*made);
  ASSERT_TRUE(s->Unlock(kTestPassword).ok());
  auto records = ServiceTestAccess::catalogue(*s)->ListThumbnails(base::Context());
  ASSERT_TRUE(records.ok());
  // Without this the loop below could pass by checking nothing.
  EXPECT_FALSE(records->empty());
  for (const auto& r : *records) {
    for (const auto& f : r.Private.Frames) {
      auto png = T::readFrame(*s, r.AssetID, f);
      EXPECT_TRUE(png.ok()) << r.AssetID << " frame " << int(f.FrameIndex);
    }
  }
  (void)s->Shutdown(base::Context());
}

// The child of the step test: two thumbnails written whole, then a third
// whose second frame is killed at ZELVANE_THUMBNAIL_CRASH_STEP, a step of
// the frame write or "record" (every frame written, the record not yet).
TEST(ThumbnailCacheCrash, StepChild) {
  const char* data = std::getenv("ZELVANE_THUMBNAIL_CRASH_DIR");
  const char* stepName = std::getenv("ZELVANE_THUMBNAIL_CRASH_STEP");
  if (data == nullptr || stepName == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  auto made = New(std::string(data) + "/data", testServiceOptions());
  // Each failure leaves with its own exit code, which the parent prints as part of the child's
  // status.
  if (!made.ok()) ::_exit(10);
  std::unique_ptr<Service> s = std::move(*made);
  if (!s->CreateProfile(kTestPassword, std::string(data) + "/recovery.zlvrecovery").ok()) ::_exit(11);
  auto c = ServiceTestAccess::catalogue(*s);
  const std::string step = stepName;
  int frames = 0;
  // The frame write calls this with the name of each step. Frames are counted at "opened", before
  // the comparison, so a kill at that step also hits the right frame: two thumbnails of three
  // frames make six, and the eighth is the second of the third. The captured locals stay valid
  // because the process ends inside this function.
  thumbnailFrameWriteStep = [&](std::string_view at) {
    if (at == "opened") ++frames;
    // Frame 8 is the third thumbnail's second.
    if (frames == 8 && at == step) ::kill(::getpid(), SIGKILL);
  };
  for (unsigned n = 0; n < 3; ++n) {
    const std::string asset = catalogue::NewID();
    std::vector<thumbnailFramePayload> p;
    for (int i = 0; i < 3; ++i) p.push_back({static_cast<std::uint8_t>(i * 20), fakePNG(n * 3 + i)});
    auto refs = T::writeFrames(*s, asset, p);
    if (!refs.ok()) ::_exit(12);
    catalogue::ThumbnailRecord r = legacyRecord(n);
    r.AssetID = r.Private.AssetID = asset;
    r.Private.Version = 2;
    r.Private.Image.clear();
    r.Private.CacheVersion = std::string(kThumbnailCacheVersion);
    r.Private.Frames = *refs;
    // This point lies outside the frame write, so the hook cannot serve it. All nine frames are on
    // disk here, but only two records are committed.
    if (n == 2 && step == "record") ::kill(::getpid(), SIGKILL);
    if (!c->PutThumbnail(base::Context(), r).ok()) ::_exit(13);
  }
  ::_exit(3);  // the kill point was never reached
}

// A kill at each step of a frame's write, and between the frames and the
// record: the records that were committed open whole, and none names a
// frame that is missing.
TEST(ThumbnailCacheCrash, AKillAtEachWriteStepLeavesEveryRecordWhole) {
  for (const char* step : {"opened", "written", "synced", "closed", "renamed", "folder_synced", "record"}) {
    SCOPED_TRACE(step);
    // A new folder for each step, so that no records from an earlier child can be counted.
    TempFolder dir;
    const int status = runTestChild("ThumbnailCacheCrash.StepChild",
                                    {"ZELVANE_THUMBNAIL_CRASH_DIR=" + dir.path().string(),
                                     std::string("ZELVANE_THUMBNAIL_CRASH_STEP=") + step});
    ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    auto made = New(dir.file("data"), testServiceOptions());
    ASSERT_TRUE(made.ok());
    std::unique_ptr<Service> s = std::move(*made);
    ASSERT_TRUE(s->Unlock(kTestPassword).ok());
    auto records = ServiceTestAccess::catalogue(*s)->ListThumbnails(base::Context());
    ASSERT_TRUE(records.ok());
    // Exactly two at every step: the first two were committed before the kill, and the third is
    // always killed before its PutThumbnail. Its frames may remain on disk, but no record names
    // them.
    EXPECT_EQ(records->size(), 2u);
    for (const auto& r : *records) {
      ASSERT_EQ(r.Private.Frames.size(), 3u);
      for (const auto& f : r.Private.Frames) {
        auto png = T::readFrame(*s, r.AssetID, f);
        EXPECT_TRUE(png.ok()) << r.AssetID << " frame " << int(f.FrameIndex);
      }
    }
    (void)s->Shutdown(base::Context());
  }
}

}  // namespace
}  // namespace zelvane::library
