// A library with a few indexed items for the organisation features' tests:
// plain files and protected ones under one storage root, in either scope.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "library/errors.h"
#include "library/test_support.h"

namespace zelvane::library {

// A call of a table of cases: refused with want (through wrapping), or
// accepted when want is null.
inline void expectOutcome(const base::Error& got, const base::Error& want, std::string_view what) {
  if (want) {
    EXPECT_TRUE(base::Is(got, want)) << what << ": " << (got ? got.Text() : "accepted");
  } else {
    EXPECT_FALSE(got) << what << ": " << got.Text();
  }
}

class OrganiseFixture : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    catalogue::StorageRoot root;
    root.ID = catalogue::NewID();
    root.Path = dir.file("root");
    ASSERT_TRUE(cat().AddStorageRoot(ctx, root).ok());
    rootID = root.ID;
  }

  // A plain file of the root's index; its media-index id.
  std::string addPlain(const std::string& relativePath) {
    catalogue::IndexedMedia m = entry(relativePath);
    m.ID = catalogue::NewID();
    entries.push_back(m);
    writeIndex();
    return m.ID;
  }
  // An asset record alone, outside the index; its id.
  std::string putAsset(const std::string& relativePath, const std::string& state = "encrypted",
                       std::vector<std::string> legacyTags = {}) {
    catalogue::Asset a;
    a.ID = catalogue::NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = state;
    a.StorageRootID = rootID;
    a.OpaqueBasename = catalogue::NewID() + ".bak";
    a.Private.Version = 1;
    a.Private.OriginalName = relativePath.substr(relativePath.find_last_of("\\/") + 1);
    a.Private.RelativePath = relativePath;
    a.Private.Tags = std::move(legacyTags);
    EXPECT_TRUE(cat().PutAsset(ctx, a).ok());
    return a.ID;
  }
  // A protected file: its asset (with legacy tag names) and its index row;
  // the asset id.
  std::string addProtected(const std::string& relativePath, std::vector<std::string> legacyTags = {}) {
    const std::string id = putAsset(relativePath, "encrypted", std::move(legacyTags));
    catalogue::IndexedMedia m = entry(relativePath);
    m.ID = id;
    m.Private.Kind = std::string(catalogue::kMediaIndexProtected);
    m.Private.AssetID = id;
    entries.push_back(m);
    writeIndex();
    return id;
  }
  // Entries list oldest first: the order they were added.
  void writeIndex() {
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].CreatedUnixMS = static_cast<std::int64_t>(i + 1);
    ASSERT_TRUE(cat().ReplaceMediaIndexForRoot(ctx, rootID, entries).ok());
  }
  catalogue::IndexedMedia entry(const std::string& relativePath) {
    catalogue::IndexedMedia m;
    m.StorageRootID = rootID;
    m.Private.Version = 1;
    m.Private.Kind = std::string(catalogue::kMediaIndexUnprotected);
    m.Private.RelativePath = relativePath;
    m.Private.OriginalName = relativePath.substr(relativePath.find_last_of("\\/") + 1);
    return m;
  }

  void familyScope() { ServiceTestAccess::setScope(*s, std::string(kScopeFamily)); }
  void fullScope() { ServiceTestAccess::setScope(*s, std::string(kScopeFull)); }
  void show(const std::string& id) { ASSERT_TRUE(cat().SetFamilyVisible(ctx, id, true).ok()); }

  std::string identity(const std::string& id) {
    auto got = ServiceTestAccess::resolveMediaIdentity(*s, ctx, id);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : "";
  }
  // The current scope's record of the item, or the default.
  catalogue::MediaUserRecord user(const std::string& id) {
    auto got = ServiceTestAccess::mediaUserOrDefault(*s, ctx, identity(id));
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : catalogue::MediaUserRecord{};
  }
  // Whether the current scope stores a record for the item.
  bool stored(const std::string& id) {
    const std::string key = identity(id);
    base::MutexLock held(ServiceTestAccess::mu(*s));
    return ServiceTestAccess::getMediaUser(*s, ctx, key).ok();
  }

  std::string rootID;
  std::vector<catalogue::IndexedMedia> entries;
};

}  // namespace zelvane::library
