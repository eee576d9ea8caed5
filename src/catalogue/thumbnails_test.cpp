/*
 * Exercises the thumbnail and compatibility verdict methods of the catalogue through the StoreTest
 * fixture. The builders v1 and v2 make records, and the tests change a field, the clock or the
 * stored row and look at the outcome. Raw SQL updates produce rows that the put methods would not
 * write, such as one with an unknown version. Stored times are compared with nowMS(), so the clock
 * is advanced between writes to tell creation from update.
 */
#include "catalogue/store_test_util.h"

namespace zelvane::catalogue {
namespace {

// Tests for failure first, so that error() is read from a failed status and a success simply gives
// false.
bool Is(const base::Status& st, const base::Error& target) { return !st.ok() && base::Is(st.error(), target); }
template <typename T>
bool Is(const base::Result<T>& r, const base::Error& target) {
  return !r.ok() && base::Is(r.error(), target);
}

// Builds a version 1 record that passes the write rules as long as positions holds at most four
// rising values from 1 to 99. Nothing is checked here, which lets a test pass bad positions on
// purpose.
ThumbnailRecord v1(const std::string& assetID, std::vector<int> positions = {}) {
  ThumbnailRecord r;
  r.AssetID = assetID;
  r.Private.Version = 1;
  r.Private.AssetID = assetID;
  r.Private.SourceFingerprint[0] = 1;
  r.Private.AlgorithmVersion = "thumb-1";
  r.Private.MIMEType = "image/png";
  r.Private.Width = 320;
  r.Private.Height = 180;
  r.Private.Image = {0x89, 'P', 'N', 'G'};
  // The cast wraps at 256, so a position of 256 would arrive as 0; test values should stay within
  // 0 to 255.
  for (int p : positions) r.Private.PreviewFrames.push_back({static_cast<std::uint8_t>(p), {1, 2, 3}});
  return r;
}

// Builds a version 2 record on top of the version 1 fields. The default position list gives the
// single main frame at 0 percent.
ThumbnailRecord v2(const std::string& assetID, std::vector<int> positions = {0}) {
  ThumbnailRecord r = v1(assetID);
  r.Private.Version = 2;
  // The image inherited from v1 has to go, since version 2 refuses inline pictures.
  r.Private.Image.clear();
  r.Private.CacheVersion = "cache-2";
  r.Private.SourceDurationMS = 90000;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // Positions {0, 30} give index 0 at 0 percent, "primary", 1000 bytes, and index 1 at 30
    // percent, "fallback", 1001 bytes. Each frame gets its own new cache id.
    r.Private.Frames.push_back({NewID(), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(positions[i]),
                                i % 2 ? "fallback" : "primary", 1000 + i, 1700000000000});
  }
  return r;
}

using ThumbnailsTest = StoreTest;

TEST_F(ThumbnailsTest, TheWriteRules) {
  const std::string id = NewID();
  struct Case {
    const char* name;
    ThumbnailRecord r;
    bool ok;
  };
  // The size limits are tried from both sides: four previews pass and five fail in version 1, five
  // frames pass and six fail in version 2. The cases share one asset id, so each accepted record
  // replaces the one before.
  std::vector<Case> cases = {
      {"v1 main image alone", v1(id), true},
      {"v1 four previews", v1(id, {20, 40, 60, 80}), true},
      {"v1 preview at 0", v1(id, {0}), false},
      {"v1 preview at 100", v1(id, {100}), false},
      {"v1 previews not rising", v1(id, {20, 20}), false},
      {"v1 five previews", v1(id, {10, 20, 30, 40, 50}), false},
      {"v2 five frames", v2(id, {0, 20, 40, 60, 80}), true},
      {"v2 main frame alone", v2(id), true},
      {"v2 first frame at 20", v2(id, {20}), false},
      {"v2 six frames", v2(id, {0, 10, 20, 30, 40, 50}), false},
  };
  // Takes a record that would be accepted, applies one change to its own copy and expects a
  // refusal, which must then come from that change alone.
  auto mutated = [&](const char* name, ThumbnailRecord r, auto f) {
    f(r);
    cases.push_back({name, std::move(r), false});
  };
  mutated("v1 preview without image", v1(id, {20}), [](ThumbnailRecord& r) { r.Private.PreviewFrames[0].Image.clear(); });
  mutated("v1 no image", v1(id), [](ThumbnailRecord& r) { r.Private.Image.clear(); });
  // Slot 1 now claims index 2, so the index no longer matches the place in the list although the
  // positions still rise.
  mutated("v2 index gap", v2(id, {0, 20}), [](ThumbnailRecord& r) { r.Private.Frames[1].FrameIndex = 2; });
  mutated("v2 location", v2(id), [](ThumbnailRecord& r) { r.Private.Frames[0].Location = "elsewhere"; });
  mutated("v2 empty ciphertext", v2(id), [](ThumbnailRecord& r) { r.Private.Frames[0].CiphertextBytes = 0; });
  mutated("v2 creation 0", v2(id), [](ThumbnailRecord& r) { r.Private.Frames[0].CreatedUnixMS = 0; });
  mutated("v2 bad cache id", v2(id), [](ThumbnailRecord& r) { r.Private.Frames[0].CacheID = "x"; });
  mutated("v2 inline image", v2(id), [](ThumbnailRecord& r) { r.Private.Image = {1}; });
  mutated("v2 empty cache version", v2(id), [](ThumbnailRecord& r) { r.Private.CacheVersion.clear(); });
  mutated("jpeg", v1(id), [](ThumbnailRecord& r) { r.Private.MIMEType = "image/jpeg"; });
  mutated("zero width", v1(id), [](ThumbnailRecord& r) { r.Private.Width = 0; });
  mutated("no algorithm", v1(id), [](ThumbnailRecord& r) { r.Private.AlgorithmVersion.clear(); });
  mutated("version 3", v1(id), [](ThumbnailRecord& r) { r.Private.Version = 3; });
  mutated("private id differs", v1(id), [](ThumbnailRecord& r) { r.Private.AssetID = NewID(); });
  // The case name is printed with a failed expectation, as the loop gives all cases the same
  // source line.
  for (const auto& cs : cases) {
    base::Status st = c->PutThumbnail(ctx, cs.r);
    if (cs.ok) {
      EXPECT_TRUE(st.ok()) << cs.name;
    } else {
      EXPECT_TRUE(Is(st, ErrInvalidRecord)) << cs.name;
    }
  }
}

TEST_F(ThumbnailsTest, VersionOneBecomesVersionTwo) {
  const std::string id = NewID();
  ThumbnailRecord old = v1(id, {25, 50});
  ASSERT_TRUE(c->PutThumbnail(ctx, old).ok());
  // Taken before the clock moves, so it is the time the first put stamped.
  const std::int64_t created = nowMS();
  auto got = c->GetThumbnail(ctx, id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Private, old.Private);
  // The query returns the version column of the single row, so the 1 here is a version and not a
  // number of rows.
  EXPECT_EQ(CountRows(db(), "SELECT metadata_version FROM media_thumbnails"), 1);

  clock.Advance(std::chrono::seconds(2));
  // This record carries no creation time, so the put fills in the later time. The old value
  // survives because the upsert does not touch created_ms.
  ThumbnailRecord now = v2(id, {0, 30});
  ASSERT_TRUE(c->PutThumbnail(ctx, now).ok());
  got = c->GetThumbnail(ctx, id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Private, now.Private);
  EXPECT_EQ(got->CreatedUnixMS, created);
  EXPECT_EQ(got->UpdatedUnixMS, nowMS());
  EXPECT_EQ(CountRows(db(), "SELECT metadata_version FROM media_thumbnails"), 2);

  // A row of an unknown version, or a record sealed for another row, reads
  // as an invalid record.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE media_thumbnails SET metadata_version = 3").ok());
  EXPECT_TRUE(Is(c->GetThumbnail(ctx, id), ErrInvalidRecord));
  // Version 1 is known and gets past the version check, but the stored bytes were sealed as
  // version 2, so the refusal has to come from a later step.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE media_thumbnails SET metadata_version = 1").ok());
  EXPECT_TRUE(Is(c->GetThumbnail(ctx, id), ErrInvalidRecord));
}

TEST_F(ThumbnailsTest, ListDeleteAndClear) {
  EXPECT_TRUE(c->ListThumbnails(ctx)->empty());
  // Fixing the first character makes the sort order certain while the rest stays random: "0" sorts
  // before "f". The "f" record is stored first, so creation order would give the opposite result.
  const std::string letter = "f" + NewID().substr(1);
  const std::string digit = "0" + NewID().substr(1);
  ASSERT_TRUE(c->PutThumbnail(ctx, v1(letter)).ok());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->PutThumbnail(ctx, v2(digit)).ok());
  auto list = c->ListThumbnails(ctx);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].AssetID, digit);  // byte order, not creation order
  EXPECT_EQ((*list)[1].AssetID, letter);

  const std::string absent = NewID();
  EXPECT_TRUE(Is(c->GetThumbnail(ctx, absent), ErrNotFound));
  EXPECT_TRUE(c->DeleteThumbnail(ctx, absent).ok());
  EXPECT_TRUE(Is(c->DeleteThumbnail(ctx, "short"), ErrInvalidRecord));
  ASSERT_TRUE(c->DeleteThumbnail(ctx, digit).ok());
  EXPECT_EQ(c->ListThumbnails(ctx)->size(), 1u);
  ASSERT_TRUE(c->ClearThumbnails(ctx).ok());
  EXPECT_TRUE(c->ListThumbnails(ctx)->empty());

  // One unreadable record fails the whole list.
  ASSERT_TRUE(c->PutThumbnail(ctx, v1(letter)).ok());
  ASSERT_TRUE(c->PutThumbnail(ctx, v1(digit)).ok());
  // The damaged row sorts last, so the list has already read a good record when it fails.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE media_thumbnails SET protected = x'00' WHERE asset_id = ?", {letter}).ok());
  EXPECT_TRUE(Is(c->ListThumbnails(ctx), ErrInvalidRecord));
}

