/*
 * Tests the service's Family Library operations: setting and removing a second password, marking
 * items visible singly, in bulk or by folder, and listing folders with their counts. The fixture
 * helpers put roots, assets and index rows straight into the catalogue, the tests call the
 * service, and the outcome is read back from the catalogue, from the credential file or by
 * unlocking again. Each test calls unlocked() before it uses the catalogue. Scope is the state
 * shared by all operations: it comes from the password used to unlock, or is forced through
 * ServiceTestAccess::setScope.
 */
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "library/family_views.h"
#include "library/test_support.h"
#include "library/vault_key_view.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

class FamilyTest : public ServiceFixture {
protected:
  // Only records the path: no folder is made for it here, because the index rows are handed in by
  // index() instead of coming from a scan.
  std::string addRoot(const std::string& path = "/media/films") {
    catalogue::StorageRoot r;
    r.ID = catalogue::NewID();
    r.Path = path;
    EXPECT_TRUE(cat().AddStorageRoot(ctx, r).ok());
    return r.ID;
  }
  // Leaves ID and StorageRootID unset; index() reads the ids back once the rows are stored. An
  // empty assetID makes an entry that stands alone, while entries given the same assetID form one
  // visibility group with that asset.
  static catalogue::IndexedMedia entry(const std::string& relativePath, const std::string& assetID = "") {
    catalogue::IndexedMedia m;
    m.Private.Version = 1;
    m.Private.Kind = std::string(catalogue::kMediaIndexUnprotected);
    m.Private.RelativePath = relativePath;
    m.Private.OriginalName = fs::path(relativePath).filename().string();
    m.Private.AssetID = assetID;
    return m;
  }
  // An asset row with no file behind it. Entries join it through their AssetID and not through its
  // path, so tests can link it to x.mp4 and y.mp4 although it is recorded as Films\Holiday.mkv.
  std::string addAsset(const std::string& rootID) {
    catalogue::Asset a;
    a.ID = catalogue::NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = "encrypted";
    a.StorageRootID = rootID;
    a.OpaqueBasename = catalogue::NewID() + ".bak";
    a.Private.Version = 1;
    a.Private.OriginalName = "Holiday.mkv";
    a.Private.RelativePath = "Films\\Holiday.mkv";
    EXPECT_TRUE(cat().PutAsset(ctx, a).ok());
    return a.ID;
  }
  // The index of the root, in the order given, with the ids the catalogue
  // filled in.
  std::vector<std::string> index(const std::string& rootID, std::vector<catalogue::IndexedMedia> items) {
    // The index lists by creation time: the order given.
    for (std::size_t i = 0; i < items.size(); ++i) items[i].CreatedUnixMS = static_cast<std::int64_t>(i + 1);
    EXPECT_TRUE(cat().ReplaceMediaIndexForRoot(ctx, rootID, items).ok());
    auto all = cat().ListIndexedMedia(ctx);
    EXPECT_TRUE(all.ok());
    std::vector<std::string> ids;
    // Matches on root and path together, because two roots may hold the same relative path, as
    // a\b\c.mp4 does in the branches test. An item that is not found adds nothing, so a short
    // result means a row was lost and positions no longer line up with the items.
    for (const auto& want : items) {
      for (const auto& e : *all) {
        if (e.StorageRootID == rootID && e.Private.RelativePath == want.Private.RelativePath) ids.push_back(e.ID);
      }
    }
    return ids;
  }
  // Answers for this one id and not for its group: an asset can be visible while an entry linked
  // to it is not.
  bool visible(const std::string& id) { return *cat().FamilyVisible(ctx, id); }
  // Counts visible ids, not items, so an asset and its entries would each add one.
  std::size_t visibleCount() { return cat().FamilyVisibility(ctx).Visible.size(); }
  std::string familyFile() const { return s->BaseDir() + "/family.zlv"; }
};

