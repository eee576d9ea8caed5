/*
 * Checks the path and name rules on their own with tables of inputs, then runs one populated
 * catalogue through local, family and remote listings, renames and a locked profile. The fixture's
 * helpers write roots, assets and index rows straight into the catalogue, and the service is then
 * asked for its tree. Trees are compared in a compact text form that shows names, parents and
 * counts together. The large test is sequential: later steps reuse the ids, epoch and folder
 * positions of the first full listing, and depend on the scope and settings left by earlier steps.
 */
#include "library/logical_folders.h"

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "library/test_support.h"
#include "servermode/errors.h"

namespace zelvane::library {
namespace {

TEST(LogicalFolderRules, NamesPartsCountsAndDisplayNames) {
  // Each row gives a path, the expected name and whether it is the fallback. The last one shows
  // that dot elements are resolved before the name is taken: "/a/./b/.." becomes "/a".
  const std::vector<std::tuple<std::string, std::string, bool>> roots = {
      {"/media/Films", "Films", false}, {" /media/usb/ ", "usb", false}, {"/", "Media Folder", true},
      {"", "Media Folder", true},       {"/a/./b/..", "a", false},
  };
  for (const auto& [path, name, fallback] : roots) {
    EXPECT_EQ(logicalRootName(path).name, name) << path;
    EXPECT_EQ(logicalRootName(path).fallback, fallback) << path;
  }
  using parts = std::optional<std::vector<std::string>>;
  // An empty list and nullopt mean different things here: the first places the item in the root
  // itself, the second says the path can't be placed at all.
  const std::vector<std::pair<std::string, parts>> paths = {
      {"a\\b\\c.mp4", std::vector<std::string>{"a", "b"}},
      {"a/b\\c.mp4", std::vector<std::string>{"a", "b"}},
      {"c.mp4", std::vector<std::string>{}},
      {".", std::vector<std::string>{}},
      {"a\\..\\c.mp4", std::vector<std::string>{}},
      {"..\\c.mp4", std::nullopt},
      {"..", std::nullopt},
      {"  ", std::nullopt},
      {"\\abs\\c.mp4", std::nullopt},
      {"/abs/c.mp4", std::nullopt},
      {"C:\\c.mp4", std::nullopt},
  };
  for (const auto& [rel, want] : paths) EXPECT_EQ(logicalDirectoryParts(rel), want) << rel;

  EXPECT_FALSE(folderItemCounts("subtitle", "a.mkv"));
  EXPECT_FALSE(folderItemCounts("", "a\\notes.TXT"));
  EXPECT_FALSE(folderItemCounts("playable_media", "x.ass"));
  EXPECT_TRUE(folderItemCounts("", "a.mkv"));
  // With no dot in the name, "srt" is the whole name and not an extension, so the file counts.
  EXPECT_TRUE(folderItemCounts("", "srt"));

  // The limit is probed from both sides with 120 and 121 letters. The "é" row is 121 bytes long
  // but 120 code points, so it would fail if bytes were counted. "\xc2\x85" is valid UTF-8 for
  // code point 133, a control character, whereas "\xff" is not valid UTF-8 at all.
  const std::string max(120, 'x');
  const std::vector<std::pair<std::string, bool>> names = {
      {"Holidays", true},          {max, true},         {max + "x", false},    {std::string(119, 'x') + "é", true},
      {"", false},                 {".", false},        {"..", false},         {"a/b", false},
      {"a\\b", false},             {"tab\there", false}, {"del\x7f", false},   {"c1\xc2\x85", false},
      {"bad\xff", false},          {"...", true},
  };
  for (const auto& [n, ok] : names) EXPECT_EQ(validFolderDisplayName(n), ok) << n;
}

// Every test starts with the profile unlocked, since the catalogue helpers and the service calls
// both need an open catalogue.
class LogicalFolderTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
  }
  // The created stamps differ from root to root, and the expected trees list Films, stamped 1,
  // before the drive, stamped 2.
  catalogue::StorageRoot addRoot(const std::string& path, std::int64_t created, bool restricted = false) {
    catalogue::StorageRoot r;
    r.ID = catalogue::NewID();
    r.Path = path;
    r.CreatedUnixMS = created;
    r.Active = true;
    r.Restricted = restricted;
    EXPECT_TRUE(cat().AddStorageRoot(ctx, r).ok());
    return r;
  }
  // An asset id makes the row protected and also serves as the row's own id. Without one the id is
  // left empty, which is why index reads the stored ids back.
  static catalogue::IndexedMedia row(const std::string& rel, const std::string& assetID = "") {
    catalogue::IndexedMedia m;
    m.Private.Version = 1;
    m.Private.Kind = std::string(assetID.empty() ? catalogue::kMediaIndexUnprotected : catalogue::kMediaIndexProtected);
    m.Private.AssetID = assetID;
    m.ID = assetID;
    m.Private.RelativePath = rel;
    m.Private.OriginalName = std::string(rel.substr(rel.find_last_of("\\/") == std::string::npos ? 0 : rel.find_last_of("\\/") + 1));
    return m;
  }
  // The state decides whether a protected row is shown, and the kind whether it is counted; the
  // other fields only make the record complete.
  std::string addAsset(const std::string& rootID, const std::string& rel, const std::string& state,
                       const std::string& kind) {
    catalogue::Asset a;
    a.ID = catalogue::NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = state;
    a.StorageRootID = rootID;
    a.OpaqueBasename = a.ID + ".bak";
    a.Private.Version = 1;
    a.Private.RelativePath = rel;
    a.Private.OriginalName = rel;
    a.Private.ObjectKind = kind;
    EXPECT_TRUE(cat().PutAsset(ctx, a).ok());
    return a.ID;
  }
  // Indexes the rows in creation order; their ids as stored.
  std::vector<std::string> index(const std::string& rootID, std::vector<catalogue::IndexedMedia> rows,
                                 std::int64_t from) {
    // Consecutive stamps give the rows a definite age, so the first row of a folder is the one
    // expected to set its spelling.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].CreatedUnixMS = from + static_cast<std::int64_t>(i);
    EXPECT_TRUE(cat().ReplaceMediaIndexForRoot(ctx, rootID, rows).ok());
    auto all = cat().ListIndexedMedia(ctx);
    std::vector<std::string> ids;
    // Ids are matched by root and relative path and come back in the order of the rows passed in,
    // so ids[0] belongs to the first row. Paths within one call must therefore be distinct.
    for (const auto& want : rows) {
      for (const auto& e : *all) {
        if (e.StorageRootID == rootID && e.Private.RelativePath == want.Private.RelativePath) ids.push_back(e.ID);
      }
    }
    return ids;
  }
  std::string folderID(const std::string& rootID, const std::string& rel) { return *cat().FolderIdentity(rootID, rel); }
  // A compact form of the tree: "name<parent>:fileCount/direct/media".
  static std::vector<std::string> shape(const servermode::LogicalFolderTree& t) {
    // Names are gathered by id first so that a folder's parent can be shown by name.
    // "Action<Films>:3/2/4" reads as 3 files in the subtree, 2 directly inside and 4 media ids; a
    // root has nothing between the angle brackets.
    std::map<std::string, std::string> names;
    for (const auto& f : t.Items) names[f.ID] = f.Name;
    std::vector<std::string> out;
    for (const auto& f : t.Items) {
      out.push_back(f.Name + "<" + (f.ParentID.empty() ? "" : names[f.ParentID]) + ">:" + std::to_string(f.FileCount) +
                    "/" + std::to_string(f.DirectFileCount) + "/" + std::to_string(f.MediaIDs.size()) +
                    (f.Root ? " root" : ""));
    }
    return out;
  }
};

