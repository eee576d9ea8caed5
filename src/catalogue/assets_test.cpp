/*
 * Checks storing and reading assets through the public catalogue calls, and reaches under them
 * with raw SQL where a row has to be damaged or its sealed JSON inspected. The fixture supplies
 * the catalogue, the key, a clock that moves when told to, and helpers that build a valid root and
 * asset. Tests change one thing in such an asset and look at the result or the exact error.
 * Expected times come from the test clock, so they can be compared for equality.
 */
#include "catalogue/store_test_util.h"

#include <map>

namespace zelvane::catalogue {
namespace {

using AssetsTest = StoreTest;

// Gives the fields distinct, non-default values and compares whole structs, so a field lost or
// swapped by the encoder, the decoder or the column list shows up as a difference.
TEST_F(AssetsTest, RoundTripOfEveryField) {
  std::string root = addRoot();
  Asset a = asset(root);
  AssetPrivate& p = a.Private;
  fillMediaFacts(p);
  // 31 * 7 = 217 still fits a byte, so the 32 values are all different and a shifted or truncated
  // digest would be noticed.
  for (std::size_t i = 0; i < 32; ++i) p.PlaintextSHA256[i] = static_cast<std::uint8_t>(i * 7);
  p.Tags = {"summer", "beach"};
  p.ProtectionMode = "fast";
  p.ProtectedPath = "Films\\moved";
  FastRecovery fr;
  fr.Version = 1;
  fr.Format = "mp4";
  fr.Fingerprint[0] = 0xff;
  // The second region has an empty Original and one concealed byte, which covers unequal lengths
  // and an empty byte string in the round trip.
  fr.Regions = {FastRegion{0, {1, 2}, {3, 4}}, FastRegion{4096, {}, {5}}};
  p.FastRecovery = fr;
  p.ObjectKind = "subtitle";
  p.ParentAssetID = NewID();
  p.SubtitleLanguage = "en";
  p.SubtitleLabel = "English";
  p.SubtitleLabelIdentity = localisation::Message{"English", "", {}};
  p.SubtitleFormat = "srt";
  p.SubtitleForced = true;
  p.SubtitleDefault = true;
  a.State = "concealed";
  a.FormatVersion = 3;
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  auto got = c->GetAsset(ctx, a.ID);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  Asset want = a;
  // PutAsset worked on its own copy, so a still lacks the times that were filled in. The clock has
  // not moved since, hence both equal nowMS().
  want.CreatedUnixMS = want.UpdatedUnixMS = nowMS();
  EXPECT_EQ(*got, want);

  // The stored JSON: a digest as an array of numbers, bytes as base64.
  auto row = db().QueryRow(ctx, "SELECT protected FROM assets WHERE id = ?", {a.ID});
  // Opens the blob without the catalogue's read path. The associated data has to be rebuilt from
  // the table name, the ID and the metadata version 1, just as it was when sealing.
  auto plain = secureblob::Open(*row->Blob(0), base::AsBytes(recordAAD("assets", a.ID, 1)), key);
  std::string_view text = base::AsString(plain->view());
  EXPECT_NE(text.find(R"("plaintext_sha256":[0,7,14,21,)"), std::string_view::npos) << text;
  EXPECT_NE(text.find(R"("artwork":"AQID")"), std::string_view::npos) << text;
  // {1, 2} is written as AQI= and {3, 4} as AwQ=. The search text stops after the first region.
  EXPECT_NE(text.find(R"("regions":[{"offset":0,"original":"AQI=","concealed":"AwQ="})"), std::string_view::npos);
}

// Compares the complete JSON text, so it pins the order of the keys as well as which ones are left
// out. The digest appears although nothing set it.
TEST_F(AssetsTest, AMinimalRecordLeavesOutEveryEmptyField) {
  Asset a = asset(addRoot());
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  auto row = db().QueryRow(ctx, "SELECT protected FROM assets WHERE id = ?", {a.ID});
  auto plain = secureblob::Open(*row->Blob(0), base::AsBytes(recordAAD("assets", a.ID, 1)), key);
  EXPECT_EQ(base::AsString(plain->view()),
            R"({"version":1,"original_name":"Holiday.mkv","relative_path":"Films\\Holiday.mkv",)"
            R"("plaintext_size":1234,"plaintext_sha256":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})");
}

// The clock moves 3 seconds between the writes, so the creation time (first) and the update time
// (first + 3000) cannot be confused. The 42 offered as a new creation time must be ignored by the
// upsert.
TEST_F(AssetsTest, ASecondWriteKeepsTheFirstCreationTime) {
  Asset a = asset(addRoot());
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  std::int64_t first = nowMS();
  clock.Advance(std::chrono::seconds(3));
  a.CreatedUnixMS = 42;
  a.UpdatedUnixMS = 0;
  a.State = "restored";
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  auto got = *c->GetAsset(ctx, a.ID);
  EXPECT_EQ(got.CreatedUnixMS, first);
  EXPECT_EQ(got.UpdatedUnixMS, nowMS());
  EXPECT_EQ(got.State, "restored");
  // A caller's own update time is written unchanged.
  a.UpdatedUnixMS = 77;
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  EXPECT_EQ(c->GetAsset(ctx, a.ID)->UpdatedUnixMS, 77);
}

TEST_F(AssetsTest, Validation) {
  std::string root = addRoot();
  // Starts from a fresh valid asset for each call and applies a single change, so a refusal can be
  // blamed on that one field.
  auto bad = [&](auto change) {
    Asset a = asset(root);
    change(a);
    return c->PutAsset(ctx, a).error() == ErrInvalidRecord;
  };
  EXPECT_TRUE(bad([](Asset& a) { a.ID = "x"; }));
  EXPECT_TRUE(bad([](Asset& a) { a.StorageRootID = ""; }));
  EXPECT_TRUE(bad([](Asset& a) { a.OpaqueBasename = "x.bak"; }));
  EXPECT_TRUE(bad([](Asset& a) { a.FormatVersion = 0; }));
  EXPECT_TRUE(bad([](Asset& a) { a.MetadataVersion = 0; }));
  EXPECT_TRUE(bad([](Asset& a) { a.State = "lost"; }));
  EXPECT_TRUE(bad([](Asset& a) { a.Private.Version = 0; }));
  EXPECT_TRUE(bad([](Asset& a) { a.Private.OriginalName.clear(); }));
  EXPECT_TRUE(bad([](Asset& a) { a.Private.RelativePath.clear(); }));
  // None of the nine refused assets left a row, since validation comes before the SQL.
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM assets"), 0);

  Asset upper = asset(root);
  // Capital letters in the basename are accepted.
  upper.OpaqueBasename = std::string(32, 'A') + ".bak";
  EXPECT_TRUE(c->PutAsset(ctx, upper).ok());
  // The root ID is well formed but names no stored root. It passes validAsset and is refused by
  // the database, which is why the error has the put prefix and is not ErrInvalidRecord.
  Asset orphan = asset(NewID());
  EXPECT_TRUE(StartsWith(c->PutAsset(ctx, orphan).error(), "catalogue: put asset: "));
  Asset badName = asset(root);
  // The byte 0xC0 cannot occur in UTF-8, so the name passes the non-empty check and fails later,
  // when the record is encoded.
  badName.Private.OriginalName = "film\xc0.mkv";
  EXPECT_TRUE(StartsWith(c->PutAsset(ctx, badName).error(), "catalogue: encode private record: "));
  EXPECT_EQ(c->GetAsset(ctx, NewID()).error(), ErrNotFound);
}

TEST_F(AssetsTest, RowsThatDoNotMatchTheirRecordAreInvalid) {
  std::string root = addRoot();
  Asset a = asset(root);
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  // The state column outside its vocabulary.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE assets SET state = 'lost' WHERE id = ?", {a.ID}).ok());
  EXPECT_EQ(c->GetAsset(ctx, a.ID).error(), ErrInvalidRecord);
  // A record of version 2 in a row of metadata version 2 whose record says 1.
  Asset v2 = asset(root);
  // Private.Version stays at 1. The blob is sealed and opened with version 2 on both sides, so it
  // does open, and the comparison after decoding is what fails.
  v2.MetadataVersion = 2;
  ASSERT_TRUE(c->PutAsset(ctx, v2).ok());
  EXPECT_EQ(c->GetAsset(ctx, v2.ID).error(), ErrInvalidRecord);
  // A version beyond 16 bits.
  Asset big = asset(root);
  ASSERT_TRUE(c->PutAsset(ctx, big).ok());
  // The largest 16-bit value is 65535. Reading the column fails, so the error carries the "get
  // asset" prefix instead of being ErrInvalidRecord.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE assets SET format_version = 70000 WHERE id = ?", {big.ID}).ok());
  EXPECT_TRUE(StartsWith(c->GetAsset(ctx, big.ID).error(), "catalogue: get asset: "));
}

TEST_F(AssetsTest, ASealedRecordMovedToAnotherRowFailsToOpen) {
  std::string root = addRoot();
  Asset a = asset(root), b = asset(root);
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  ASSERT_TRUE(c->PutAsset(ctx, b).ok());
  // The first argument is the source row and the second the target. Both blobs were sealed with
  // one key; the ID in the associated data is what makes b refuse a's record.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE assets SET protected = (SELECT protected FROM assets WHERE id = ?) WHERE id = ?",
                        {a.ID, b.ID})
                  .ok());
  auto got = c->GetAsset(ctx, b.ID);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(StartsWith(got.error(), "catalogue: open private record: ")) << got.error().Text();
  EXPECT_EQ(localisation::Describe(got.error())->Key, "errors.internal_backend.catalogue_open_private_record_w");
  // The list fails whole on it.
  EXPECT_FALSE(c->ListAssets(ctx).ok());
}