TEST_F(FamilyTest, EveryOperationNeedsAnOpenCatalogueThenTheFullScope) {
  // The arguments are chosen so that a late gate would show. A fresh id would otherwise give
  // ErrNotFound, and an empty list would succeed with zero counts, so getting the gate's error
  // means it ran before the arguments were looked at.
  const std::vector<std::pair<std::string, std::function<base::Error()>>> ops = {
      {"settings", [&] { return s->FamilyLibrarySettings().error(); }},
      {"password", [&] { return s->SetFamilyPassword(kTestFamilyPassword).error(); }},
      {"disable", [&] { return s->DisableFamilyLibrary().error(); }},
      {"one", [&] { return s->SetAssetFamilyVisible(ctx, catalogue::NewID(), true).error(); }},
      {"many", [&] { return s->SetAssetsFamilyVisible(ctx, {}, true).error(); }},
      {"folder", [&] { return s->SetFolderFamilyVisible(ctx, catalogue::NewID(), "", true).error(); }},
      {"branches", [&] { return s->ListFamilyFolderBranches(ctx).error(); }},
      {"keys", [&] { return s->ListVaultKeys(ctx).error(); }},
  };
  for (const auto& [name, op] : ops) EXPECT_EQ(op(), ErrProfileLocked) << name;
  unlocked();
  // The scope must equal "FULL" exactly: the empty string and the lower-case spelling are refused
  // just like "FAMILY".
  for (const std::string scope : {"FAMILY", "", "full"}) {
    ServiceTestAccess::setScope(*s, scope);
    for (const auto& [name, op] : ops) EXPECT_EQ(op(), ErrFullScopeRequired) << name << " in " << scope;
  }
  // SetFamilyPassword has run four times by now, once locked and once in each refused scope, and
  // none of them may leave a credential behind.
  EXPECT_FALSE(fs::exists(familyFile()));
}

