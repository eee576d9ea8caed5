/*
 * Checks how an id becomes a media identity and how user records hang on that identity. The
 * fixture fills a real catalogue with one protected and one plain file, then the tests call the
 * service's internal steps through ServiceTestAccess. An id is first resolved to an identity,
 * which then keys the record read or written. The scope set on the service decides both which ids
 * resolve and which record an identity leads to, so the order of the scope switches inside a test
 * matters.
 */
#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "library/errors.h"
#include "library/test_support.h"

namespace zelvane::library {
namespace {

class IdentityTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    catalogue::StorageRoot root;
    root.ID = catalogue::NewID();
    root.Path = dir.file("root");
    ASSERT_TRUE(cat().AddStorageRoot(ctx, root).ok());
    rootID = root.ID;

    // One protected file (asset and index row) and one plain file.
    asset.ID = catalogue::NewID();
    asset.FormatVersion = 1;
    asset.MetadataVersion = 1;
    asset.State = "encrypted";
    asset.StorageRootID = rootID;
    asset.OpaqueBasename = catalogue::NewID() + ".bak";
    asset.Private.Version = 1;
    asset.Private.OriginalName = "Holiday.mkv";
    asset.Private.RelativePath = "Films\\Holiday.mkv";
    ASSERT_TRUE(cat().PutAsset(ctx, asset).ok());
    // The index row carries the asset's own id, so one id names the protected file in both tables.
    // The plain file has an index row alone, so resolving it must go past the failed asset
    // look-up.
    catalogue::IndexedMedia row = indexRow(asset.ID, "Films\\Holiday.mkv");
    row.Private.Kind = std::string(catalogue::kMediaIndexProtected);
    row.Private.AssetID = asset.ID;
    plain = indexRow(catalogue::NewID(), "Music\\song.mp3");
    // Both rows go in one call because it replaces the root's index: a second call with one row
    // would drop the other.
    ASSERT_TRUE(cat().ReplaceMediaIndexForRoot(ctx, rootID, {row, plain}).ok());
  }

  catalogue::IndexedMedia indexRow(std::string id, std::string path) {
    catalogue::IndexedMedia m;
    m.ID = std::move(id);
    m.StorageRootID = rootID;
    m.Private.Version = 1;
    m.Private.Kind = std::string(catalogue::kMediaIndexUnprotected);
    m.Private.OriginalName = "name";
    m.Private.RelativePath = std::move(path);
    return m;
  }
  base::Result<std::string> resolve(std::string_view id) {
    return ServiceTestAccess::resolveMediaIdentity(*s, ctx, id);
  }

  std::string rootID;
  catalogue::Asset asset;
  catalogue::IndexedMedia plain;
};

TEST_F(IdentityTest, AssetAndIndexIDsOfOneFileShareTheIdentity) {
  auto byAsset = resolve(asset.ID);
  ASSERT_TRUE(byAsset.ok()) << byAsset.error().Text();
  // Protecting and restoring keep root and path, so the key is found again
  // from any spelling of the same path.
  for (std::string_view path :
       {"Films\\Holiday.mkv", "films/HOLIDAY.MKV", "Films\\.\\Holiday.mkv", "\\Films\\Holiday.mkv"}) {
    // The spellings differ in case, in slash direction, by a "." element and by a leading
    // separator, yet each must give the key that the asset id gave.
    auto direct = cat().MediaIdentity(rootID, path);
    ASSERT_TRUE(direct.ok()) << path;
    EXPECT_EQ(*direct, *byAsset) << path;
  }
  EXPECT_EQ(byAsset->size(), 32u);

  auto byIndex = resolve(plain.ID);
  ASSERT_TRUE(byIndex.ok());
  EXPECT_EQ(*byIndex, *cat().MediaIdentity(rootID, "Music\\song.mp3"));
  // Two paths under the same root must not share a key, or a rating given to one file would show
  // on the other.
  EXPECT_NE(*byIndex, *byAsset);
}

TEST_F(IdentityTest, UnknownAndMalformedIDs) {
  // A fresh id fails the asset look-up first, so the error seen here is the one from the
  // media-index look-up.
  auto missing = resolve(catalogue::NewID());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), catalogue::ErrNotFound));
  const std::string shortID(31, 'a');
  auto malformed = resolve(shortID);
  ASSERT_FALSE(malformed.ok());
  EXPECT_TRUE(base::Is(malformed.error(), catalogue::ErrInvalidRecord));

  // In the Family scope a hidden item, a malformed id and a missing one
  // all look the same.
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  // The asset exists but has not been made visible to the Family scope, so it stands for the
  // hidden item.
  for (const std::string& id : {asset.ID, shortID, catalogue::NewID()}) {
    auto got = resolve(id);
    ASSERT_FALSE(got.ok()) << id;
    EXPECT_TRUE(base::Is(got.error(), catalogue::ErrNotFound)) << id;
  }
  // Once made visible the same id resolves, which shows that the refusal above came from
  // visibility and not from a missing row.
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, asset.ID, true).ok());
  EXPECT_TRUE(resolve(asset.ID).ok());
}

TEST_F(IdentityTest, DefaultRecordAndScopedRecords) {
  auto identity = resolve(plain.ID);
  ASSERT_TRUE(identity.ok());
  auto fresh = ServiceTestAccess::mediaUserOrDefault(*s, ctx, *identity);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
  catalogue::MediaUserRecord want;
  want.ID = *identity;
  want.MetadataVersion = 1;
  want.Private.Version = 1;
  // Comparing whole records also proves that no other field of the default is set.
  EXPECT_EQ(*fresh, want);

  // A first write from the default: only the changed field is set.
  catalogue::MediaUserRecord rated = *fresh;
  rated.Private.Rating = 4;
  {
    // The block ends the lock right after the write, before the read that follows.
    base::MutexLock held(ServiceTestAccess::mu(*s));
    ASSERT_TRUE(ServiceTestAccess::putMediaUser(*s, ctx, rated).ok());
  }
  auto full = ServiceTestAccess::mediaUserOrDefault(*s, ctx, *identity);
  ASSERT_TRUE(full.ok());
  // Only the private part is compared, as storing the record also gives it a creation time.
  EXPECT_EQ(full->Private, rated.Private);
  EXPECT_NE(full->CreatedUnixMS, 0);

  // The Family scope keeps its own record of the same identity.
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  auto family = ServiceTestAccess::mediaUserOrDefault(*s, ctx, *identity);
  ASSERT_TRUE(family.ok());
  EXPECT_EQ(family->Private.Rating, 0);
  catalogue::MediaUserRecord familyRated = *family;
  familyRated.Private.Rating = 1;
  {
    base::MutexLock held(ServiceTestAccess::mu(*s));
    ASSERT_TRUE(ServiceTestAccess::putMediaUser(*s, ctx, familyRated).ok());
  }
  ServiceTestAccess::setScope(*s, std::string(kScopeFull));
  full = ServiceTestAccess::mediaUserOrDefault(*s, ctx, *identity);
  ASSERT_TRUE(full.ok());
  // The 4 must survive the Family scope's write of 1 under the same identity.
  EXPECT_EQ(full->Private.Rating, 4);
}

}  // namespace
}  // namespace zelvane::library