TEST_F(AssetsTest, ListInCreationOrder) {
  std::string root = addRoot();
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    // Without this step the three rows would share one creation time and be ordered by their IDs
    // instead of by insertion.
    clock.Advance(std::chrono::milliseconds(10));
    Asset a = asset(root);
    // One asset in another state shows that the list does not filter by state.
    a.State = i == 1 ? "hidden" : "pending";
    ASSERT_TRUE(c->PutAsset(ctx, a).ok());
    want.push_back(a.ID);
  }
  auto list = c->ListAssets(ctx);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> got;
  for (const auto& a : *list) got.push_back(a.ID);
  EXPECT_EQ(got, want);
  // Makes the next statement fail. ListAssets adds its own prefix to the error, while listIDs
  // further down passes "boom" on bare.
  db().FailNthStatement(1, sql::MakeSqliteError("boom", 1));
  EXPECT_EQ(c->ListAssets(ctx).error().Text(), "catalogue: list assets: boom");
  // Removes the injected fault, so that the following query can succeed.
  db().SetFaultHook(nullptr);
  auto ids = CatalogueTestAccess::listIDs(*c, "SELECT id FROM assets ORDER BY created_ms, id");
  EXPECT_EQ(*ids, want);
  db().FailNthStatement(1, sql::MakeSqliteError("boom", 1));
  EXPECT_EQ(CatalogueTestAccess::listIDs(*c, "SELECT id FROM assets").error().Text(), "boom");
}

