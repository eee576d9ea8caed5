/*
 * Checks how the catalogue stores what users add to it: media metadata in two scopes, tags, smart
 * collections and family visibility. The tests write and read through the catalogue's own calls,
 * and go round them with raw SQL to inspect sealed bytes or to plant a row those calls would not
 * produce. The fixture here adds only ids and a minimal record; store, clock, context and key come
 * from its base. Where a test sets a fault hook, it does so at its end, because the hook stays set
 * and would make later INSERTs fail.
 */
#include <cmath>

#include "catalogue/store_test_util.h"

namespace zelvane::catalogue {
namespace {

class UserRecordsTest : public StoreTest {
protected:
  // The smallest record that PutMediaUser accepts. Private.Version has to be 1, while
  // MetadataVersion can stay unset and comes back as 1 from the store.
  MediaUserRecord user(const std::string& id = NewID()) {
    MediaUserRecord r;
    r.ID = id;
    r.Private.Version = 1;
    return r;
  }
  // A new id for each entry, since a record that repeats a tag is refused.
  std::vector<std::string> ids(std::size_t n) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(NewID());
    return v;
  }
};

TEST_F(UserRecordsTest, MediaUserRoundTripsInBothScopesApart) {
  MediaUserRecord full = user();
  MediaUserPrivate& p = full.Private;
  p.Rating = 5;
  p.TagIDs = ids(2);
  p.LastPlayedUnixMS = 1700;
  p.PositionMS = 61000;
  p.DurationMS = 90000;
  p.Completed = true;
  p.PlaybackRevision = 9;
  p.PlaybackSessionID = std::string(32, 'A');  // upper-case hex is an id
  p.PlaybackStartFromBeginning = true;
  p.LastViewedUnixMS = 1800;
  p.ReaderLocation = "epubcfi(/6/4)";
  p.ReaderPage = 12;
  p.ReaderMode = "page";
  p.ReaderFit = "width";
  p.ReaderZoom = 1.25;
  ASSERT_TRUE(c->PutMediaUser(ctx, full).ok());
  MediaUserRecord family = user(full.ID);
  // Same id as the full record but another rating, so a mix-up of the two tables shows at once.
  family.Private.Rating = 2;
  ASSERT_TRUE(c->PutFamilyMediaUser(ctx, family).ok());

  // The store fills in just the metadata version and both times. Comparing the whole record
  // therefore proves that each field set above survives sealing and reading.
  MediaUserRecord want = full;
  want.MetadataVersion = 1;
  want.CreatedUnixMS = want.UpdatedUnixMS = nowMS();
  EXPECT_EQ(*c->GetMediaUser(ctx, full.ID), want);
  EXPECT_EQ(c->GetFamilyMediaUser(ctx, full.ID)->Private, family.Private);
  EXPECT_EQ(*c->getScopedMediaUser(ctx, kFamilyMediaUserTable, full.ID), *c->GetFamilyMediaUser(ctx, full.ID));

  // Writing one scope leaves the other alone; the creation time stays.
  clock.Advance(std::chrono::seconds(3));
  family.Private.Rating = 4;
  ASSERT_TRUE(c->putScopedMediaUser(ctx, kFamilyMediaUserTable, family).ok());
  EXPECT_EQ(c->GetMediaUser(ctx, full.ID)->Private.Rating, 5);
  auto gotFamily = *c->GetFamilyMediaUser(ctx, full.ID);
  EXPECT_EQ(gotFamily.Private.Rating, 4);
  // The clock moved three seconds between the two family writes. Creation must still match the
  // first write and the update time the second, so a write that reset both would fail here.
  EXPECT_EQ(gotFamily.CreatedUnixMS, want.CreatedUnixMS);
  EXPECT_EQ(gotFamily.UpdatedUnixMS, nowMS());
  // The second family write replaced its row rather than adding one.
  EXPECT_EQ(c->ListMediaUsers(ctx)->size(), 1u);
  EXPECT_EQ(c->ListFamilyMediaUsers(ctx)->size(), 1u);

  // A well-formed id without a row and a malformed id give different errors.
  EXPECT_EQ(c->GetMediaUser(ctx, NewID()).error(), ErrNotFound);
  EXPECT_EQ(c->GetFamilyMediaUser(ctx, "x").error(), ErrInvalidRecord);
  // Only the two scopes' tables reach SQL.
  EXPECT_EQ(c->putScopedMediaUser(ctx, "user_tags", user()).error(), ErrInvalidRecord);
  EXPECT_EQ(c->getScopedMediaUser(ctx, "media_index; --", full.ID).error(), ErrInvalidRecord);
}

// Each case changes one thing in a valid record. Where a limit has two sides, both are tried: 32
// tags pass and 33 do not, 2048 location bytes pass and 2049 do not.
TEST_F(UserRecordsTest, MediaUserLimits) {
  struct Case {
    const char* name;
    std::function<void(MediaUserRecord&)> change;
    bool ok;
  };
  // The first two cases capture the fixture, because they call ids(); the rest need nothing from
  // it.
  const Case cases[] = {
      {"32 tags", [&](MediaUserRecord& r) { r.Private.TagIDs = ids(32); }, true},
      {"33 tags", [&](MediaUserRecord& r) { r.Private.TagIDs = ids(33); }, false},
      {"repeated tag", [](MediaUserRecord& r) { r.Private.TagIDs = {std::string(32, 'a'), std::string(32, 'a')}; }, false},
      {"short tag", [](MediaUserRecord& r) { r.Private.TagIDs = {std::string(31, 'a')}; }, false},
      {"rating 5", [](MediaUserRecord& r) { r.Private.Rating = 5; }, true},
      {"rating 6", [](MediaUserRecord& r) { r.Private.Rating = 6; }, false},
      {"zoom 8", [](MediaUserRecord& r) { r.Private.ReaderZoom = 8; }, true},
      {"zoom 8.5", [](MediaUserRecord& r) { r.Private.ReaderZoom = 8.5; }, false},
      {"zoom -0.1", [](MediaUserRecord& r) { r.Private.ReaderZoom = -0.1; }, false},
      {"zoom NaN", [](MediaUserRecord& r) { r.Private.ReaderZoom = std::nan(""); }, false},
      {"location 2048", [](MediaUserRecord& r) { r.Private.ReaderLocation = std::string(2048, 'x'); }, true},
      {"location 2049", [](MediaUserRecord& r) { r.Private.ReaderLocation = std::string(2049, 'x'); }, false},
      {"page -1", [](MediaUserRecord& r) { r.Private.ReaderPage = -1; }, false},
      {"bad session", [](MediaUserRecord& r) { r.Private.PlaybackSessionID = "abc"; }, false},
      {"version 2", [](MediaUserRecord& r) { r.Private.Version = 2; }, false},
      {"metadata version 2", [](MediaUserRecord& r) { r.MetadataVersion = 2; }, false},
      {"bad id", [](MediaUserRecord& r) { r.ID = "nope"; }, false},
  };
  for (const Case& tc : cases) {
    // A fresh id per case, so each accepted record leaves a row of its own for the count below.
    MediaUserRecord r = user();
    tc.change(r);
    auto st = c->PutMediaUser(ctx, r);
    EXPECT_EQ(st.ok(), tc.ok) << tc.name;
    if (!tc.ok) {
      EXPECT_EQ(st.error(), ErrInvalidRecord) << tc.name;
    }
  }
  // Four cases are accepted (32 tags, rating 5, zoom 8, location 2048), so four rows prove that no
  // refused record was written.
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM media_user_metadata"), 4);
}

// Sealed bytes are tied to their table and row id. Moving a valid blob elsewhere must make it
// unreadable, even though the key is the same.
TEST_F(UserRecordsTest, ARecordCopiedToAnotherRowOrScopeIsInvalid) {
  MediaUserRecord r = user();
  ASSERT_TRUE(c->PutMediaUser(ctx, r).ok());
  auto sealed = *db().QueryRow(ctx, "SELECT protected FROM media_user_metadata WHERE id = ?", {r.ID})->Blob(0);
  // Right id, wrong table.
  ASSERT_TRUE(db().Exec(ctx,
                        "INSERT INTO family_media_user_metadata(id, metadata_version, protected, created_ms, "
                        "updated_ms) VALUES(?, 1, ?, 1, 1)",
                        {r.ID, sealed})
                  .ok());
  EXPECT_EQ(c->GetFamilyMediaUser(ctx, r.ID).error(), ErrInvalidRecord);
  const std::string other = NewID();
  // Right table, wrong id.
  ASSERT_TRUE(db().Exec(ctx,
                        "INSERT INTO media_user_metadata(id, metadata_version, protected, created_ms, updated_ms) "
                        "VALUES(?, 1, ?, 2, 2)",
                        {other, sealed})
                  .ok());
  EXPECT_EQ(c->GetMediaUser(ctx, other).error(), ErrInvalidRecord);
  // The list fails as a whole although the first row is still good; a bad row is not skipped.
  EXPECT_EQ(c->ListMediaUsers(ctx).error(), ErrInvalidRecord);
  // A database failure of the Full-scope write names its step.
  db().SetFaultHook([](std::string_view s) { return s.starts_with("INSERT") ? base::NewError("full") : base::Error(); });
  EXPECT_EQ(c->PutMediaUser(ctx, user()).error().Text(), "catalogue: put media user metadata: full");
  // The family scope hands the database error on without a prefix.
  EXPECT_EQ(c->PutFamilyMediaUser(ctx, user()).error().Text(), "full");
}

TEST_F(UserRecordsTest, Tags) {
  TagRecord t;
  t.Private.Version = 1;
  t.Private.Name = "  \xc3\x89t\xc3\xa9 Trip\u3000";  // "Été Trip" with a blank and an ideographic space
  // The caller's value is dropped; the store derives this field from the name.
  t.Private.Normalised = "ignored";
  ASSERT_TRUE(c->PutTag(ctx, t).ok());
  auto tags = c->ListTags(ctx);
  ASSERT_TRUE(tags.ok());
  ASSERT_EQ(tags->size(), 1u);
  TagRecord got = (*tags)[0];
  // The record was put without an id, so the store had to make one.
  EXPECT_TRUE(validID(got.ID));
  EXPECT_EQ(got.MetadataVersion, 1);
  EXPECT_EQ(got.Private.Name, "\xc3\x89t\xc3\xa9 Trip");
  // Lower-casing reaches beyond ASCII: the bytes c3 89 become c3 a9. The blank inside the name
  // stays.
  EXPECT_EQ(got.Private.Normalised, "\xc3\xa9t\xc3\xa9 trip");

  // Names equal but for case are the library's to refuse, not ours.
  TagRecord twin = got;
  twin.ID = NewID();
  twin.Private.Name = "\xc3\xa9T\xc3\x89 TRIP";
  ASSERT_TRUE(c->PutTag(ctx, twin).ok());
  EXPECT_EQ(c->GetTag(ctx, twin.ID)->Private.Normalised, got.Private.Normalised);

  // True for ErrInvalidRecord alone; success and other errors both count as not refused.
  auto refused = [&](auto change) {
    TagRecord r;
    r.Private.Version = 1;
    r.Private.Name = "ok";
    change(r);
    return c->PutTag(ctx, r).error() == ErrInvalidRecord;
  };
  // Length is measured after trimming: 83 bytes with 81 left are refused, while 82 bytes with 80
  // left pass on the next line.
  EXPECT_TRUE(refused([](TagRecord& r) { r.Private.Name = " " + std::string(81, 'x') + " "; }));
  EXPECT_FALSE(refused([](TagRecord& r) { r.Private.Name = " " + std::string(80, 'x') + " "; }));
  // Nothing is left after trimming, and an empty name is refused.
  EXPECT_TRUE(refused([](TagRecord& r) { r.Private.Name = " \t "; }));
  EXPECT_TRUE(refused([](TagRecord& r) { r.Private.Version = 0; }));
  EXPECT_TRUE(refused([](TagRecord& r) { r.MetadataVersion = 2; }));
  EXPECT_TRUE(refused([](TagRecord& r) { r.ID = "short"; }));

  // A stored normalised name that does not follow the name is invalid.
  json::Writer w;
  // Built by hand because PutTag would work out the normalised name itself. For "Beach" that would
  // be "beach".
  w.Uint("version", 1);
  w.Name("name", "Beach");
  w.Name("normalised", "Beach");
  // Sealed for the twin's own table, id and version, so the blob opens and only the check of its
  // content can fail.
  auto sealed = CatalogueTestAccess::seal(*c, "user_tags", twin.ID, 1, w);
  ASSERT_TRUE(db().Exec(ctx, "UPDATE user_tags SET protected = ? WHERE id = ?", {*sealed, twin.ID}).ok());
  EXPECT_EQ(c->GetTag(ctx, twin.ID).error(), ErrInvalidRecord);

  // Deleting works on a row whose content is invalid, so such a row can still be removed.
  ASSERT_TRUE(c->DeleteTag(ctx, twin.ID).ok());
  EXPECT_EQ(c->DeleteTag(ctx, twin.ID).error(), ErrNotFound);
  EXPECT_EQ(c->DeleteTag(ctx, "x").error(), ErrInvalidRecord);
  EXPECT_EQ(c->GetTag(ctx, twin.ID).error(), ErrNotFound);
}

TEST_F(UserRecordsTest, SmartCollections) {
  SmartCollectionRecord s;
  s.Private.Version = 1;
  s.Private.Name = " Recent ";
  s.Private.Rules = R"({"version":1,"text":"a<b","limit":20})";
  ASSERT_TRUE(c->PutSmartCollection(ctx, s).ok());
  auto list = *c->ListSmartCollections(ctx);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Private.Name, "Recent");
  EXPECT_EQ(list[0].Private.Rules, R"({"version":1,"text":"a\u003cb","limit":20})");  // as Go embeds it
  EXPECT_EQ(list[0].MetadataVersion, 1);