TEST_F(FamilyTest, PasswordEnablesReplacesAndDisables) {
  unlocked();
  EXPECT_FALSE(s->FamilyLibrarySettings()->Enabled);
  // The Full password, and a password the credential rules refuse, write
  // nothing.
  EXPECT_EQ(s->SetFamilyPassword(kTestPassword).error(), ErrFamilyPasswordSame);
  EXPECT_EQ(s->SetFamilyPassword("short").error(), profile::ErrPasswordRequirements);
  EXPECT_FALSE(fs::exists(familyFile()));

  auto set = s->SetFamilyPassword(kTestFamilyPassword);
  ASSERT_TRUE(set.ok()) << set.error().Text();
  EXPECT_TRUE(set->Enabled);
  EXPECT_EQ(nlohmann::ordered_json(*set).dump(), R"({"enabled":true})");
  struct stat st;
  ASSERT_EQ(::stat(familyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(profile::kFamilyCredentialSize));
  // The mask drops the file type bits: a regular file with mode 0100600 gives 0600, readable and
  // writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(s->FamilyLibrarySettings()->Enabled);

  // A second password replaces the first and leaves visibility alone.
  const std::string root = addRoot();
  const auto ids = index(root, {entry("a.mp4")});
  ASSERT_TRUE(s->SetAssetFamilyVisible(ctx, ids[0], true).ok());
  ASSERT_TRUE(s->SetFamilyPassword("another family password").ok());
  EXPECT_FALSE(fs::exists(familyFile() + ".new"));
  EXPECT_TRUE(visible(ids[0]));

  s->Lock();
  // The first family password must stop working as soon as it is replaced, or two passwords would
  // open the Family scope.
  EXPECT_EQ(s->Unlock(kTestFamilyPassword).error(), profile::ErrAuthenticationFailed);
  auto family = s->Unlock("another family password");
  ASSERT_TRUE(family.ok()) << family.error().Text();
  EXPECT_EQ(family->scope, "FAMILY");
  EXPECT_EQ(s->CurrentScope(), "FAMILY");
  // A Family session sees the visible item through the gate, and is refused
  // the settings themselves.
  EXPECT_EQ(s->FamilyLibrarySettings().error(), ErrFullScopeRequired);
  // Disabling needs the Full scope, so the Family session is closed and the profile opened again
  // with the main password.
  s->Lock();
  ASSERT_TRUE(s->Unlock(kTestPassword).ok());
  EXPECT_EQ(s->CurrentScope(), "FULL");

  ASSERT_TRUE(s->DisableFamilyLibrary().ok());
  // The second call finds no credential and must still succeed, so disabling can be repeated.
  ASSERT_TRUE(s->DisableFamilyLibrary().ok());
  EXPECT_FALSE(s->FamilyLibrarySettings()->Enabled);
  EXPECT_TRUE(visible(ids[0]));  // rows survive disabling
  s->Lock();
  EXPECT_EQ(s->Unlock("another family password").error(), profile::ErrAuthenticationFailed);
}

TEST_F(FamilyTest, DisableAfterACrashLeftANewSiblingKeepsTheFamilyLibraryOff) {
  unlocked();
  ASSERT_TRUE(s->SetFamilyPassword(kTestFamilyPassword).ok());
  // A replace that stopped after writing "family.zlv.new": a valid
  // credential waits beside the real one.
  fs::copy_file(familyFile(), familyFile() + ".new");
  ASSERT_TRUE(s->DisableFamilyLibrary().ok());
  EXPECT_FALSE(fs::exists(familyFile()));
  EXPECT_FALSE(fs::exists(familyFile() + ".new"));
  // Setting a password again starts from nothing stale, and disabling that
  // leaves nothing either.
  ASSERT_TRUE(s->SetFamilyPassword(kTestFamilyPassword).ok());
  ASSERT_TRUE(s->DisableFamilyLibrary().ok());
  EXPECT_FALSE(fs::exists(familyFile()) || fs::exists(familyFile() + ".new"));
  // The copied sibling held a credential for this same password, so a refusal here shows that no
  // usable copy outlived the disabling.
  s->Lock();
  EXPECT_EQ(s->Unlock(kTestFamilyPassword).error(), profile::ErrAuthenticationFailed);
}

// A group is an asset and the index entries linked to it. Naming the asset writes all of them,
// while naming an entry writes that entry and its asset only.
TEST_F(FamilyTest, OneItemWritesItsWholeGroupAndUnknownIdsAreNotFound) {
  unlocked();
  const std::string root = addRoot();
  const std::string asset = addAsset(root);
  // The first two entries share the asset and the third has none, so z.mp4 shows whether a write
  // spills outside the group.
  const auto ids = index(root, {entry("x.mp4", asset), entry("y.mp4", asset), entry("z.mp4")});
  ASSERT_EQ(ids.size(), 3u);

  ASSERT_TRUE(s->SetAssetFamilyVisible(ctx, asset, true).ok());
  EXPECT_TRUE(visible(asset) && visible(ids[0]) && visible(ids[1]));
  EXPECT_FALSE(visible(ids[2]));
  // By an index id: that id and its asset, not the sibling entry.
  ASSERT_TRUE(s->SetAssetFamilyVisible(ctx, ids[0], false).ok());
  EXPECT_FALSE(visible(ids[0]) || visible(asset));
  EXPECT_TRUE(visible(ids[1]));

  EXPECT_TRUE(base::Is(s->SetAssetFamilyVisible(ctx, catalogue::NewID(), true).error(), catalogue::ErrNotFound));
  // A malformed id gets the same answer as a well-formed one that matches nothing, not a separate
  // format error.
  EXPECT_TRUE(base::Is(s->SetAssetFamilyVisible(ctx, "not an id", true).error(), catalogue::ErrNotFound));
}

TEST_F(FamilyTest, ManyItemsCountsDistinctIdsCapsAtFiveHundredAndIsAllOrNothing) {
  unlocked();
  const std::string root = addRoot();
  std::vector<catalogue::IndexedMedia> items;
  // One more than the cap, so the same set serves for the refusal at 501 and, without its last id,
  // for the accepted 500.
  for (int i = 0; i < 501; ++i) items.push_back(entry("f" + std::to_string(i) + ".mp4"));
  const auto ids = index(root, items);
  ASSERT_EQ(ids.size(), 501u);

  // 501 distinct ids: refused before anything is read or written.
  EXPECT_EQ(s->SetAssetsFamilyVisible(ctx, ids, true).error(), catalogue::ErrInvalidRecord);
  EXPECT_EQ(visibleCount(), 0u);

  // 500 distinct ids with repeats and empty strings are accepted.
  std::vector<std::string> five(ids.begin(), ids.begin() + 500);
  five.push_back(ids[3]);
  five.push_back("");
  // The list now has 503 elements: 500 distinct ids, two repeats and one empty string. Passing
  // shows that the cap and Requested both work on distinct non-empty ids, not on the length of the
  // list.
  five.insert(five.begin(), ids[7]);
  auto many = s->SetAssetsFamilyVisible(ctx, five, true);
  ASSERT_TRUE(many.ok()) << many.error().Text();
  EXPECT_EQ(*many, (FamilyBulkResult{500, 500}));
  EXPECT_EQ(nlohmann::ordered_json(*many).dump(), R"({"requested":500,"changed":500})");
  EXPECT_EQ(visibleCount(), 500u);

  // Already visible: nothing counted. One unknown id stops the call and
  // nothing is written.
  EXPECT_EQ(*s->SetAssetsFamilyVisible(ctx, {ids[0], ids[1]}, true), (FamilyBulkResult{2, 0}));
  // The unknown id comes last on purpose. Hiding ids[0] would be a real change, so finding it
  // still visible shows that nothing is written until every id has been resolved.
  EXPECT_TRUE(base::Is(s->SetAssetsFamilyVisible(ctx, {ids[0], ids[500], catalogue::NewID()}, false).error(),
                       catalogue::ErrNotFound));
  EXPECT_TRUE(visible(ids[0]));
  EXPECT_FALSE(visible(ids[500]));

  // Nothing to do is a success with zero counts, also when the list holds only empty strings.
  EXPECT_EQ(*s->SetAssetsFamilyVisible(ctx, {}, false), (FamilyBulkResult{0, 0}));
  EXPECT_EQ(*s->SetAssetsFamilyVisible(ctx, {"", ""}, false), (FamilyBulkResult{0, 0}));
}

TEST_F(FamilyTest, AnItemVisibleUnderAnyIdOfItsGroupIsLeftAlone) {
  unlocked();
  const std::string root = addRoot();
  const std::string asset = addAsset(root);
  const auto ids = index(root, {entry("x.mp4", asset), entry("y.mp4", asset)});
  // Goes to the catalogue directly, which writes the asset's row alone and leaves a half-visible
  // group that a call through the service on the asset would not produce.
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, asset, true).ok());
  // Visible under its asset id though not under its index ids: unchanged.
  EXPECT_EQ(*s->SetAssetsFamilyVisible(ctx, {ids[0]}, true), (FamilyBulkResult{1, 0}));
  EXPECT_FALSE(visible(ids[0]));
  // Hiding it writes the whole group.
  EXPECT_EQ(*s->SetAssetsFamilyVisible(ctx, {asset}, false), (FamilyBulkResult{1, 1}));
  EXPECT_FALSE(visible(asset) || visible(ids[0]) || visible(ids[1]));
}