TEST_F(AssetsTest, ListsOfOneRootKeepTheCreationOrder) {
  const std::string first = addRoot(), second = addRoot();
  std::vector<std::string> wantAssets;
  for (int i = 0; i < 4; ++i) {
    clock.Advance(std::chrono::milliseconds(10));
    // Even turns go to the first root and odd turns to the second, so the rows of the two roots
    // lie interleaved and the filter has something to skip.
    Asset a = asset(i % 2 == 0 ? first : second);
    ASSERT_TRUE(c->PutAsset(ctx, a).ok());
    if (i % 2 == 0) wantAssets.push_back(a.ID);
  }
  auto assets = c->ListAssetsOfRoot(ctx, first);
  ASSERT_TRUE(assets.ok()) << assets.error().Text();
  std::vector<std::string> got;
  for (const auto& a : *assets) got.push_back(a.ID);
  EXPECT_EQ(got, wantAssets);

  IndexedMedia row;
  row.StorageRootID = second;
  row.Private.Version = 1;
  row.Private.Kind = "unprotected";
  row.Private.RelativePath = "a.mkv";
  row.Private.OriginalName = "a.mkv";
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, second, {row}).ok());
  // The index was replaced for the second root, so the first root's list must still be empty.
  EXPECT_TRUE(c->ListIndexedMediaOfRoot(ctx, first)->empty());
  auto rows = c->ListIndexedMediaOfRoot(ctx, second);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Private.RelativePath, "a.mkv");
}

