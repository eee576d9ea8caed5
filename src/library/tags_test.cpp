#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "library/family_views.h"
#include "library/organise_test_support.h"
#include "library/tags.h"

namespace zelvane::library {
namespace {

class TagsTest : public OrganiseFixture {
protected:
  TagView create(const std::string& name) {
    auto t = s->CreateTag(ctx, name);
    EXPECT_TRUE(t.ok()) << name << ": " << t.error().Text();
    return t.ok() ? *t : TagView{};
  }
  std::vector<TagView> list() {
    auto got = s->ListTags(ctx);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : std::vector<TagView>{};
  }
  // The names the current scope's views show for an item.
  std::vector<std::string> namesOf(const std::string& id) {
    std::vector<std::string> names;
    // Through the tag records, so ids without a tag are left out.
    auto tags = cat().ListTags(ctx);
    for (const std::string& tagID : user(id).Private.TagIDs) {
      for (const auto& t : *tags) {
        if (t.ID == tagID) names.push_back(t.Private.Name);
      }
    }
    return names;
  }
};

TEST_F(TagsTest, NamesAreUniqueUnderCaseFoldingWithinByteLimits) {
  const TagView holiday = create("holiday");
  const TagView umlaut = create("ärger");
  const TagView kelvin = create("\u212Aelvin");  // the Kelvin sign folds to k
  const std::string eighty(80, 'x');
  struct row {
    const char* what;
    std::function<base::Error()> call;
    base::Error want;  // null: accepted
  };
  const std::vector<row> rows = {
      {"create other case", [&] { return s->CreateTag(ctx, " Holiday ").error(); }, ErrTagNameExists},
      {"create capital umlaut", [&] { return s->CreateTag(ctx, "ÄRGER").error(); }, ErrTagNameExists},
      {"create ascii k", [&] { return s->CreateTag(ctx, "kelvin").error(); }, ErrTagNameExists},
      {"create 81 bytes", [&] { return s->CreateTag(ctx, eighty + "y").error(); }, catalogue::ErrInvalidRecord},
      {"create 80 two-byte-padded", [&] { return s->CreateTag(ctx, std::string(78, 'a') + "é").error(); }, base::Error()},
      {"create 81 with a two-byte end", [&] { return s->CreateTag(ctx, std::string(79, 'b') + "é").error(); },
       catalogue::ErrInvalidRecord},
      {"create blank", [&] { return s->CreateTag(ctx, " \t ").error(); }, catalogue::ErrInvalidRecord},
      {"create 80 bytes", [&] { return s->CreateTag(ctx, "  " + eighty + " ").error(); }, base::Error()},
      {"rename to own name in capitals", [&] { return s->RenameTag(ctx, holiday.ID, "HOLIDAY").error(); }, base::Error()},
      {"rename onto another under folding", [&] { return s->RenameTag(ctx, holiday.ID, "Ärger").error(); },
       ErrTagNameExists},
      {"rename 81 bytes", [&] { return s->RenameTag(ctx, holiday.ID, eighty + "z").error(); },
       catalogue::ErrInvalidRecord},
      {"rename missing", [&] { return s->RenameTag(ctx, catalogue::NewID(), "fresh").error(); },
       catalogue::ErrNotFound},
      {"rename malformed", [&] { return s->RenameTag(ctx, "abc", "fresh").error(); }, catalogue::ErrInvalidRecord},
      {"delete missing", [&] { return s->DeleteTag(ctx, catalogue::NewID()).error(); }, catalogue::ErrNotFound},
      {"delete malformed", [&] { return s->DeleteTag(ctx, "abc").error(); }, catalogue::ErrInvalidRecord},
  };
  for (const row& r : rows) expectOutcome(r.call(), r.want, r.what);
  // Listed in lower-cased name order with the renamed name.
  std::vector<std::string> names;
  for (const TagView& v : list()) names.push_back(v.Name);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], std::string(78, 'a') + "é");
  EXPECT_EQ(names[1], "HOLIDAY");
  EXPECT_EQ(names[2], "\u212Aelvin");
  EXPECT_EQ(names[3], eighty);
  EXPECT_EQ(names[4], "ärger");
  (void)umlaut;
  (void)kelvin;
}

