/*
 * Drives the settings record and the media tombstones through the catalogue's calls, and looks
 * beneath them at the sealed rows. One helper opens the stored settings to compare their exact
 * JSON; another seals JSON of the test's choosing, so that the reader meets forms the writer does
 * not produce. Fault hooks make chosen statements fail, which shows how errors are worded and that
 * a joint write is undone. The clock moves only when a test advances it, so timestamps are
 * compared exactly.
 */
#include "catalogue/store_test_util.h"

namespace zelvane::catalogue {
namespace {

class SettingsTest : public StoreTest {
protected:
  // Needs an existing row sealed at version 1: the table, the id and that version form the
  // associated data, and the blob opens only with the same three.
  std::string settingsJSON() {
    auto row = db().QueryRow(ctx, "SELECT protected FROM profile_settings WHERE id = 'profile'");
    auto plain = secureblob::Open(*row->Blob(0), base::AsBytes(recordAAD("profile_settings", "profile", 1)), key);
    return std::string(base::AsString(plain->view()));
  }
  // Seals the text under the real key, table and id, so the read gets past decryption and the JSON
  // rules are what is tested. The row version goes into both the seal and the column, which keeps
  // the two in agreement.
  void storeRaw(const std::string& json, int rowVersion = 1) {
    std::string text = json;
    auto sealed = sealRecord(key, "profile_settings", "profile", static_cast<std::uint16_t>(rowVersion), text, nullptr);
    ASSERT_TRUE(sealed.ok());
    // Replacing the row lets one test store several forms one after another.
    ASSERT_TRUE(db().Exec(ctx,
                          "INSERT OR REPLACE INTO profile_settings(id, metadata_version, protected, created_ms, "
                          "updated_ms) VALUES('profile', ?, ?, 1, 1)",
                          {rowVersion, *sealed})
                    .ok());
  }
  // Builds a tombstone that passes the checks, with both times left at 0 for the store to fill.
  // One hash is marked in its first byte and the other in its last, so swapped or shortened arrays
  // would fail a comparison.
  MediaTombstone tombstone() {
    MediaTombstone t;
    t.ID = NewID();
    t.Private.Version = 1;
    t.Private.AssetID = NewID();
    t.Private.StorageRootID = NewID();
    t.Private.MediaIdentity = NewID();
    t.Private.PlaintextSHA256[0] = 1;
    t.Private.ProtectedObjectFingerprint[31] = 255;
    t.Private.Reason = "secure_unlist";
    t.Private.OriginalName = "Holiday.mkv";
    return t;
  }
};

TEST_F(SettingsTest, DefaultsWithoutARow) {
  auto s = c->GetQUARN7Settings(ctx);
  ASSERT_TRUE(s.ok());
  QUARN7SettingsPrivate want;
  want.Version = 1;
  want.IdleLockMinutes = 30;
  EXPECT_EQ(*s, want);
  // Reading the defaults must not store them, so the table is still empty.
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM profile_settings"), 0);
}

TEST_F(SettingsTest, RoundTripAndWhatIsWritten) {
  QUARN7SettingsPrivate s = *c->GetQUARN7Settings(ctx);
  ASSERT_TRUE(c->PutQUARN7Settings(ctx, s).ok());
  // Only the two keys that are always written, and the non-zero idle lock.
  EXPECT_EQ(settingsJSON(), R"({"version":1,"idle_lock_minutes":30,"allow_restricted_on_connected_devices":false})");
  // Taken before the clock moves: the second write must keep this as the creation time.
  const std::int64_t first = nowMS();

  s.IdleLockMinutes = 999;
  s.AllowRestrictedOnConnectedDevices = true;
  // The numbers 17 to 20 all differ, so two fields swapped in the codec would break the round
  // trip.
  s.PolicyGeneration = 17;
  s.ProviderConsentByExecutableFingerprint = {{"b1", true}, {"a0", false}};
  s.ThumbnailFFmpegPath = "/usr/bin/ffmpeg";
  s.ThumbnailCachePath = "/srv/cache";
  s.AutomaticExternalPlaybackFallback = true;
  s.AutomaticCustomPlaybackWithSkipScenes = true;
  // Angle brackets and two-byte UTF-8 letters check that escaping does not change a name.
  s.FolderDisplayNames = {{NewID(), "Films <HD>"}, {NewID(), "\xc3\x89t\xc3\xa9"}};
  s.FolderGeneration = 18;
  s.UpdateReminderVersion = "1.4.0";
  s.UpdateReminderFirstUsedMS = 19;
  s.UpdateReminderNextDueMS = 20;
  // Two seconds separate the creation time from the update time; without them the checks below
  // could not tell one from the other.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(c->PutQUARN7Settings(ctx, s).ok());
  EXPECT_EQ(*c->GetQUARN7Settings(ctx), s);
  // Map keys in byte order, as Go writes a map.
  EXPECT_NE(settingsJSON().find(R"("provider_consent_by_executable_fingerprint":{"a0":false,"b1":true})"),
            std::string::npos);
  auto times = db().QueryRow(ctx, "SELECT created_ms, updated_ms FROM profile_settings");
  EXPECT_EQ(*times->Int64(0), first);
  EXPECT_EQ(*times->Int64(1), nowMS());
}

TEST_F(SettingsTest, Validation) {
  QUARN7SettingsPrivate s = *c->GetQUARN7Settings(ctx);
  // Both ends of the range are accepted, and 999 is the last value stored before the refused
  // writes.
  for (std::int64_t minutes : {1, 999}) {
    s.IdleLockMinutes = minutes;
    EXPECT_TRUE(c->PutQUARN7Settings(ctx, s).ok()) << minutes;
  }
  for (std::int64_t minutes : {0, 1000, -5}) {
    s.IdleLockMinutes = minutes;
    EXPECT_EQ(c->PutQUARN7Settings(ctx, s).error(), ErrInvalidRecord) << minutes;
  }
  s.IdleLockMinutes = 5;
  s.Version = 2;
  EXPECT_EQ(c->PutQUARN7Settings(ctx, s).error(), ErrInvalidRecord);
  // The refused writes, three for the minutes and one for the version, left the row alone, so the
  // 999 from the first loop is still there.
  EXPECT_EQ(c->GetQUARN7Settings(ctx)->IdleLockMinutes, 999);
  s.Version = 1;
  // The byte 0xff cannot occur in UTF-8, so the name cannot be written as JSON text.
  s.FolderDisplayNames = {{"id", "bad\xff"}};
  EXPECT_TRUE(base::Is(c->PutQUARN7Settings(ctx, s).error(), ErrInvalidRecord));
}

TEST_F(SettingsTest, StoredFormsThatReadAsDefaultsOrInvalid) {
  // With the key absent the field stays 0, which reads as 30 just as a written 0 does below.
  storeRaw(R"({"version":1,"allow_restricted_on_connected_devices":true})");
  auto s = c->GetQUARN7Settings(ctx);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->IdleLockMinutes, 30);
  EXPECT_TRUE(s->AllowRestrictedOnConnectedDevices);
  // A null map is accepted and does not make the record invalid.
  storeRaw(R"({"version":1,"idle_lock_minutes":0,"folder_display_names":null})");
  EXPECT_EQ(c->GetQUARN7Settings(ctx)->IdleLockMinutes, 30);
  // Row, seal and JSON all say 2 here, so it is the unknown version that is refused and not a
  // mismatch.
  storeRaw(R"({"version":2})", 2);
  EXPECT_EQ(c->GetQUARN7Settings(ctx).error(), ErrInvalidRecord);
  // A number where a name belongs fails the whole record; the entry is not skipped.
  storeRaw(R"({"version":1,"folder_display_names":{"x":3}})");
  EXPECT_EQ(c->GetQUARN7Settings(ctx).error(), ErrInvalidRecord);
  // Two bytes cannot be opened as a sealed record, and the caller sees the same error as for bad
  // JSON.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE profile_settings SET protected = x'0102'").ok());
  EXPECT_EQ(c->GetQUARN7Settings(ctx).error(), ErrInvalidRecord);
  // A failed query is not a damaged record: its own text comes through behind a prefix that names
  // the operation.
  db().SetFaultHook([](std::string_view q) { return q.starts_with("SELECT") ? base::NewError("io") : base::Error(); });
  EXPECT_EQ(c->GetQUARN7Settings(ctx).error().Text(), "catalogue: get QUARN7 settings: io");
}

TEST_F(SettingsTest, RootAndPolicyChangeTogether) {
  const std::string id = addRoot("/media/films");
  StorageRoot root = *c->GetStorageRoot(ctx, id);
  QUARN7SettingsPrivate s = *c->GetQUARN7Settings(ctx);
  root.Restricted = true;
  // The cleared path is not written back: the stored root still has its original path after the
  // update.
  root.OriginalPath.clear();
  root.VolumeLabel = "Films";
  s.PolicyGeneration = static_cast<std::uint64_t>(nowMS());
  ASSERT_TRUE(c->UpdateStorageRootAndQUARN7Settings(ctx, root, s).ok());
  StorageRoot got = *c->GetStorageRoot(ctx, id);
  EXPECT_TRUE(got.Restricted);
  EXPECT_EQ(got.OriginalPath, "/media/films");
  EXPECT_EQ(c->GetQUARN7Settings(ctx)->PolicyGeneration, s.PolicyGeneration);

  // The sealed root is byte for byte what the storage-root store writes.
  auto sealedJSON = [&] {
    auto row = db().QueryRow(ctx, "SELECT protected FROM storage_roots WHERE id = ?", {id});
    auto plain = secureblob::Open(*row->Blob(0), base::AsBytes(recordAAD("storage_roots", id, 1)), key);
    return std::string(base::AsString(plain->view()));
  };
  // Fills the optional fields, so that the two ways of writing a root are compared on more than
  // empty values.
  root.VolumeID = "vol-1";
  root.VolumeSerialID = "serial";
  root.VolumeCapacity = 1 << 30;
  root.VolumeKind = "removable";
  root.VolumeRelative = "films";
  root.Unavailable = true;
  root.AvailabilityReason = "drive_missing";
  root.Active = false;
  ASSERT_TRUE(c->UpdateStorageRootAndQUARN7Settings(ctx, root, s).ok());
  // Kept before the next call writes the same row again.
  const std::string ours = sealedJSON();
  ASSERT_TRUE(c->UpdateStorageRoot(ctx, root).ok());
  EXPECT_EQ(ours, sealedJSON());
  EXPECT_FALSE(c->GetStorageRoot(ctx, id)->Active);

  // A missing root changes neither row.
  StorageRoot ghost = root;
  // A well-formed id without a row gives ErrNotFound, while the malformed "x" below gives
  // ErrInvalidRecord.
  ghost.ID = NewID();
  QUARN7SettingsPrivate changed = s;
  changed.PolicyGeneration = 1;
  EXPECT_EQ(c->UpdateStorageRootAndQUARN7Settings(ctx, ghost, changed).error(), ErrNotFound);
  EXPECT_EQ(c->GetQUARN7Settings(ctx)->PolicyGeneration, s.PolicyGeneration);
  ghost.ID = "x";
  EXPECT_EQ(c->UpdateStorageRootAndQUARN7Settings(ctx, ghost, s).error(), ErrInvalidRecord);
  root.Path.clear();
  EXPECT_EQ(c->UpdateStorageRootAndQUARN7Settings(ctx, root, s).error(), ErrInvalidRecord);

  // A failed settings write rolls the root back.
  root = *c->GetStorageRoot(ctx, id);
  root.Restricted = false;
  // Matches the settings statement alone, so the root's own update is not what fails.
  db().SetFaultHook([](std::string_view q) {
    return q.starts_with("INSERT INTO profile_settings") ? base::NewError("io") : base::Error();
  });
  EXPECT_EQ(c->UpdateStorageRootAndQUARN7Settings(ctx, root, s).error().Text(),
            "catalogue: update classified-root policy generation: io");
  db().SetFaultHook(nullptr);
  EXPECT_TRUE(c->GetStorageRoot(ctx, id)->Restricted);
}

TEST_F(SettingsTest, Tombstones) {
  MediaTombstone late = tombstone(), early = tombstone();
  late.Private.Reason.clear();  // not checked
  // Ids that sort against the creation order.
  late.ID = "0" + std::string(31, 'f');
  early.ID = "f" + std::string(31, '0');
  early.CreatedUnixMS = nowMS() - 1000;
  ASSERT_TRUE(c->PutMediaTombstone(ctx, late).ok());
  ASSERT_TRUE(c->PutMediaTombstone(ctx, early).ok());
  // The expected records get the times the store filled in; the clock has not moved since the
  // writes.
  late.CreatedUnixMS = late.UpdatedUnixMS = nowMS();
  early.UpdatedUnixMS = nowMS();
  auto list = c->ListMediaTombstones(ctx);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<MediaTombstone>{early, late}));

  clock.Advance(std::chrono::seconds(1));
  MediaTombstone again = late;
  // A 0 on an id already stored must not reset its creation time.
  again.CreatedUnixMS = 0;
  again.Private.Reason = "completed_restore";
  ASSERT_TRUE(c->PutMediaTombstone(ctx, again).ok());
  auto relisted = *c->ListMediaTombstones(ctx);
  // The rewritten tombstone is still at index 1, because its place follows the creation time and
  // not the update.
  EXPECT_EQ(relisted[1].CreatedUnixMS, late.CreatedUnixMS);
  EXPECT_EQ(relisted[1].UpdatedUnixMS, nowMS());

  MediaTombstone bad = tombstone();
  // Ids have 32 characters, so 30 here and 31 in the delete below are both malformed.
  bad.Private.MediaIdentity = std::string(30, 'a');
  EXPECT_EQ(c->PutMediaTombstone(ctx, bad).error(), ErrInvalidRecord);
  bad = tombstone();
  bad.Private.Version = 2;
  EXPECT_EQ(c->PutMediaTombstone(ctx, bad).error(), ErrInvalidRecord);

  EXPECT_EQ(c->DeleteMediaTombstone(ctx, NewID()).error(), ErrNotFound);
  EXPECT_EQ(c->DeleteMediaTombstone(ctx, std::string(31, 'a')).error(), ErrInvalidRecord);
  ASSERT_TRUE(c->DeleteMediaTombstone(ctx, early.ID).ok());
  EXPECT_EQ(c->ListMediaTombstones(ctx)->size(), 1u);

  // One damaged row fails the whole list.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE media_tombstones SET protected = x'00'").ok());
  EXPECT_EQ(c->ListMediaTombstones(ctx).error(), ErrInvalidRecord);
}

}  // namespace
}  // namespace zelvane::catalogue
