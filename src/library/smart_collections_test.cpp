/*
 * Tests saved searches through the service: how their rules are normalised and stored, when a
 * listing may reuse earlier views, and which calls are refused. Several tests also read or write
 * records directly in the catalogue, to see the exact stored text or to make a change that the
 * service did not make itself. Creation times decide the order of a listing, so a test that
 * compares a whole list has to keep them apart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "library/organise_test_support.h"
#include "library/search.h"
#include "library/smart_collections.h"

namespace zelvane::library {
namespace {

class SmartCollectionsTest : public OrganiseFixture {
protected:
  // Creates when the id is empty and updates otherwise. A failure is reported with the
  // collection's name and gives a default view, so the test runs on to its next expectation.
  SmartCollectionView save(const std::string& id, const std::string& name, const SearchRequest& rules = {}) {
    auto v = id.empty() ? s->CreateSmartCollection(ctx, name, rules) : s->UpdateSmartCollection(ctx, id, name, rules);
    EXPECT_TRUE(v.ok()) << name << ": " << v.error().Text();
    return v.ok() ? *v : SmartCollectionView{};
  }
};

TEST_F(SmartCollectionsTest, RulesAreStoredNormalised) {
  const SmartCollectionView empty = save("", "Everything");
  EXPECT_EQ(empty.Query.Version, 1);
  EXPECT_EQ(empty.Query.SortField, "date_added");
  EXPECT_EQ(empty.Query.SortDirection, "desc");
  EXPECT_EQ(empty.Query.Limit, 200);
  auto stored = cat().GetSmartCollection(ctx, empty.ID);
  ASSERT_TRUE(stored.ok());
  // The stored text holds the filled-in defaults and leaves out the fields that were not set.
  EXPECT_EQ(stored->Private.Rules, R"({"version":1,"sortField":"date_added","sortDirection":"desc","limit":200})");
  // The list is ordered by creation time, in milliseconds: the second
  // collection must not share the first one's.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));

  SearchRequest rules;
  rules.Text = "  <Beach> & sun ";
  rules.Played = " YES";
  // The blank tag and the repeated one are dropped, leaving a single "t". Played is trimmed and
  // put in lower case, " YES" becoming "yes", while the search text is trimmed but keeps its
  // capitals.
  rules.TagIDs = {"t", "", "t"};
  const SmartCollectionView set = save("", "Summer", rules);
  EXPECT_EQ(set.Query.Text, "<Beach> & sun");
  EXPECT_EQ(set.Query.Played, "yes");
  EXPECT_EQ(set.Query.TagIDs, (std::vector<std::string>{"t"}));
  EXPECT_EQ(cat().GetSmartCollection(ctx, set.ID)->Private.Rules,
            R"({"version":1,"text":"\u003cBeach\u003e \u0026 sun","tagIds":["t"],"played":"yes",)"
            R"("sortField":"date_added","sortDirection":"desc","limit":200})");

  // Updating keeps the id and the creation time.
  SearchRequest byName;
  // No direction is given: sorting by name then gets "asc", where date_added got "desc".
  byName.SortField = "name";
  const SmartCollectionView updated = save(set.ID, "SUMMER", byName);
  EXPECT_EQ(updated.ID, set.ID);
  EXPECT_EQ(updated.CreatedUnixMS, set.CreatedUnixMS);
  EXPECT_EQ(updated.Query.SortDirection, "asc");
  auto listed = s->ListSmartCollections(ctx);
  ASSERT_TRUE(listed.ok());
  // The update changed neither creation time, so the updated collection stays second. The
  // comparison covers every field of both views.
  EXPECT_EQ(*listed, (std::vector<SmartCollectionView>{empty, updated}));
}

// The views a listing keeps serve the next one only while nothing was
// written; a lock leaves none kept.
TEST_F(SmartCollectionsTest, KeptViewsFollowWritesAndGoWithEveryLock) {
  const SmartCollectionView v = save("", "Before");
  // This first listing is the one that keeps its views; without it the next listing would have
  // nothing outdated to return.
  ASSERT_EQ(s->ListSmartCollections(ctx)->size(), 1u);
  auto stored = cat().GetSmartCollection(ctx, v.ID);
  ASSERT_TRUE(stored.ok());
  stored->Private.Name = "After";
  // Written straight to the catalogue, past the service, so only the change stamp can tell the
  // next listing that its kept views are out of date.
  ASSERT_TRUE(cat().PutSmartCollection(ctx, *stored).ok());
  auto listed = s->ListSmartCollections(ctx);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "After");
  EXPECT_TRUE(ServiceTestAccess::smartCollectionsKept(*s));
  s->BeginSessionLock(ctx);
  EXPECT_FALSE(ServiceTestAccess::smartCollectionsKept(*s));
  ASSERT_TRUE(s->ResumeLockedSession(kTestPassword).ok());
  // Nothing was kept over the lock, so this listing has to be built from the records again.
  EXPECT_EQ((*s->ListSmartCollections(ctx))[0].Name, "After");
}

TEST_F(SmartCollectionsTest, RefusalsInBothScopes) {
  const SmartCollectionView a = save("", "Alpha"), b = save("", "Ärger");
  SearchRequest tooMany;
  tooMany.Limit = 600;
  // The call is stored as a function so that it runs in the loop and not while the table is being
  // built. A default base::Error as the wanted result means that the call must succeed.
  struct row {
    const char* what;
    std::function<base::Error()> call;
    base::Error want;
  };
  // The order of the rows matters, as they work on the same collections: "delete again" finds
  // nothing only because "delete" ran before it. "äRGER" against "Ärger" shows that names are
  // compared without case beyond ASCII too.
  const std::vector<row> full = {
      {"a limit of 600", [&] { return s->CreateSmartCollection(ctx, "x", tooMany).error(); },
       ErrInvalidSearchRequest},
      {"a name taken in other case", [&] { return s->UpdateSmartCollection(ctx, a.ID, "äRGER", {}).error(); },
       ErrSmartCollectionNameExists},
      {"a new one with a taken name", [&] { return s->CreateSmartCollection(ctx, " alpha ", {}).error(); },
       ErrSmartCollectionNameExists},
      {"its own name in capitals", [&] { return s->UpdateSmartCollection(ctx, a.ID, "ALPHA", {}).error(); },
       base::Error()},
      {"a blank name", [&] { return s->CreateSmartCollection(ctx, "  ", {}).error(); }, catalogue::ErrInvalidRecord},
      {"81 bytes", [&] { return s->CreateSmartCollection(ctx, std::string(81, 'n'), {}).error(); },
       catalogue::ErrInvalidRecord},
      {"80 bytes", [&] { return s->CreateSmartCollection(ctx, std::string(80, 'n'), {}).error(); }, base::Error()},
      {"update of a missing one", [&] { return s->UpdateSmartCollection(ctx, catalogue::NewID(), "y", {}).error(); },
       catalogue::ErrNotFound},
      {"update of a malformed id", [&] { return s->UpdateSmartCollection(ctx, "xyz", "y", {}).error(); },
       catalogue::ErrInvalidRecord},
      {"delete", [&] { return s->DeleteSmartCollection(ctx, b.ID).error(); }, base::Error()},
      {"delete again", [&] { return s->DeleteSmartCollection(ctx, b.ID).error(); }, catalogue::ErrNotFound},
      {"delete a malformed id", [&] { return s->DeleteSmartCollection(ctx, "xyz").error(); },
       catalogue::ErrInvalidRecord},
  };
  for (const row& r : full) expectOutcome(r.call(), r.want, r.what);

  familyScope();
  auto none = s->ListSmartCollections(ctx);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The id is a real one, so the refusal comes from the scope and not from a missing record.
  EXPECT_EQ(s->CreateSmartCollection(ctx, "Kids", {}).error(), ErrFullLibraryRequired);
  EXPECT_EQ(s->UpdateSmartCollection(ctx, a.ID, "Kids", {}).error(), ErrFullLibraryRequired);
  EXPECT_EQ(s->DeleteSmartCollection(ctx, a.ID).error(), ErrFullLibraryRequired);
  fullScope();
  // Two were saved at the start, the 80-byte row added one and the delete row removed one: 2 + 1 -
  // 1 = 2. The Family calls changed nothing.
  EXPECT_EQ(s->ListSmartCollections(ctx)->size(), 2u);

  // Stored rules that no longer decode fail the listing.
  catalogue::SmartCollectionRecord broken = *cat().GetSmartCollection(ctx, a.ID);
  // This is valid JSON, but its version is text and not a number, so it passes the parser and
  // fails in decoding. Writing it also changes the stamp, so the views kept by the listing above
  // cannot hide it.
  broken.Private.Rules = R"({"version":"one"})";
  ASSERT_TRUE(cat().PutSmartCollection(ctx, broken).ok());
  EXPECT_EQ(s->ListSmartCollections(ctx).error(), catalogue::ErrInvalidRecord);

  s->Lock();
  EXPECT_EQ(s->ListSmartCollections(ctx).error(), ErrProfileLocked);
  EXPECT_EQ(s->CreateSmartCollection(ctx, "x", {}).error(), ErrProfileLocked);
  EXPECT_EQ(s->DeleteSmartCollection(ctx, a.ID).error(), ErrProfileLocked);
}

}  // namespace
}  // namespace zelvane::library