TEST_F(FamilyTest, FolderMatchesByTheRootRelativeRules) {
  unlocked();
  const std::string root = addRoot();
  const std::string other = addRoot("/media/other");
  const std::string asset = addAsset(root);
  const auto ids = index(root, {entry("films\\a.mp4", asset), entry("FILMS\\x\\b.mkv"), entry("films2\\c.mp4"),
                                entry("d.mp4")});
  const auto otherIDs = index(other, {entry("Films\\e.mp4")});

  struct Case {
    std::string folder;
    int total;
  };
  // Folders match by whole path components, ignoring case and surrounding blanks and slashes.
  // "Films" takes films\a.mp4 and FILMS\x\b.mkv but not films2\c.mp4, and "Film" takes nothing.
  // "Films\.\x\.." resolves to Films, so 2 again, and a file's own path matches that one entry. An
  // empty path, "." or "\" is the whole root, all 4. A drive letter or a path climbing above the
  // root matches 0 entries and is not an error.
  const std::vector<Case> cases = {
      {"Films", 2},      {"  /films/ ", 2}, {"films\\x", 1}, {"Films\\.\\x\\..", 2}, {"films\\a.mp4", 1},
      {"Film", 0},       {".", 4},          {"", 4},         {"\\", 4},              {"C:\\films", 0},
      {"..\\films", 0},  {"films\\..\\..", 0},
  };
  for (const Case& c : cases) {
    // Hides the entries again so that each case starts from none visible. The asset is not among
    // these ids, so a.mp4 must count as changed even when its asset is still visible from an
    // earlier case.
    for (const std::string& id : ids) ASSERT_TRUE(cat().SetFamilyVisible(ctx, id, false).ok());
    auto got = s->SetFolderFamilyVisible(ctx, root, c.folder, true);
    ASSERT_TRUE(got.ok()) << c.folder << ": " << got.error().Text();
    // With everything hidden beforehand, the entries changed, visible afterwards and matched are
    // the same number.
    EXPECT_EQ(*got, (FamilyFolderResult{c.total, c.total, c.total})) << c.folder;
  }
  // The other root has a Films folder too, so this shows that matching stays within the root that
  // was named.
  EXPECT_FALSE(visible(otherIDs[0]));

  // The asset link is written with its entry; hiding reports what is
  // still visible afterwards.
  ASSERT_TRUE(s->SetFolderFamilyVisible(ctx, root, "films", true).ok());
  EXPECT_TRUE(visible(asset));
  auto hidden = s->SetFolderFamilyVisible(ctx, root, "films", false);
  EXPECT_EQ(*hidden, (FamilyFolderResult{2, 0, 2}));
  EXPECT_EQ(nlohmann::ordered_json(*hidden).dump(), R"({"changed":2,"visible":0,"total":2})");
  EXPECT_FALSE(visible(asset));

  EXPECT_TRUE(base::Is(s->SetFolderFamilyVisible(ctx, catalogue::NewID(), "", true).error(), catalogue::ErrNotFound));
  EXPECT_TRUE(base::Is(s->SetFolderFamilyVisible(ctx, "bad", "", true).error(), catalogue::ErrNotFound));
}