TEST_F(LogicalFolderTest, OneCatalogueInEveryScope) {
  // The restricted flag has no effect on local listings; it matters only in the remote calls
  // further down.
  const catalogue::StorageRoot films = addRoot("/media/Films", 1, true);
  // A root at "/" has no last element, so its folder appears as "Media Folder".
  const catalogue::StorageRoot drive = addRoot("/", 2);
  const catalogue::StorageRoot hidden = addRoot("/media/Hidden", 3);
  const std::string subtitleAsset = addAsset(films.ID, "Action\\Hero.en.vtt", "encrypted", "subtitle");
  const std::string hiddenAsset = addAsset(films.ID, "Action\\Gone.mp4", "hidden", "playable_media");
  catalogue::IndexedMedia pending = row("Action\\Pending.mp4");
  pending.Private.PendingReview = true;
  // Top and the path that cleans to "Up.mp4" land in the root. Hero and Sequel are counted in
  // Action despite the different case, while the two subtitles are only listed, giving 2 files and
  // 4 ids. Gone has a hidden asset, Lost has an asset id that was never stored, and the pending
  // row awaits review, so all three are left out.
  const auto ids = index(films.ID,
                         {row("Action\\Hero.mp4"), row("action\\Sequel.mp4"), row("Action\\Hero.srt"),
                          row("Top.mp4"), row("a\\..\\Up.mp4"), row("Action\\Hero.en.vtt", subtitleAsset),
                          row("Action\\Gone.mp4", hiddenAsset), row("Action\\Lost.mp4", catalogue::NewID()), pending,
                          row("Action\\Deep\\Er\\x.mkv")},
                         10);
  const auto driveIDs = index(drive.ID, {row("clip.mp4")}, 100);
  index(hidden.ID, {row("x.mp4")}, 200);
  catalogue::FolderRecord rec;
  rec.ID = catalogue::NewID();
  rec.StorageRootID = hidden.ID;
  rec.MetadataVersion = 1;
  rec.State = "FullyProtected";
  rec.Private.Version = 1;
  rec.Private.RequestedMode = "secure";
  // This flag alone must remove the whole root, although its row x.mp4 is otherwise visible.
  rec.Private.Hidden = true;
  ASSERT_TRUE(cat().PutFolderRecord(ctx, rec).ok());
  // Both ways of marking an item are covered: an unprotected row by its index id and a protected
  // one by its asset id.
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, ids[0], true).ok());           // Hero.mp4 by its own id
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, subtitleAsset, true).ok());    // the subtitle by its asset
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, driveIDs[0], true).ok());

  auto full = s->ListLogicalFolders(ctx);
  ASSERT_TRUE(full.ok()) << full.error().Text();
  // Subtree counts add up from below: Er has 1, Deep 0 + 1, Action 2 + 1 and Films 2 + 3. Deep is
  // present although it lists nothing itself, because it leads to Er.
  EXPECT_EQ(shape(*full), (std::vector<std::string>{
                              "Films<>:5/2/2 root",
                              "Action<Films>:3/2/4",
                              "Deep<Action>:1/0/0",
                              "Er<Deep>:1/1/1",
                              "Media Folder<>:1/1/1 root",
                          }));
  // The folder keeps the spelling of the earlier row; identities are those
  // of the canonical folder.
  EXPECT_EQ(full->Items[1].ID, folderID(films.ID, "action"));
  EXPECT_EQ(full->Items[3].ID, folderID(films.ID, "Action\\Deep\\Er"));
  EXPECT_EQ(full->Items[0].ID, folderID(films.ID, ""));
  const auto allRows = cat().ListIndexedMedia(ctx);
  std::uint64_t newest = 0;
  for (const auto& r : *allRows) {
    // Gone and Lost are deliberately not excluded here, since the service raises the generation
    // before it looks at a row's asset.
    if (r.StorageRootID != hidden.ID && !r.Private.PendingReview) newest = std::max<std::uint64_t>(newest, r.UpdatedUnixMS);
  }
  EXPECT_EQ(full->Generation, newest);
  nlohmann::ordered_json j = *full;
  // The service sorts media ids within a folder, so the expected pair has to be sorted too.
  std::vector<std::string> rootMedia = {ids[3], ids[4]};
  std::sort(rootMedia.begin(), rootMedia.end());
  // Comparing the dumped text also fixes the order of the keys and which are left out: a root has
  // no parentId, and Deep below has neither mediaIds nor root.
  EXPECT_EQ(j["items"][0].dump(), nlohmann::ordered_json({{"id", folderID(films.ID, "")},
                                                          {"name", "Films"},
                                                          {"fileCount", 5},
                                                          {"directFileCount", 2},
                                                          {"mediaIds", rootMedia},
                                                          {"root", true}})
                                      .dump());
  EXPECT_EQ(j["items"][2].dump(), nlohmann::ordered_json({{"id", folderID(films.ID, "Action\\Deep")},
                                                          {"parentId", folderID(films.ID, "Action")},
                                                          {"name", "Deep"},
                                                          {"fileCount", 1},
                                                          {"directFileCount", 0}})
                                      .dump());

  ServiceTestAccess::setScope(*s, "FAMILY");
  auto family = s->ListLogicalFolders(ctx);
  ASSERT_TRUE(family.ok());
  // Only Hero, its subtitle and the drive's clip are marked, so Deep and Er vanish, while Films
  // stays with a direct count of 0 because it holds Action.
  EXPECT_EQ(shape(*family), (std::vector<std::string>{"Films<>:1/0/0 root", "Action<Films>:1/1/2",
                                                      "Media Folder<>:1/1/1 root"}));
  EXPECT_EQ(s->RenameLogicalFolder(ctx, full->Items[0].ID, "Cinema").error(), ErrFullScopeRequired);
  // The session returns to full scope here, so the remote family listing below can get its
  // narrower scope only from its argument.
  ServiceTestAccess::setScope(*s, "FULL");

  // Remote: restricted content is off, so the restricted root is missing.
  const std::uint64_t epoch = s->SecurityEpoch();
  // Zero is refused as an epoch, so the remote calls below would prove nothing with it.
  ASSERT_NE(epoch, 0u);
  auto remote = s->RemoteLogicalFolders(ctx, epoch, "FULL");
  ASSERT_TRUE(remote.ok()) << remote.error().Text();
  EXPECT_EQ(shape(*remote), (std::vector<std::string>{"Media Folder<>:1/1/1 root"}));
  auto remoteFamily = s->RemoteLogicalFolders(ctx, epoch, "FAMILY");
  ASSERT_TRUE(remoteFamily.ok());
  EXPECT_EQ(shape(*remoteFamily), (std::vector<std::string>{"Media Folder<>:1/1/1 root"}));
  // Each pair breaks one condition: an epoch of zero, one that isn't current, or a scope that is
  // missing, unknown or in the wrong case. Scope names must match exactly.
  for (const auto& [e, scope] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "FULL"}, {epoch + 1, "FULL"}, {epoch, ""}, {epoch, "full"}, {epoch, "GUEST"}}) {
    EXPECT_EQ(s->RemoteLogicalFolders(ctx, e, scope).error(), servermode::ErrServerRequestUnavailable)
        << e << " " << scope;
  }
  auto settings = cat().GetQUARN7Settings(ctx);
  // Once restricted content is allowed, the remote tree must equal the local full one. The epoch
  // taken earlier is still accepted after this settings write.
  settings->AllowRestrictedOnConnectedDevices = true;
  ASSERT_TRUE(cat().PutQUARN7Settings(ctx, *settings).ok());
  auto allowed = s->RemoteLogicalFolders(ctx, epoch, "FULL");
  ASSERT_TRUE(allowed.ok());
  EXPECT_EQ(shape(*allowed), shape(*full));
  EXPECT_EQ(allowed->Generation, newest);

  // Renaming: the override names the folder and raises the generation.
  auto renamed = s->RenameLogicalFolder(ctx, full->Items[4].ID, "  Whole Drive  ");
  ASSERT_TRUE(renamed.ok()) << renamed.error().Text();
  EXPECT_EQ(renamed->Name, "Whole Drive");
  auto again = s->ListLogicalFolders(ctx);
  EXPECT_EQ(again->Items[4].Name, "Whole Drive");
  // At least, not equal: the generation is the larger of the settings' stamp and the newest row
  // stamp.
  EXPECT_GE(again->Generation, static_cast<std::uint64_t>(cat().GetQUARN7Settings(ctx)->FolderGeneration));
  EXPECT_EQ(cat().GetQUARN7Settings(ctx)->FolderDisplayNames.at(full->Items[4].ID), "Whole Drive");
  struct renameRow {
    std::string id, name;
    base::Error want;
  };
  // The first five rows pair an existing folder with a bad name, the last two a good name with an
  // id that isn't in the tree. Adding "0" to a real id shows that the whole id must match, not
  // just its beginning.
  const std::vector<renameRow> refusals = {
      {full->Items[0].ID, "", ErrInvalidSearchRequest},
      {full->Items[0].ID, "   ", ErrInvalidSearchRequest},
      {full->Items[0].ID, "..", ErrInvalidSearchRequest},
      {full->Items[0].ID, "a\tb", ErrInvalidSearchRequest},
      {full->Items[0].ID, std::string(121, 'x'), ErrInvalidSearchRequest},
      {catalogue::NewID(), "Fine", catalogue::ErrNotFound},
      {full->Items[0].ID + "0", "Fine", catalogue::ErrNotFound},
  };
  for (const auto& r : refusals) EXPECT_EQ(s->RenameLogicalFolder(ctx, r.id, r.name).error(), r.want) << r.name;
  // Padded to 122 characters, the name passes only because it is trimmed before its length is
  // checked.
  auto padded = s->RenameLogicalFolder(ctx, full->Items[1].ID, " " + std::string(120, 'y') + " ");
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(padded->Name, std::string(120, 'y'));

  s->Lock();
  EXPECT_EQ(s->ListLogicalFolders(ctx).error(), ErrProfileLocked);
  EXPECT_EQ(s->RenameLogicalFolder(ctx, full->Items[0].ID, "x").error(), ErrProfileLocked);
  // The epoch is read afresh after Lock, so an outdated one isn't the reason for the refusal.
  // Local calls name the locked profile; the remote call gives only its general error.
  EXPECT_EQ(s->RemoteLogicalFolders(ctx, s->SecurityEpoch(), "FULL").error(), servermode::ErrServerRequestUnavailable);
}

}  // namespace
}  // namespace zelvane::library