  // Embedded as JSON, not as a quoted string.
  auto row = db().QueryRow(ctx, "SELECT protected FROM smart_collections WHERE id = ?", {list[0].ID});
  // Opened directly with the store's key and the same associated data, to see the exact text that
  // was sealed.
  auto plain = secureblob::Open(*row->Blob(0), base::AsBytes(recordAAD("smart_collections", list[0].ID, 1)), key);
  EXPECT_EQ(base::AsString(plain->view()),
            R"({"version":1,"name":"Recent","rules":{"version":1,"text":"a\u003cb","limit":20}})");

  // Only the rules and the version vary; the name is valid, so a refusal comes from one of those
  // two.
  auto put = [&](std::string rules, std::uint16_t version = 1) {
    SmartCollectionRecord r;
    r.Private.Version = version;
    r.Private.Name = "n";
    r.Private.Rules = std::move(rules);
    return c->PutSmartCollection(ctx, r);
  };
  EXPECT_EQ(put("{not json").error(), ErrInvalidRecord);
  EXPECT_EQ(put("").error(), ErrInvalidRecord);
  // The two quotes count towards the limit of 65536 bytes.
  EXPECT_EQ(put("\"" + std::string(65535, 'a') + "\"").error(), ErrInvalidRecord);  // 65537 bytes
  EXPECT_TRUE(put("\"" + std::string(65534, 'a') + "\"").ok());                     // 65536 bytes
  EXPECT_EQ(put("{}", 0).error(), ErrInvalidRecord);
  SmartCollectionRecord blank = s;
  // Without an id this is a new collection, which leaves the name as the only thing to refuse.
  blank.ID.clear();
  blank.Private.Name = "   ";
  EXPECT_EQ(c->PutSmartCollection(ctx, blank).error(), ErrInvalidRecord);
  blank.Private.Name = std::string(81, 'n');
  EXPECT_EQ(c->PutSmartCollection(ctx, blank).error(), ErrInvalidRecord);