TEST_F(FamilyTest, BranchesCountEveryEntryInEachAncestorFolder) {
  unlocked();
  const std::string b = addRoot("/media/b");
  const std::string a = addRoot("/media/a");
  // Folders differing only in case are one branch, spelled as in the first entry that reaches it:
  // A\x\one.mp4 and a\X\two.mp4 both count under "A\x". With a\b\c.mp4 that makes 3 for "A", while
  // "a\b" keeps the spelling of its own first entry. c.mp4 lies at the top and counts only for the
  // root, which totals 5.
  const auto bIDs = index(b, {entry("A\\x\\one.mp4"), entry("a\\X\\two.mp4"), entry("a\\b\\c.mp4"), entry("c.mp4"),
                              entry("Zed\\z.mp4")});
  const auto aIDs = index(a, {entry("a\\b\\c.mp4")});
  // This is a\X\two.mp4, so it adds one visible entry to each of its ancestors: the root, "A" and
  // "A\x".
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, bIDs[1], true).ok());

  auto got = s->ListFamilyFolderBranches(ctx);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Each root is a branch of its own, named after its folder, so items
  // that lie directly in it (a folder imported whole) can be shared too.
  std::vector<FamilyFolderBranchView> want = {
      {a, "", "a", 1, 0},
      {b, "", "b", 5, 1},
      {a, "a", "a", 1, 0},
      {a, "a\\b", "b", 1, 0},
      {b, "A", "A", 3, 1},
      {b, "a\\b", "b", 1, 0},
      {b, "A\\x", "x", 2, 1},
      {b, "Zed", "Zed", 1, 0},
  };
  // Root ids are generated, so which root comes first differs between runs and the expected order
  // has to be computed. The empty path sorts before any other, which puts a root's own branch
  // ahead of its folders.
  std::sort(want.begin(), want.end(), [](const auto& l, const auto& r) {
    if (l.RootID != r.RootID) return l.RootID < r.RootID;
    return base::SimpleLower(l.RelativePath) < base::SimpleLower(r.RelativePath);
  });
  EXPECT_EQ(*got, want);
  // Only the first 10 characters are compared, because the id that follows changes with every run.
  EXPECT_EQ(nlohmann::ordered_json((*got)[0]).dump().substr(0, 10), R"({"rootId":)");

  // The root's branch shares the whole root through the folder operation.
  auto shared = s->SetFolderFamilyVisible(ctx, b, "", true);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->Visible, 5);
  got = s->ListFamilyFolderBranches(ctx);
  ASSERT_TRUE(got.ok());
  for (const FamilyFolderBranchView& v : *got) {
    if (v.RootID == b) {
      EXPECT_EQ(v.Visible, v.Total) << v.RelativePath;
    }
  }
}