TEST_F(TagsTest, ApplyMediaTagsActionsAndLimits) {
  const std::string a = addPlain("a.mkv"), b = addProtected("Films\\b.mkv");
  std::vector<std::string> ids;
  for (int i = 0; i < 35; ++i) ids.push_back(create("t" + std::to_string(i)).ID);
  const std::vector<std::string> first30(ids.begin(), ids.begin() + 30);
  ASSERT_TRUE(s->ApplyMediaTags(ctx, {b}, first30, "replace").ok());

  struct row {
    const char* what;
    std::vector<std::string> items, tags;
    std::string action;
    base::Error want;
  };
  const std::vector<row> refused = {
      {"capital action", {a}, {ids[0]}, "Add", ErrInvalidTagAction},
      {"padded action", {a}, {ids[0]}, " add", ErrInvalidTagAction},
      {"33 copies of one id", {a}, std::vector<std::string>(33, ids[0]), "add", catalogue::ErrInvalidRecord},
      {"unknown tag", {a}, {ids[0], catalogue::NewID()}, "add", catalogue::ErrNotFound},
      {"unknown item", {a, catalogue::NewID()}, {ids[0]}, "add", catalogue::ErrNotFound},
      {"30 plus 5 on the second item", {a, b}, {ids[30], ids[31], ids[32], ids[33], ids[34]}, "add",
       catalogue::ErrInvalidRecord},
  };
  for (const row& r : refused) {
    base::Status st = s->ApplyMediaTags(ctx, r.items, r.tags, r.action);
    ASSERT_FALSE(st.ok()) << r.what;
    EXPECT_TRUE(base::Is(st.error(), r.want)) << r.what << ": " << st.error().Text();
    // Nothing is written for any item named in the call.
    EXPECT_FALSE(stored(a)) << r.what;
    EXPECT_EQ(user(b).Private.TagIDs, first30) << r.what;
  }

  // 32 copies of one id apply that id once; "" and repeats of items drop.
  ASSERT_TRUE(s->ApplyMediaTags(ctx, {a, "", a}, std::vector<std::string>(32, ids[0]), "add").ok());
  EXPECT_EQ(user(a).Private.TagIDs, (std::vector<std::string>{ids[0]}));
  ASSERT_TRUE(s->ApplyMediaTags(ctx, {a, b}, {ids[1], ids[0]}, "add").ok());
  EXPECT_EQ(user(a).Private.TagIDs, (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(user(b).Private.TagIDs, first30);  // already carried: no repeats
  ASSERT_TRUE(s->ApplyMediaTags(ctx, {a}, {ids[0], ids[5]}, "remove").ok());
  EXPECT_EQ(user(a).Private.TagIDs, (std::vector<std::string>{ids[1]}));
  ASSERT_TRUE(s->ApplyMediaTags(ctx, {a}, {ids[3], ids[2]}, "replace").ok());
  EXPECT_EQ(user(a).Private.TagIDs, (std::vector<std::string>{ids[3], ids[2]}));

  // A remove of a tag an item does not carry still creates its record.
  const std::string c = addPlain("c.mkv");
  ASSERT_TRUE(s->ApplyMediaTags(ctx, {c}, {ids[0]}, "remove").ok());
  EXPECT_TRUE(stored(c));
  EXPECT_TRUE(user(c).Private.TagIDs.empty());
}

TEST_F(TagsTest, ReplaceByNameCreatesFoldsAndSkips) {
  const std::string item = addProtected("Films\\x.mkv");
  const TagView existing = create("Beach");
  // The shell's text "a, b,,a" split at every comma, plus an existing name
  // in other case and a name too long to be a tag.
  ASSERT_TRUE(s->UpdateTags(ctx, item, {"a", " b", "", "a", "BEACH", std::string(81, 'n')}).ok());
  auto tags = cat().ListTags(ctx);
  ASSERT_TRUE(tags.ok());
  ASSERT_EQ(tags->size(), 3u);
  EXPECT_EQ(namesOf(item), (std::vector<std::string>{"a", "b", "Beach"}));
  EXPECT_EQ(user(item).Private.TagIDs[2], existing.ID);

  // An empty list clears the item's tags and keeps the tags.
  ASSERT_TRUE(s->UpdateTags(ctx, item, {}).ok());
  EXPECT_TRUE(user(item).Private.TagIDs.empty());
  EXPECT_EQ(cat().ListTags(ctx)->size(), 3u);

  // Past 32 collected ids (repeats counted) the rest is ignored.
  std::vector<std::string> many(31, "a");
  many.push_back("thirty-second");
  many.push_back("ignored");
  ASSERT_TRUE(s->ReplaceMediaTagsByName(ctx, {item}, many).ok());
  EXPECT_EQ(namesOf(item), (std::vector<std::string>{"a", "thirty-second"}));

  // An item that cannot be resolved fails the call; its new tags stay.
  base::Status st = s->ReplaceMediaTagsByName(ctx, {catalogue::NewID()}, {"kept"});
  EXPECT_TRUE(base::Is(st.error(), catalogue::ErrNotFound));
  auto after = cat().ListTags(ctx);
  EXPECT_TRUE(std::any_of(after->begin(), after->end(), [](const auto& t) { return t.Private.Name == "kept"; }));
}

TEST_F(TagsTest, RatingsPerScope) {
  const std::string item = addPlain("song.mp3");
  show(item);
  EXPECT_TRUE(base::Is(s->UpdateRating(ctx, item, 6).error(), catalogue::ErrInvalidRecord));
  EXPECT_FALSE(stored(item));
  ASSERT_TRUE(s->UpdateRating(ctx, item, 4).ok());
  familyScope();
  EXPECT_EQ(user(item).Private.Rating, 0);
  ASSERT_TRUE(s->UpdateRating(ctx, item, 2).ok());
  fullScope();
  EXPECT_EQ(user(item).Private.Rating, 4);
  ASSERT_TRUE(s->UpdateRating(ctx, item, 0).ok());
  EXPECT_EQ(user(item).Private.Rating, 0);
  familyScope();
  EXPECT_EQ(user(item).Private.Rating, 2);
}

TEST_F(TagsTest, FamilyScopeCountsRenamesAndDeletes) {
  const std::string shown = addPlain("shown.mkv"), hidden = addProtected("Films\\hidden.mkv");
  show(shown);
  const TagView shared = create("shared"), familyOnly = create("family only"), hiddenOnly = create("hidden only"),
                unused = create("unused");
  ASSERT_TRUE(s->ApplyMediaTags(ctx, {shown}, {shared.ID}, "add").ok());  // a Full record carries it
  familyScope();
  ASSERT_TRUE(s->ApplyMediaTags(ctx, {shown}, {shared.ID, familyOnly.ID}, "add").ok());
  // A Family record of a hidden item, as a Family unlock of old could
  // have written it.
  {
    catalogue::MediaUserRecord r;
    fullScope();
    r.ID = identity(hidden);
    familyScope();
    r.MetadataVersion = 1;
    r.Private.Version = 1;
    r.Private.TagIDs = {hiddenOnly.ID};
    base::MutexLock held(ServiceTestAccess::mu(*s));
    ASSERT_TRUE(ServiceTestAccess::putMediaUser(*s, ctx, r).ok());
  }

  // Family: only tags of visible Family records, with their counts.
  auto views = list();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0], (TagView{familyOnly.ID, "family only", 1}));
  EXPECT_EQ(views[1], (TagView{shared.ID, "shared", 1}));

  struct row {
    const char* what;
    std::function<base::Error()> call;
    base::Error want;
    std::string tagID;
    std::string nameAfter;  // the stored name afterwards
  };
  const std::vector<row> rows = {
      {"rename a tag a Full record carries", [&] { return s->RenameTag(ctx, shared.ID, "renamed").error(); },
       ErrFullScopeRequired, shared.ID, "shared"},
      {"delete a tag a Full record carries", [&] { return s->DeleteTag(ctx, shared.ID).error(); },
       ErrFullScopeRequired, shared.ID, "shared"},
      {"rename an unused tag", [&] { return s->RenameTag(ctx, unused.ID, "renamed").error(); },
       catalogue::ErrNotFound, unused.ID, "unused"},
      {"rename a tag of hidden items only", [&] { return s->RenameTag(ctx, hiddenOnly.ID, "renamed").error(); },
       catalogue::ErrNotFound, hiddenOnly.ID, "hidden only"},
      {"rename a Family tag", [&] { return s->RenameTag(ctx, familyOnly.ID, "Family Only").error(); }, base::Error(),
       familyOnly.ID, "Family Only"},
  };
  for (const row& r : rows) {
    expectOutcome(r.call(), r.want, r.what);
    auto tag = cat().GetTag(ctx, r.tagID);
    ASSERT_TRUE(tag.ok()) << r.what;
    EXPECT_EQ(tag->Private.Name, r.nameAfter) << r.what;
  }

  // A tag only the Family uses is deleted, from Family records only.
  ASSERT_TRUE(s->DeleteTag(ctx, familyOnly.ID).ok());
  EXPECT_EQ(user(shown).Private.TagIDs, (std::vector<std::string>{shared.ID}));
  EXPECT_TRUE(s->DeleteTag(ctx, unused.ID).ok());

  // Full: every tag, with count 0 where none of its records carries it.
  fullScope();
  views = list();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0], (TagView{hiddenOnly.ID, "hidden only", 0}));
  EXPECT_EQ(views[1], (TagView{shared.ID, "shared", 1}));
}