// A long list, read in batches and ordered after opening, comes out in
// exactly SQLite's ORDER BY created_ms, id: creation times against the
// insertion order, many rows sharing one time (ordered by id), across more
// than one batch. With damaged rows, the damage that comes first in that
// order is the answer, wherever its row is stored.
TEST_F(AssetsTest, ALongListHasTheOrderOfItsStatement) {
  const std::string root = addRoot(), other = addRoot("/media/other");
  const std::int64_t start = nowMS();
  std::vector<Asset> put;
  // i % 5 sends 900 rows to the other root and leaves 3600 in this one, so the filtered list is
  // long as well. The times set here are non-zero and are therefore stored as given.
  for (int i = 0; i < 4500; ++i) {
    Asset a = asset(i % 5 == 0 ? other : root);
    a.CreatedUnixMS = start - (i % 7) * 1000;  // seven times, each shared by many rows
    put.push_back(a);
  }
  ASSERT_TRUE(c->PutAssets(ctx, put).ok());
  auto idsOf = [](const std::vector<Asset>& list) {
    std::vector<std::string> ids;
    for (const Asset& a : list) ids.push_back(a.ID);
    return ids;
  };
  auto all = c->ListAssets(ctx);
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(idsOf(*all), *CatalogueTestAccess::listIDs(*c, "SELECT id FROM assets ORDER BY created_ms, id"));
  auto ofRoot = c->ListAssetsOfRoot(ctx, root);
  ASSERT_TRUE(ofRoot.ok()) << ofRoot.error().Text();
  // The root ID is put into the text directly because listIDs is given a complete statement and no
  // arguments.
  EXPECT_EQ(idsOf(*ofRoot),
            *CatalogueTestAccess::listIDs(
                *c, "SELECT id FROM assets WHERE storage_root_id = '" + root + "' ORDER BY created_ms, id"));
  // The records are whole, each in its place.
  std::map<std::string, Asset> byID;
  for (Asset& a : put) byID[a.ID] = a;
  for (const Asset& a : *all) {
    Asset want = byID.at(a.ID);
    // The update time was filled in inside PutAssets, on its own copy of the list, so it is taken
    // from the row that was read and is left out of the comparison in effect.
    want.UpdatedUnixMS = a.UpdatedUnixMS;
    EXPECT_EQ(a, want);
  }

  // Two damaged rows: the one stored first comes late in the list (the
  // newest time), the other early.
  const std::string laterListed = put[0].ID;
  // The oldest time, start - 6000, belongs to the 642 rows with i % 7 == 6, so position 10 lies
  // well inside that group. put[0] has i = 0 and thus the newest time.
  const std::string firstListed = (*all)[10].ID;
  ASSERT_EQ((*all)[10].CreatedUnixMS, start - 6000);
  // The two rows are damaged in different ways so that the error tells which was met first: a bad
  // state gives ErrInvalidRecord, a broken blob gives the open error.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE assets SET state = 'lost' WHERE id = ?", {laterListed}).ok());
  ASSERT_TRUE(db().Exec(ctx, "UPDATE assets SET protected = x'00' WHERE id = ?", {firstListed}).ok());
  auto damaged = c->ListAssets(ctx);
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(StartsWith(damaged.error(), "catalogue: open private record: ")) << damaged.error().Text();
  // With the early row gone, the damage in the later one becomes the answer.
  ASSERT_TRUE(db().Exec(ctx, "DELETE FROM assets WHERE id = ?", {firstListed}).ok());
  EXPECT_EQ(c->ListAssets(ctx).error(), ErrInvalidRecord);
}

}  // namespace
}  // namespace zelvane::catalogue