  const std::string id = list[0].ID;
  ASSERT_TRUE(c->DeleteSmartCollection(ctx, id).ok());
  EXPECT_EQ(c->DeleteSmartCollection(ctx, id).error(), ErrNotFound);
  EXPECT_EQ(c->GetSmartCollection(ctx, id).error(), ErrNotFound);
  EXPECT_EQ(c->GetSmartCollection(ctx, "x").error(), ErrInvalidRecord);
}

TEST_F(UserRecordsTest, FamilyVisibility) {
  const std::string a = NewID(), b = NewID();
  // An id that was never set reads as not visible, not as an error.
  EXPECT_FALSE(*c->FamilyVisible(ctx, a));
  auto empty = c->FamilyVisibility(ctx);
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.Visible.empty());

  // Hiding ids that have no entry is no error.
  ASSERT_TRUE(c->SetFamilyVisibleBatch(ctx, {a, b}, false).ok());
  EXPECT_FALSE(*c->FamilyVisible(ctx, a));
  // A repeated id is allowed in a batch, unlike a repeated tag in a record.
  ASSERT_TRUE(c->SetFamilyVisibleBatch(ctx, {a, b, a}, true).ok());
  EXPECT_TRUE(*c->FamilyVisible(ctx, a));
  EXPECT_TRUE(c->SetFamilyVisibleBatch(ctx, {}, true).ok());

  // One malformed id changes nothing of the batch.
  EXPECT_EQ(c->SetFamilyVisibleBatch(ctx, {a, "bad"}, false).error(), ErrInvalidRecord);
  EXPECT_TRUE(*c->FamilyVisible(ctx, a));

  ASSERT_TRUE(c->SetFamilyVisible(ctx, b, false).ok());
  auto set = c->FamilyVisibility(ctx);
  EXPECT_FALSE(set.err);
  // A hidden item is absent from the map rather than listed as false, so b is gone.
  EXPECT_EQ(set.Visible, (std::map<std::string, bool>{{a, true}}));
  EXPECT_EQ(c->SetFamilyVisible(ctx, "bad", true).error(), ErrInvalidRecord);
  EXPECT_EQ(c->FamilyVisible(ctx, "bad").error(), ErrInvalidRecord);
  db().SetFaultHook([](std::string_view s) { return s.starts_with("INSERT") ? base::NewError("io") : base::Error(); });
  EXPECT_EQ(c->SetFamilyVisible(ctx, a, true).error().Text(), "catalogue: set family visibility: io");
}

}  // namespace
}  // namespace zelvane::catalogue