TEST_F(FamilyTest, FamilyScopeSeesOnlyVisibleItemsAndKeepsItsOwnUserData) {
  unlocked();
  const std::string root = addRoot();
  const auto ids = index(root, {entry("shown.mp4"), entry("hidden.mp4")});
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, ids[0], true).ok());

  catalogue::MediaUserRecord full;
  full.ID = ids[0];
  full.Private.Version = 1;
  full.Private.Rating = 5;
  // Same item id with another rating, so the two records can be told apart only by the scope they
  // were stored under.
  catalogue::MediaUserRecord family = full;
  family.Private.Rating = 2;
  {
    base::MutexLock held(ServiceTestAccess::mu(*s));
    // Full scope: the gate never consults the catalogue, whatever the id.
    EXPECT_TRUE(ServiceTestAccess::requireVisible(*s, ctx, "not an id").ok());
    EXPECT_TRUE(ServiceTestAccess::requireVisible(*s, ctx, ids[1]).ok());
    ASSERT_TRUE(ServiceTestAccess::putMediaUser(*s, ctx, full).ok());

    ServiceTestAccess::setScope(*s, "FAMILY");
    EXPECT_TRUE(ServiceTestAccess::requireVisible(*s, ctx, ids[0]).ok());
    // A hidden item, an unknown id, a malformed one and an empty one must give the same error, so
    // a Family session cannot learn that a hidden item exists. The explicit std::string values
    // give the braced list a single element type, which the loop needs.
    for (const std::string& id : {ids[1], catalogue::NewID(), std::string("not an id"), std::string()}) {
      EXPECT_EQ(ServiceTestAccess::requireVisible(*s, ctx, id).error(), catalogue::ErrNotFound) << id;
    }
    // The Full record for this very item is already stored; Family must not fall back to it.
    EXPECT_TRUE(base::Is(ServiceTestAccess::getMediaUser(*s, ctx, ids[0]).error(), catalogue::ErrNotFound));
    ASSERT_TRUE(ServiceTestAccess::putMediaUser(*s, ctx, family).ok());
    EXPECT_EQ(ServiceTestAccess::getMediaUser(*s, ctx, ids[0])->Private.Rating, 2);
    EXPECT_EQ(ServiceTestAccess::listMediaUsers(*s, ctx)->size(), 1u);

    ServiceTestAccess::setScope(*s, "FULL");
    // The Family write must not have replaced the Full rating, and each scope lists one record
    // although two are stored.
    EXPECT_EQ(ServiceTestAccess::getMediaUser(*s, ctx, ids[0])->Private.Rating, 5);
    EXPECT_EQ(ServiceTestAccess::listMediaUsers(*s, ctx)->size(), 1u);
  }
}

}  // namespace
}  // namespace zelvane::library