TEST_F(TagsTest, EveryOperationNeedsAnOpenCatalogue) {
  s->Lock();
  const std::vector<std::pair<const char*, base::Error>> calls = {
      {"list", s->ListTags(ctx).error()},
      {"create", s->CreateTag(ctx, "x").error()},
      {"rename", s->RenameTag(ctx, catalogue::NewID(), "x").error()},
      {"delete", s->DeleteTag(ctx, catalogue::NewID()).error()},
      {"apply", s->ApplyMediaTags(ctx, {}, {}, "bad").error()},
      {"replace", s->ReplaceMediaTagsByName(ctx, {}, {}).error()},
      {"rating", s->UpdateRating(ctx, catalogue::NewID(), 9).error()},
      {"update", s->UpdateTags(ctx, catalogue::NewID(), {}).error()},
  };
  for (const auto& [what, err] : calls) EXPECT_EQ(err, ErrProfileLocked) << what;
}

// ---- The migration of legacy tag names at unlock ----

class LegacyTagsTest : public TagsTest {
protected:
  void relock(std::string_view password) {
    s->Lock();
    auto st = s->Unlock(password);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
};

TEST_F(LegacyTagsTest, UnlockMigratesIntoTheOpenedScopeOnce) {
  ASSERT_TRUE(s->SetFamilyPassword(kTestFamilyPassword).ok());
  const TagView beach = create("beach");
  const std::string visible = addProtected("Films\\a.mkv", {"Beach", " summer ", "BEACH", std::string(81, 'x'), ""});
  const std::string hidden = addProtected("Films\\b.mkv", {"secret"});
  // An asset whose path no identity is made of can never migrate.
  putAsset("C:\\outside.mkv", "encrypted", {"broken"});
  show(visible);

  relock(kTestPassword);
  auto a = user(visible);
  ASSERT_EQ(a.Private.TagIDs.size(), 2u);
  EXPECT_EQ(a.Private.TagIDs[0], beach.ID);
  EXPECT_EQ(namesOf(visible), (std::vector<std::string>{"beach", "summer"}));
  EXPECT_EQ(namesOf(hidden), (std::vector<std::string>{"secret"}));  // Full: no visibility test
  auto names = cat().ListTags(ctx);
  EXPECT_EQ(names->size(), 3u);  // beach, summer, secret: the broken row was skipped

  // A second unlock changes nothing.
  auto tagsBefore = cat().ListTags(ctx);
  auto usersBefore = cat().ListMediaUsers(ctx);
  relock(kTestPassword);
  EXPECT_EQ(*cat().ListTags(ctx), *tagsBefore);
  EXPECT_EQ(*cat().ListMediaUsers(ctx), *usersBefore);

  // Removing the tag in a scope is undone at that scope's next unlock.
  ASSERT_TRUE(s->ApplyMediaTags(ctx, {visible}, {beach.ID}, "remove").ok());
  relock(kTestPassword);
  EXPECT_EQ(user(visible).Private.TagIDs.size(), 2u);
  usersBefore = cat().ListMediaUsers(ctx);

  // A Family unlock writes Family records for visible items only.
  relock(kTestFamilyPassword);
  ASSERT_EQ(s->CurrentScope(), kScopeFamily);
  EXPECT_EQ(namesOf(visible), (std::vector<std::string>{"beach", "summer"}));
  auto familyUsers = cat().ListFamilyMediaUsers(ctx);
  ASSERT_TRUE(familyUsers.ok());
  EXPECT_EQ(familyUsers->size(), 1u);
  EXPECT_EQ(*cat().ListMediaUsers(ctx), *usersBefore);
  EXPECT_EQ(cat().ListTags(ctx)->size(), tagsBefore->size());
}

TEST_F(LegacyTagsTest, AFullRecordStopsAtTheTagLimit) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("legacy " + std::to_string(i));
  const std::string item = addProtected("Films\\many.mkv", names);
  relock(kTestPassword);
  EXPECT_EQ(user(item).Private.TagIDs.size(), kMaxItemTagIDs);
}

}  // namespace
}  // namespace zelvane::library
