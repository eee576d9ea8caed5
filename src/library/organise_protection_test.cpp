/*
 * Checks that a rating, a tag, a resume position, a marker and a playlist entry given to a plain
 * file can all be read under the asset id that the import creates. The one test takes a single
 * file through the change: index the folder, attach the data to the index id, import, then read
 * everything back. That order matters, because the attachments need an indexed row to refer to and
 * the import is what gives the file its second id.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "catalogue/catalogue.h"
#include "library/asset_view.h"
#include "library/history.h"
#include "library/moments.h"
#include "library/playlists.h"
#include "library/roots_refresh.h"
#include "library/scan_import.h"
#include "library/tags.h"
#include "library/test_support.h"

namespace zelvane::library {
namespace {

class OrganiseProtectionTest : public ServiceFixture {};

// What a user attached to a plain file is found again through the asset id
// once the file is protected in place.
TEST_F(OrganiseProtectionTest, ProtectingAFileKeepsWhatTheUserAttached) {
  unlocked();
  ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(30));
  const std::string folder = dir.file("films");
  writeBytes(folder + "/Films/raw.mkv", 300000, 3);
  auto root = ServiceTestAccess::ensureStorageRoot(*s, folder, false);
  ASSERT_TRUE(root.ok()) << root.error().Text();
  ASSERT_FALSE(ServiceTestAccess::refreshRoot(*s, false, *root).err);
  auto index = cat().ListIndexedMedia(ctx);
  ASSERT_TRUE(index.ok());
  ASSERT_EQ(index->size(), 1u);
  const std::string plainID = index->front().ID;

  ASSERT_TRUE(s->UpdateRating(ctx, plainID, 4).ok());
  ASSERT_TRUE(s->UpdateTags(ctx, plainID, {"beach"}).ok());
  // Ten minutes (600'000 ms) into an hour (3'600'000 ms); the same 600'000 is expected below as
  // the resume position.
  ASSERT_TRUE(s->RecordPlayback(ctx, plainID, 600'000, 3'600'000, false).ok());
  ASSERT_TRUE(s->AddMediaMarker(ctx, plainID, 1234, "").ok());
  auto playlist = s->CreatePlaylist(ctx, "Evening");
  ASSERT_TRUE(playlist.ok());
  ASSERT_TRUE(s->AddPlaylistItem(ctx, playlist->ID, plainID).ok());

  ImportOutcome imported = s->ImportFolder(ctx, folder);
  ASSERT_TRUE(imported.ok()) << imported.err.Text();
  ASSERT_EQ(imported.result.Imported.size(), 1u);
  const std::string assetID = imported.result.Imported.front().ID;
  // If both ids were equal, the checks below would pass without anything having been carried over.
  ASSERT_NE(assetID, plainID);

  auto listed = s->ListAssets(ctx, "");
  ASSERT_TRUE(listed.ok());
  // One entry, not two: the plain row must not be listed beside its asset.
  ASSERT_EQ(listed->size(), 1u);
  const AssetView& view = listed->front();
  EXPECT_EQ(view.ID, assetID);
  EXPECT_TRUE(view.Protected);
  EXPECT_EQ(view.Rating, 4);
  EXPECT_EQ(view.Tags, (std::vector<std::string>{"beach"}));
  EXPECT_EQ(view.ResumePositionMS, 600'000u);
  auto markers = s->ListMediaMarkers(ctx, assetID);
  ASSERT_TRUE(markers.ok());
  ASSERT_EQ(markers->size(), 1u);
  EXPECT_EQ(markers->front().PositionMS, 1234u);
  auto playlists = s->ListPlaylists(ctx);
  ASSERT_TRUE(playlists.ok());
  ASSERT_EQ(playlists->front().Items.size(), 1u);
  // The item was added with plainID, so the playlist itself has to follow the change of id.
  EXPECT_EQ(playlists->front().Items.front().AssetID, assetID);
  EXPECT_TRUE(playlists->front().Items.front().Protected);
}

}  // namespace
}  // namespace zelvane::library
