/*
 * Runs the Service's playlist operations and checks both the views they answer and what the
 * catalogue stores behind them. Tests put media into the index or the catalogue, build playlists
 * through the fixture's helpers, then compare entry ids or item ids in order. The two can differ:
 * a view leaves out entries whose media the scope does not list, while the stored playlist keeps
 * them. Some tests write a playlist straight to the catalogue, to reach states the Service would
 * refuse or to change a record without its involvement. Locking and the switch between Family and
 * Full scope are exercised on the same Service instance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "library/organise_test_support.h"
#include "library/playlists.h"

namespace zelvane::library {
namespace {

class PlaylistsTest : public OrganiseFixture {
protected:
  // A failed call is recorded by the EXPECT and answered with an empty view, so the test runs on
  // with an empty id instead of reading a missing result.
  PlaylistView create(const std::string& name = "Evening") {
    auto p = s->CreatePlaylist(ctx, name);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : PlaylistView{};
  }
  PlaylistView add(const std::string& playlist, const std::string& reference) {
    auto p = s->AddPlaylistItem(ctx, playlist, reference);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : PlaylistView{};
  }
  // Entry ids belong to the playlist's own records and are what reordering and removal take. They
  // survive a reorder, so ids collected once stay usable until their entry is removed.
  static std::vector<std::string> entryIDs(const PlaylistView& v) {
    std::vector<std::string> ids;
    for (const auto& item : v.Items) ids.push_back(item.ID);
    return ids;
  }
  // Ids of the listed media, in view order. Two entries can share one when their paths name the
  // same file.
  static std::vector<std::string> assetIDs(const PlaylistView& v) {
    std::vector<std::string> ids;
    for (const auto& item : v.Items) ids.push_back(item.AssetID);
    return ids;
  }
  std::vector<PlaylistView> list() {
    auto got = s->ListPlaylists(ctx);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : std::vector<PlaylistView>{};
  }
  // Counts entries in the catalogue's record, including those a view hides. The playlist must
  // exist.
  std::size_t stored(const std::string& playlist) { return cat().GetPlaylist(ctx, playlist)->Private.Items.size(); }
};

TEST(PlaylistPathKeyTest, OneFileOneKey) {
  const std::string root(32, 'a'), other(32, 'b');
  const std::string key = playlistPathKey(root, "Films\\Holiday.mkv");
  // Case, slash direction, a leading or doubled slash, "." and a folder undone by ".." all fold
  // away, so each spelling gives the key of films, then holiday.mkv.
  for (const char* same : {"films/holiday.MKV", "\\Films\\.\\Holiday.mkv", "Films//Extra\\..\\Holiday.mkv"}) {
    EXPECT_EQ(playlistPathKey(root, same), key) << same;
  }
  EXPECT_NE(playlistPathKey(other, "Films\\Holiday.mkv"), key);
  EXPECT_NE(playlistPathKey(root, "Films\\Holiday.mkv2"), key);
  // The root id is 32 characters, so the zero byte separating it from the path sits at index 32.
  EXPECT_EQ(key.find('\0'), 32u);
}

TEST_F(PlaylistsTest, NamesAndTheErrorsOfEveryOperation) {
  const std::string item = addPlain("a.mkv");
  const PlaylistView p = create("Evening");
  // Calls are held as functions so that they run in table order in the loop below. A default Error
  // as the wanted value means success.
  struct row {
    const char* what;
    std::function<base::Error()> call;
    base::Error want;
  };
  const std::string missing = catalogue::NewID();
  // The length limit applies after trimming: 82 bytes with a space at either end leave 80 and
  // pass, while 81 without spaces are refused. The wide space U+3000 is trimmed too, so that name
  // counts as empty.
  const std::vector<row> rows = {
      {"80 bytes", [&] { return s->CreatePlaylist(ctx, " " + std::string(80, 'n') + " ").error(); }, base::Error()},
      {"the same name twice", [&] { return s->CreatePlaylist(ctx, "Evening").error(); }, base::Error()},
      {"81 bytes", [&] { return s->CreatePlaylist(ctx, std::string(81, 'n')).error(); }, ErrPlaylistNameRequired},
      {"empty", [&] { return s->CreatePlaylist(ctx, "").error(); }, ErrPlaylistNameRequired},
      {"spaces", [&] { return s->CreatePlaylist(ctx, " \t\u3000").error(); }, ErrPlaylistNameRequired},
      {"add to a missing playlist", [&] { return s->AddPlaylistItem(ctx, missing, item).error(); },
       catalogue::ErrNotFound},
      {"add to a malformed id", [&] { return s->AddPlaylistItem(ctx, "xyz", item).error(); },
       catalogue::ErrInvalidRecord},
      {"add what names nothing", [&] { return s->AddPlaylistItem(ctx, p.ID, missing).error(); },
       catalogue::ErrNotFound},
      {"reorder a missing playlist", [&] { return s->ReorderPlaylist(ctx, missing, {}).error(); },
       catalogue::ErrNotFound},
      {"remove no entry", [&] { return s->RemovePlaylistItem(ctx, p.ID, missing).error(); }, catalogue::ErrNotFound},
      {"delete a missing playlist", [&] { return s->DeletePlaylist(ctx, missing).error(); }, catalogue::ErrNotFound},
      {"delete a malformed id", [&] { return s->DeletePlaylist(ctx, "xyz").error(); }, catalogue::ErrInvalidRecord},
  };
  for (const row& r : rows) expectOutcome(r.call(), r.want, r.what);
  // The first Evening, the 80-byte name and the second Evening. Names need not be unique, and the
  // refused calls stored nothing.
  EXPECT_EQ(list().size(), 3u);

  s->Lock();
  // Every operation tests for an open catalogue before it looks at its arguments, so the lock
  // error comes first even where the arguments would fail by themselves, such as an item id passed
  // as an entry id.
  EXPECT_EQ(s->CreatePlaylist(ctx, "x").error(), ErrProfileLocked);
  EXPECT_EQ(s->ListPlaylists(ctx).error(), ErrProfileLocked);
  EXPECT_EQ(s->AddPlaylistItem(ctx, p.ID, item).error(), ErrProfileLocked);
  EXPECT_EQ(s->ReorderPlaylist(ctx, p.ID, {}).error(), ErrProfileLocked);
  EXPECT_EQ(s->RemovePlaylistItem(ctx, p.ID, item).error(), ErrProfileLocked);
  EXPECT_EQ(s->DeletePlaylist(ctx, p.ID).error(), ErrProfileLocked);
}

TEST_F(PlaylistsTest, DuplicatesByLocationAndPermutations) {
  const std::string holiday = addPlain("Films\\Holiday.mkv"), other = addProtected("Films\\Other.mkv");
  PlaylistView p = create();
  p = add(p.ID, holiday);
  // The same file under another spelling: other case, other slashes.
  for (const char* path : {"films/HOLIDAY.mkv", "\\Films\\Holiday.mkv"}) {
    // The reference is resolved to a root and path before the comparison, so a different id for
    // the same place is still a duplicate.
    EXPECT_EQ(s->AddPlaylistItem(ctx, p.ID, putAsset(path, "restored")).error(), ErrAlreadyInPlaylist) << path;
  }
  // The same relative path under another root is another file.
  catalogue::StorageRoot second;
  second.ID = catalogue::NewID();
  second.Path = dir.file("second");
  ASSERT_TRUE(cat().AddStorageRoot(ctx, second).ok());
  catalogue::IndexedMedia twin = entry("Films\\Holiday.mkv");
  twin.ID = catalogue::NewID();
  twin.StorageRootID = second.ID;
  twin.CreatedUnixMS = 100;
  ASSERT_TRUE(cat().ReplaceMediaIndexForRoot(ctx, second.ID, {twin}).ok());
  p = add(p.ID, twin.ID);
  p = add(p.ID, other);
  // New entries go to the end, so the view follows the order of the additions.
  EXPECT_EQ(assetIDs(p), (std::vector<std::string>{holiday, twin.ID, other}));
  EXPECT_TRUE(p.Items[2].Protected);

  const std::vector<std::string> ids = entryIDs(p);
  // The order must be a full permutation of the three entries. Two or four ids fail the size
  // check; the repeated id passes it but fails on its second insertion into the seen set; the
  // unknown id is not found among the positions.
  const std::vector<std::pair<const char*, std::vector<std::string>>> refused = {
      {"a repeated id", {ids[0], ids[0], ids[2]}},
      {"a missing id", {ids[0], ids[1]}},
      {"an id of no entry", {ids[0], ids[1], catalogue::NewID()}},
      {"an extra id", {ids[0], ids[1], ids[2], catalogue::NewID()}},
  };
  for (const auto& [what, order] : refused) {
    EXPECT_EQ(s->ReorderPlaylist(ctx, p.ID, order).error(), ErrPlaylistOrderMismatch) << what;
    // A refusal returns before the new order is assigned or stored, so a fresh listing still shows
    // the old one.
    EXPECT_EQ(entryIDs(*s->ListPlaylists(ctx)->begin()), ids) << what;
  }
  auto reordered = s->ReorderPlaylist(ctx, p.ID, {ids[2], ids[0], ids[1]});
  ASSERT_TRUE(reordered.ok());
  EXPECT_EQ(assetIDs(*reordered), (std::vector<std::string>{other, holiday, twin.ID}));

  auto removed = s->RemovePlaylistItem(ctx, p.ID, ids[0]);
  ASSERT_TRUE(removed.ok());
  // The order was ids 2, 0, 1; taking out 0 leaves 2, 1 with their ids unchanged.
  EXPECT_EQ(entryIDs(*removed), (std::vector<std::string>{ids[2], ids[1]}));
  EXPECT_EQ(s->RemovePlaylistItem(ctx, p.ID, ids[0]).error(), catalogue::ErrNotFound);
  // Views built together equal those built one by one.
  EXPECT_EQ(list(), std::vector<PlaylistView>{*removed});
}

TEST_F(PlaylistsTest, ViewsShowEveryListedEntryBeyondOnePage) {
  for (int i = 0; i < 520; ++i) {
    catalogue::IndexedMedia m = entry("Many\\" + std::to_string(i) + ".mkv");
    m.ID = catalogue::NewID();
    entries.push_back(m);
  }
  writeIndex();
  PlaylistView p = create();
  // The last, first and a middle item of 520, so a lookup that stopped after an early part of the
  // listing would miss some.
  for (std::size_t i : {519u, 0u, 260u}) p = add(p.ID, entries[i].ID);
  EXPECT_EQ(assetIDs(p), (std::vector<std::string>{entries[519].ID, entries[0].ID, entries[260].ID}));
  const std::vector<std::string> ids = entryIDs(p);
  // Puts the entries in the order 0, 260, 519, so the one that disappears next is in the middle.
  auto reordered = s->ReorderPlaylist(ctx, p.ID, {ids[1], ids[2], ids[0]});
  ASSERT_TRUE(reordered.ok()) << reordered.error().Text();

  // An entry whose media stops being listed stays stored and comes back.
  catalogue::IndexedMedia gone = entries[260];
  entries.erase(entries.begin() + 260);
  writeIndex();
  std::vector<PlaylistView> views = list();
  ASSERT_EQ(views.size(), 1u);
  // Erasing index 260 moves the former 519 down to 518. The remaining entries keep their playlist
  // order, without a gap.
  EXPECT_EQ(assetIDs(views[0]), (std::vector<std::string>{entries[0].ID, entries[518].ID}));
  EXPECT_EQ(stored(p.ID), 3u);
  // Back at the end of the index rather than at 260: entries find their media by path, so its
  // place there does not matter.
  entries.push_back(gone);
  writeIndex();
  EXPECT_EQ(list()[0].Items.size(), 3u);
}

// Several playlists listed at once share one pass over the library: each
// entry gets the item at its own path (however the path is written), and
// nothing when none is listed there.
TEST_F(PlaylistsTest, ListedPlaylistsEachFindTheItemsAtTheirEntriesPaths) {
  for (const char* rel : {"A\\x.mkv", "A\\y.mkv", "A\\z.mkv"}) {
    catalogue::IndexedMedia m = entry(rel);
    m.ID = catalogue::NewID();
    entries.push_back(m);
  }
  writeIndex();
  const std::string x = entries[0].ID, y = entries[1].ID, z = entries[2].ID;
  PlaylistView one = create("One");
  PlaylistView two = create("Two");
  PlaylistView empty = create("Empty");
  add(one.ID, x);
  add(one.ID, y);
  add(two.ID, z);
  add(two.ID, x);
  // An entry written as another form of z's path, and one where nothing is.
  auto stored = cat().GetPlaylist(ctx, two.ID);
  ASSERT_TRUE(stored.ok());
  // AddPlaylistItem would refuse this as a duplicate of z, so it is written through the catalogue.
  // Both entries must then show the same item.
  stored->Private.Items.push_back({catalogue::NewID(), rootID, "a/./Z.MKV"});
  const std::string none = catalogue::NewID();
  stored->Private.Items.push_back({none, rootID, "A\\none.mkv"});
  ASSERT_TRUE(cat().PutPlaylist(ctx, *stored).ok());

  for (int pass = 0; pass < 2; ++pass) {  // the search's rows read, then kept
    // Keyed by name, so the check does not depend on the order in which playlists are listed.
    std::map<std::string, std::vector<std::string>> byName;
    for (const PlaylistView& v : list()) byName[v.Name] = assetIDs(v);
    // All playlists share one flat list of entry results, and the position moves on even for an
    // entry with no item. If One comes first it uses slots 0 and 1, and Two uses 2 to 5, with -1
    // in the last; skipping that slot without counting it would shift the playlists after it.
    EXPECT_EQ(byName, (std::map<std::string, std::vector<std::string>>{
                          {"One", {x, y}}, {"Two", {z, x, z}}, {"Empty", {}}}))
        << pass;
  }
  // One playlist's own view, as a change answers it.
  auto alone = s->RemovePlaylistItem(ctx, two.ID, none);
  ASSERT_TRUE(alone.ok()) << alone.error().Text();
  EXPECT_EQ(assetIDs(*alone), (std::vector<std::string>{z, x, z}));
}

// The records a listing keeps serve the next one only while nothing was
// written, and no lock leaves them kept.
TEST_F(PlaylistsTest, KeptRecordsFollowWritesAndGoWithEveryLock) {
  PlaylistView p = create("Before");
  ASSERT_EQ(list().size(), 1u);
  EXPECT_TRUE(ServiceTestAccess::playlistsKept(*s));
  auto stored = cat().GetPlaylist(ctx, p.ID);
  ASSERT_TRUE(stored.ok());
  stored->Private.Name = "After";
  // Bypasses the Service, so only the catalogue's change stamp can reveal that the kept records
  // are out of date.
  ASSERT_TRUE(cat().PutPlaylist(ctx, *stored).ok());
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list()[0].Name, "After");

  s->BeginSessionLock(ctx);
  EXPECT_FALSE(ServiceTestAccess::playlistsKept(*s));
  ASSERT_TRUE(s->ResumeLockedSession(kTestPassword).ok());
  // Listing after the resume reads the records again and keeps them, which gives the full lock
  // below something to drop.
  ASSERT_EQ(list().size(), 1u);
  EXPECT_TRUE(ServiceTestAccess::playlistsKept(*s));
  s->Lock();
  EXPECT_FALSE(ServiceTestAccess::playlistsKept(*s));
}

TEST_F(PlaylistsTest, FamilyViewsAndRefusals) {
  const std::string shown = addPlain("shown.mkv"), hidden = addProtected("Films\\hidden.mkv");
  show(shown);
  const PlaylistView mixed = add(add(create("Mixed").ID, shown).ID, hidden);
  const PlaylistView visibleOnly = add(create("Visible").ID, shown);
  const PlaylistView hiddenOnly = add(create("Hidden").ID, hidden);

  familyScope();
  // Creation answers with the empty playlist even in Family scope, although the listing there
  // leaves out playlists with nothing to show.
  const PlaylistView created = create("Made by the family");
  EXPECT_TRUE(created.Items.empty());
  std::vector<PlaylistView> views = list();
  ASSERT_EQ(views.size(), 2u);  // neither the hidden-only nor the empty playlist
  EXPECT_EQ(views[0].ID, mixed.ID);
  EXPECT_EQ(assetIDs(views[0]), (std::vector<std::string>{shown}));
  EXPECT_EQ(views[1].ID, visibleOnly.ID);

  // A hidden item gives the same error as one that does not exist, so the answer does not reveal
  // it.
  EXPECT_EQ(s->AddPlaylistItem(ctx, created.ID, hidden).error(), catalogue::ErrNotFound);
  // The Family view offers one id while two entries are stored, so the size check refuses the
  // order and the hidden entry cannot be lost.
  EXPECT_EQ(s->ReorderPlaylist(ctx, mixed.ID, entryIDs(views[0])).error(), ErrPlaylistOrderMismatch);
  // Deletion compares shown with stored entries: 1 of 2 here and 0 of 1 for the next are refused,
  // while 1 of 1 and the empty playlist's 0 of 0 are allowed.
  EXPECT_EQ(s->DeletePlaylist(ctx, mixed.ID).error(), ErrFullScopeRequired);
  EXPECT_EQ(s->DeletePlaylist(ctx, hiddenOnly.ID).error(), ErrFullScopeRequired);
  EXPECT_TRUE(s->DeletePlaylist(ctx, visibleOnly.ID).ok());
  EXPECT_TRUE(s->DeletePlaylist(ctx, created.ID).ok());
  EXPECT_EQ(stored(mixed.ID), 2u);

  fullScope();
  views = list();
  // Mixed and Hidden remain, now with their hidden entries shown; the refused calls changed
  // neither.
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(assetIDs(views[0]), (std::vector<std::string>{shown, hidden}));
  EXPECT_EQ(views[1].ID, hiddenOnly.ID);
  EXPECT_TRUE(s->DeletePlaylist(ctx, hiddenOnly.ID).ok());
  EXPECT_EQ(s->DeletePlaylist(ctx, hiddenOnly.ID).error(), catalogue::ErrNotFound);
}

}  // namespace
}  // namespace zelvane::library
