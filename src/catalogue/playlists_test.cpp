/*
 * Tests playlists through the store's public calls, with a look at the raw row to pin the sealed
 * JSON. One test follows playlists through writing, rewriting, listing and deletion under a clock
 * moved by hand; the other runs a table of valid and invalid playlists and then makes chosen SQL
 * statements fail to check the error texts.
 */
#include "catalogue/store_test_util.h"

namespace zelvane::catalogue {
namespace {

class PlaylistsTest : public StoreTest {
protected:
  // Gives a playlist that passes validation under a new id, so a test changes only the detail it
  // is about. The times stay at zero for the store to fill in.
  Playlist playlist(std::vector<PlaylistItem> items = {}) {
    Playlist p;
    p.ID = NewID();
    p.MetadataVersion = 1;
    p.Private.Version = 1;
    p.Private.Name = "Road trip";
    p.Private.Items = std::move(items);
    return p;
  }
  PlaylistItem entry(const std::string& path) { return PlaylistItem{NewID(), NewID(), path}; }
};

TEST_F(PlaylistsTest, RoundTripAndCreationTime) {
  Playlist empty = playlist();
  ASSERT_TRUE(c->PutPlaylist(ctx, empty).ok());
  auto got = c->GetPlaylist(ctx, empty.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->Private.Items.empty());
  auto row = db().QueryRow(ctx, "SELECT protected FROM playlists WHERE id = ?", {empty.ID});
  auto plain = secureblob::Open(*row->Blob(0), base::AsBytes(recordAAD("playlists", empty.ID, 1)), key);
  // An empty item list is stored as [] and not as null.
  EXPECT_EQ(base::AsString(plain->view()), R"({"version":1,"name":"Road trip","items":[]})");

  // Same path twice under different item ids is the library's business.
  PlaylistItem one = entry("Music\\a.flac");
  PlaylistItem twice{NewID(), one.StorageRootID, one.RelativePath};
  // Gives the second playlist a later creation time, which makes the listing order below certain.
  clock.Advance(std::chrono::seconds(1));
  Playlist p = playlist({one, twice, entry("b.flac")});
  p.Private.Name = "  Padded  ";  // stored as given
  ASSERT_TRUE(c->PutPlaylist(ctx, p).ok());
  const std::int64_t first = nowMS();
  Playlist want = p;
  // PutPlaylist works on its own copy, so p keeps zero times and the expected ones are filled in
  // here.
  want.CreatedUnixMS = want.UpdatedUnixMS = first;
  EXPECT_EQ(*c->GetPlaylist(ctx, p.ID), want);

  clock.Advance(std::chrono::seconds(4));
  p.Private.Items.pop_back();
  // p still carries a creation time of zero, yet the row must keep its first one; only the update
  // time moves, by 4 seconds.
  ASSERT_TRUE(c->PutPlaylist(ctx, p).ok());
  auto again = *c->GetPlaylist(ctx, p.ID);
  EXPECT_EQ(again.CreatedUnixMS, first);
  EXPECT_EQ(again.UpdatedUnixMS, nowMS());
  EXPECT_EQ(again.Private.Items.size(), 2u);

  auto list = *c->ListPlaylists(ctx);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, empty.ID);

  ASSERT_TRUE(c->DeletePlaylist(ctx, p.ID).ok());
  EXPECT_EQ(c->DeletePlaylist(ctx, p.ID).error(), ErrNotFound);
  EXPECT_EQ(c->GetPlaylist(ctx, p.ID).error(), ErrNotFound);
  EXPECT_EQ(c->GetPlaylist(ctx, "x").error(), ErrInvalidRecord);
  EXPECT_EQ(c->DeletePlaylist(ctx, "x").error(), ErrInvalidRecord);
}

TEST_F(PlaylistsTest, Validation) {
  struct Case {
    const char* name;
    std::function<void(Playlist&)> change;
    bool ok;
  };
  // The cases with blanks show that length is counted before trimming: 78 letters and two spaces
  // make 80 bytes and pass, 79 make 81 and fail. The white space case includes a no-break space,
  // which trimming must remove too.
  const Case cases[] = {
      {"80 bytes", [](Playlist& p) { p.Private.Name = std::string(80, 'n'); }, true},
      {"81 bytes", [](Playlist& p) { p.Private.Name = std::string(81, 'n'); }, false},
      {"80 with blanks", [](Playlist& p) { p.Private.Name = " " + std::string(78, 'n') + " "; }, true},
      {"81 with blanks", [](Playlist& p) { p.Private.Name = " " + std::string(79, 'n') + " "; }, false},
      {"white space", [](Playlist& p) { p.Private.Name = " \t\u00a0"; }, false},
      {"metadata version 0", [](Playlist& p) { p.MetadataVersion = 0; }, false},
      {"record version 2", [](Playlist& p) { p.Private.Version = 2; }, false},
      {"bad id", [](Playlist& p) { p.ID = "x"; }, false},
      {"duplicate item id",
       [](Playlist& p) {
         PlaylistItem i{NewID(), NewID(), "a"};
         p.Private.Items = {i, i};
       },
       false},
      {"empty path", [](Playlist& p) { p.Private.Items = {PlaylistItem{NewID(), NewID(), ""}}; }, false},
      {"short root", [](Playlist& p) { p.Private.Items = {PlaylistItem{NewID(), std::string(31, 'a'), "a"}}; }, false},
      {"short item id", [](Playlist& p) { p.Private.Items = {PlaylistItem{"abc", NewID(), "a"}}; }, false},
  };
  for (const Case& tc : cases) {
    Playlist p = playlist();
    tc.change(p);
    auto st = c->PutPlaylist(ctx, p);
    EXPECT_EQ(st.ok(), tc.ok) << tc.name;
    if (!tc.ok) {
      EXPECT_EQ(st.error(), ErrInvalidRecord) << tc.name;
    }
  }
  // Just two cases are valid, each under its own new id, so any third row would come from a
  // refused playlist.
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM playlists"), 2);

  // The hook picks statements by how they begin, so only the insert fails, and the text shows the
  // prefix that PutPlaylist adds.
  db().SetFaultHook([](std::string_view s) { return s.starts_with("INSERT") ? base::NewError("io") : base::Error(); });
  EXPECT_EQ(c->PutPlaylist(ctx, playlist()).error().Text(), "catalogue: put playlist: io");
  // Replaces the earlier hook and strikes the id query with which ListPlaylists starts.
  db().SetFaultHook([](std::string_view s) { return s.starts_with("SELECT id") ? base::NewError("io") : base::Error(); });
  EXPECT_EQ(c->ListPlaylists(ctx).error().Text(), "catalogue: list playlists: io");
}

}  // namespace
}  // namespace zelvane::catalogue