TEST_F(ThumbnailsTest, CompatibilityVerdicts) {
  CompatibilityRecord v;
  v.AssetID = NewID();
  v.Private.Version = 1;
  v.Private.AssetID = v.AssetID;
  v.Private.EnvironmentFingerprint = "webkit-2.42/build-7";
  v.Private.Route = "secure_external";
  v.Private.Reason = "DolbyVisionConfiguration";
  v.Private.LearnedWatchdogFailure = true;
  ASSERT_TRUE(c->PutCompatibilityVerdict(ctx, v).ok());  // an empty probe fingerprint is stored
  const std::int64_t created = nowMS();
  clock.Advance(std::chrono::seconds(1));
  // A second put for the same asset must replace the route, keep the first creation time and move
  // the update time.
  v.Private.Route = "embedded";
  ASSERT_TRUE(c->PutCompatibilityVerdict(ctx, v).ok());
  auto got = c->GetCompatibilityVerdict(ctx, v.AssetID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Private, v.Private);
  EXPECT_EQ(got->CreatedUnixMS, created);
  EXPECT_EQ(got->UpdatedUnixMS, nowMS());
  EXPECT_TRUE(Is(c->GetCompatibilityVerdict(ctx, NewID()), ErrNotFound));

  // Lambdas without captures convert to plain function pointers, which lets four different ones
  // share a list. Each works on a fresh copy of v, so the changes do not add up.
  for (auto mutate : std::initializer_list<void (*)(CompatibilityRecord&)>{
           [](CompatibilityRecord& r) { r.Private.Route.clear(); },
           [](CompatibilityRecord& r) { r.Private.EnvironmentFingerprint.clear(); },
           [](CompatibilityRecord& r) { r.Private.Version = 2; },
           [](CompatibilityRecord& r) { r.Private.AssetID = NewID(); },
       }) {
    CompatibilityRecord bad = v;
    mutate(bad);
    EXPECT_TRUE(Is(c->PutCompatibilityVerdict(ctx, bad), ErrInvalidRecord));
  }
  // No WHERE is needed: both accepted puts used one asset id and the bad records were refused, so
  // the table holds a single row.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE compatibility_verdicts SET metadata_version = 2").ok());
  EXPECT_TRUE(Is(c->GetCompatibilityVerdict(ctx, v.AssetID), ErrInvalidRecord));
}

}  // namespace
}  // namespace zelvane::catalogue
