// The catalogue: one SQLite database whose rows carry plain filter columns
// beside one sealed private record. Every record store is a set of methods
// of Catalogue, each taking the caller's context first.
//
// Lock order across the library and the catalogue, written here once: the
// library Service's `mu`, then its `taskMu`, then its `scopeMu`, then the
// catalogue connection's mutex (sql::Database). A lock is never taken while
// one after it in this list is held, and code inside a transaction takes no
// library lock. clang's analysis checks lock order only within one class, so
// this order across objects is kept by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "catalogue/active_references.h"
#include "catalogue/assets.h"
#include "catalogue/durability.h"
#include "catalogue/errors.h"
#include "catalogue/folder_imports.h"
#include "catalogue/folder_manifests.h"
#include "catalogue/lifecycle.h"
#include "catalogue/thumbnails.h"
#include "catalogue/vault_keys.h"
#include "catalogue/ids.h"
#include "catalogue/media_index.h"
#include "catalogue/playlists.h"
#include "catalogue/roots.h"
#include "catalogue/saved_moments.h"
#include "catalogue/settings.h"
#include "catalogue/user_records.h"
#include "catalogue/tasks.h"
#include "jobs/job.h"
#include "operations/operation.h"
#include "secureblob/secureblob.h"
#include "workspace/record.h"

namespace zelvane::catalogue {

namespace sql {
class Database;
class Conn;
class Row;
class RowView;
}  // namespace sql
namespace json {
class Writer;
class Reader;
}  // namespace json
class RecordOpener;

inline constexpr int kSchemaVersion = 13;

// The verified backup taken before a version-7 file was migrated; all
// fields zero when none was taken.
struct MigrationBackupInfo {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
  bool operator==(const MigrationBackupInfo&) const = default;
};

// Bytes free for the calling user on the volume holding a path.
using FreeSpaceFunc = std::function<base::Result<std::uint64_t>(const std::string& path)>;

// What tests substitute; the defaults are the real ones.
struct OpenOptions {
  const base::Clock* clock = nullptr;  // the system clock
  FreeSpaceFunc freeSpace;             // workspace::FreeSpace
  std::string vfs;                     // SQLite's default VFS
  // Called before every statement of the catalogue's connection; an error
  // makes that statement fail (see sql::Database::SetFaultHook).
  std::function<base::Error(std::string_view sql)> faultHook;
};

class Catalogue;
class MediaIdentityHasher;
struct savedMomentMove;
struct relocationMoves;

// Where the catalogue's content stands: equal stamps from the same open
// catalogue mean nothing was written in between, by this connection or by
// any other. A stamp may change without a change of content (a rolled back
// write), never the other way round.
struct ChangeStamp {
  std::uint64_t Instance = 0;  // one per opened catalogue in this process
  std::int64_t Changes = 0;    // rows this connection has written
  std::int64_t DataVersion = 0;  // commits by other connections
  bool operator==(const ChangeStamp&) const = default;
};

// The catalogue half of a restore's finalisation: the restored assets of
// one root with their "completed_restore" tombstones (element i belongs to
// asset i); FullRoot drops everything of the root and deactivates it.
struct RestoreReconcileRequest {
  std::string StorageRootID;
  std::vector<Asset> Assets;
  std::vector<MediaTombstone> Tombstones;
  bool FullRoot = false;
};

// A process-wide count that every open catalogue raises after each
// committed write of the settings, the storage roots or the folder
// records: what remote visibility is made of. Read it before reading them.
std::uint64_t PolicyRecordChanges();

// Opens (and creates, and migrates) the catalogue at path under the 32-byte
// catalogue key. On error nothing stays open.
base::Result<std::unique_ptr<Catalogue>> Open(const std::string& path, const secureblob::Key& key);
base::Result<std::unique_ptr<Catalogue>> OpenWithOptions(const std::string& path, const secureblob::Key& key,
                                                         const OpenOptions& options);

class Catalogue {
public:
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // Wipes the key and closes the database; the handle's close result.
  base::Status Close();
  int OpenedFromSchemaVersion() const { return openedFromSchema; }
  MigrationBackupInfo MigrationBackup() const { return migrationBackup; }
  // The stamp of the content as it stands now.
  base::Result<ChangeStamp> Changes(const base::Context& ctx);

  // Folder manifests, vault key ring, thumbnails, lifecycle.
  base::Status PutFolderRecord(const base::Context& ctx, FolderRecord record);
  base::Result<FolderRecord> GetFolderRecord(const base::Context& ctx, std::string_view id);
  base::Result<FolderRecord> GetFolderRecordByRoot(const base::Context& ctx, std::string_view storageRootID);
  base::Result<std::vector<FolderRecord>> ListFolderRecords(const base::Context& ctx);

  // The ring: at most 32 keys, exactly one "vault" key when not empty.
  base::Status EnsureInitialVaultKey(const base::Context& ctx, std::string_view id, const cryptofile::Key& vaultKey);
  // The caller owns the returned key copies and wipes them when done.
  base::Result<std::vector<VaultKeyRecord>> ListVaultKeys(const base::Context& ctx);
  base::Status ReplaceVaultKeys(const base::Context& ctx, const std::vector<VaultKeyRecord>& keys);
  base::Status RetireVaultKey(const base::Context& ctx, std::string_view id);
  base::Status RemoveRetiredVaultKey(const base::Context& ctx, std::string_view id);
  base::Status PutAssetVaultKey(const base::Context& ctx, AssetVaultKeyRecord record);
  // Many links in one transaction, each as PutAssetVaultKey writes it; an
  // invalid one writes none.
  base::Status PutAssetVaultKeys(const base::Context& ctx, std::vector<AssetVaultKeyRecord> records);
  base::Result<AssetVaultKeyRecord> GetAssetVaultKey(const base::Context& ctx, std::string_view assetID);
  base::Status PutVaultDevice(const base::Context& ctx, VaultDeviceRecord record);
  base::Result<std::vector<VaultDeviceRecord>> ListVaultDevices(const base::Context& ctx);
  base::Status PutVaultTransaction(const base::Context& ctx, VaultTransactionRecord record);
  // A compare-and-set: replaces the record in one statement only while the
  // stored row still holds the sealed part `expected` (the record's Sealed
  // as read), keeping its creation time; ErrVaultTransactionChanged when it
  // does not, so of two writers that read the same row only the first wins.
  base::Status ReplaceVaultTransaction(const base::Context& ctx, VaultTransactionRecord record,
                                       base::ByteView expected);
  base::Result<VaultTransactionRecord> GetVaultTransaction(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<VaultTransactionRecord>> ListVaultTransactions(const base::Context& ctx,
                                                                          std::string_view kind);

  base::Status PutThumbnail(const base::Context& ctx, ThumbnailRecord record);
  base::Result<ThumbnailRecord> GetThumbnail(const base::Context& ctx, std::string_view assetID);
  base::Result<std::vector<ThumbnailRecord>> ListThumbnails(const base::Context& ctx);
  base::Status DeleteThumbnail(const base::Context& ctx, std::string_view assetID);
  base::Status ClearThumbnails(const base::Context& ctx);
  base::Status PutCompatibilityVerdict(const base::Context& ctx, CompatibilityRecord record);
  base::Result<CompatibilityRecord> GetCompatibilityVerdict(const base::Context& ctx, std::string_view assetID);

  base::Status UnlistAssetWithTombstone(const base::Context& ctx, Asset asset, MediaTombstone tombstone);
  base::Status RecoverProtectedAsset(const base::Context& ctx, Asset asset, const std::vector<std::string>& tombstoneIDs);
  base::Status RecoverProtectedAssetAndIndex(const base::Context& ctx, Asset asset, IndexedMedia item,
                                             const std::vector<std::string>& tombstoneIDs);
  base::Status PutLifecycleOperation(const base::Context& ctx, LifecycleOperation op);
  base::Result<LifecycleOperation> GetLifecycleOperation(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<LifecycleOperation>> ListIncompleteLifecycleOperations(const base::Context& ctx);
  // Removes every catalogue trace of the deleted assets and marks the
  // journal complete, in one transaction, after reading the clean-up plan.
  // A journal passed as "failed" removes only the assets of the
  // representations below its checkpoint (and the tombstones it names) and
  // is stored "failed".
  // Contract: no other catalogue write may run between the plan and its
  // transaction. The library holds mu around the call, and must also hold
  // taskMu (inside mu) around it, since task writes take taskMu alone and a
  // task written in between would escape the clean-up.
  base::Status CompleteLifecycleDeletion(const base::Context& ctx, LifecycleOperation op);

private:
  // The records of one root (of every root when rootID is empty), in
  // creation order, read by one statement.
  // Every record when rootID is empty; else those of that root, or with
  // otherRoots those of every other root.
  base::Result<std::vector<Asset>> assetsSelected(const base::Context& ctx, std::string_view rootID,
                                                  bool otherRoots = false);
  base::Result<std::vector<IndexedMedia>> indexSelected(const base::Context& ctx, std::string_view rootID,
                                                        bool otherRoots = false);
  enum class FolderRecordKey { ID, StorageRoot };
  base::Result<FolderRecord> getFolderRecord(const base::Context& ctx, FolderRecordKey by, std::string_view value);
  base::Result<lifecycleCleanupPlan> planLifecycleMetadataCleanup(const base::Context& ctx,
                                                                  const std::vector<std::string>& assetIDs,
                                                                  const std::vector<std::string>& tombstoneIDs);
  base::Result<std::vector<std::string>> tableIDs(const base::Context& ctx, std::string_view table);
  base::Status checkRecoverableOn(const base::Context& ctx, sql::Conn& conn, const Asset& asset,
                                  const std::vector<std::string>& tombstoneIDs);
  // RecoverProtectedAsset, with the moves of a place from fromRootID when
  // given (RecoverProtectedAssetFromRoot).
  base::Status recoverProtectedAsset(const base::Context& ctx, Asset asset, const std::vector<std::string>& tombstoneIDs,
                                     std::string_view fromRootID, const relocationMoves* moves);

public:

  // Storage roots.
  base::Status AddStorageRoot(const base::Context& ctx, StorageRoot root);
  base::Result<StorageRoot> GetStorageRoot(const base::Context& ctx, std::string_view id);
  base::Status UpdateStorageRoot(const base::Context& ctx, StorageRoot root);
  base::Result<std::vector<StorageRoot>> ListStorageRoots(const base::Context& ctx);
  base::Result<std::vector<StorageRoot>> ListActiveStorageRoots(const base::Context& ctx);
  base::Status DeactivateStorageRoot(const base::Context& ctx, std::string_view id);
  // Nested-root promotion: every child root (id to its folder relative to
  // the parent, canonical form) and everything keyed by its files move under
  // parent, which keeps one child's id; one transaction, no file touched.
  // The caller holds the library's main lock across the call.
  base::Status RebaseStorageRoots(const base::Context& ctx, const std::map<std::string, std::string>& children,
                                  StorageRoot parent);
  // Re-points a protected asset whose file was found elsewhere at that
  // file: destination (added or re-activated) becomes its root and
  // protectedRelative (under the destination's folder) its protected path,
  // in the active state of its mode; its index row, playlist items, user
  // data and saved moments follow, in one transaction, no file touched.
  // Refused (ErrInvalidRecord) for bad input, a hidden or restored asset,
  // an asset not under fromRootID or an index row not its own; ErrNotFound
  // when either row left fromRootID meanwhile. The caller holds the
  // library's main lock (asset_relocation.cpp).
  base::Status RelocateProtectedAsset(const base::Context& ctx, std::string_view assetID, std::string_view fromRootID,
                                      std::string_view protectedRelative, StorageRoot destination);
  // Brings back a hidden or absent protected asset, as RecoverProtectedAsset
  // does, whose file was found under another root than its own: the asset
  // as given (its storage root the one it was found under, already in the
  // catalogue) is written and its tombstones deleted, and the playlist
  // items, user data and saved moments of its place under fromRootID move
  // to that root, in one transaction. ErrNotFound when the destination
  // root is gone or a stored record left fromRootID meanwhile. The caller
  // holds the library's main lock (asset_relocation.cpp).
  base::Status RecoverProtectedAssetFromRoot(const base::Context& ctx, Asset asset, std::string_view fromRootID,
                                             const std::vector<std::string>& tombstoneIDs);

  // Assets.
  base::Status PutAsset(const base::Context& ctx, Asset asset);
  base::Status PutAsset(const base::Context& ctx, Asset asset, Durability durability);
  // Many assets in one transaction, each as PutAsset writes it, every one
  // sealed before it begins; an invalid one writes none.
  base::Status PutAssets(const base::Context& ctx, std::vector<Asset> assets);
  base::Result<Asset> GetAsset(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<Asset>> ListAssets(const base::Context& ctx);
  // Every asset's state (a plain column: nothing is opened), by id.
  base::Result<std::unordered_map<std::string, std::string>> ListAssetStates(const base::Context& ctx);
  // The assets of one storage root, in the same order.
  base::Result<std::vector<Asset>> ListAssetsOfRoot(const base::Context& ctx, std::string_view rootID);

  // Media index, user records, playlists, settings, saved moments.
  // Keyed identities of a file and of a logical folder within one root.
  base::Result<std::string> MediaIdentity(std::string_view rootID, std::string_view relativePath) const;
  base::Result<std::string> FolderIdentity(std::string_view rootID, std::string_view relativePath) const;
  // MediaIdentity for many items, the key set up once (media_identity.h).
  MediaIdentityHasher MediaIdentities() const;
  // previous, when given, holds the root's rows as the caller read them
  // under the same hold of the library's lock: a row equal to its previous
  // self (the update time aside) keeps its stored bytes and only takes the
  // new update time, so an unchanged index costs no sealing and no inserts.
  base::Status ReplaceMediaIndexForRoot(const base::Context& ctx, std::string_view rootID,
                                        std::vector<IndexedMedia> items,
                                        const std::vector<IndexedMedia>* previous = nullptr);
  // The same, leaving items as they were written (ids, times filled in).
  base::Status ReplaceMediaIndexForRootInPlace(const base::Context& ctx, std::string_view rootID,
                                               std::vector<IndexedMedia>& items,
                                               const std::vector<IndexedMedia>* previous = nullptr);
  base::Status PutIndexedMedia(const base::Context& ctx, IndexedMedia item);
  base::Status PutIndexedMediaAndAsset(const base::Context& ctx, IndexedMedia item, Asset asset);
  base::Status SetIndexedMediaAvailability(const base::Context& ctx, std::string_view id, bool unavailable,
                                           std::string_view reason);
  base::Status SetMediaIndexAvailabilityForRoot(const base::Context& ctx, std::string_view rootID, bool unavailable,
                                                std::string_view reason);
  base::Status SetMediaIndexUnavailableForRoot(const base::Context& ctx, std::string_view rootID, bool unavailable);
  base::Result<IndexedMedia> GetIndexedMedia(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<IndexedMedia>> ListIndexedMedia(const base::Context& ctx);
  // The index rows of one storage root, in the same order.
  base::Result<std::vector<IndexedMedia>> ListIndexedMediaOfRoot(const base::Context& ctx, std::string_view rootID);
  base::Status ClearMediaIndexForRoot(const base::Context& ctx, std::string_view rootID);
  base::Status ClearMediaIndex(const base::Context& ctx);

  base::Status PutMediaUser(const base::Context& ctx, MediaUserRecord record);
  base::Result<MediaUserRecord> GetMediaUser(const base::Context& ctx, std::string_view mediaID);
  base::Result<std::vector<MediaUserRecord>> ListMediaUsers(const base::Context& ctx);
  base::Status PutTag(const base::Context& ctx, TagRecord tag);
  base::Result<TagRecord> GetTag(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<TagRecord>> ListTags(const base::Context& ctx);
  base::Status DeleteTag(const base::Context& ctx, std::string_view id);
  base::Status PutSmartCollection(const base::Context& ctx, SmartCollectionRecord collection);
  base::Result<SmartCollectionRecord> GetSmartCollection(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<SmartCollectionRecord>> ListSmartCollections(const base::Context& ctx);
  base::Status DeleteSmartCollection(const base::Context& ctx, std::string_view id);

  base::Status SetFamilyVisible(const base::Context& ctx, std::string_view mediaID, bool visible);
  base::Status SetFamilyVisibleBatch(const base::Context& ctx, const std::vector<std::string>& mediaIDs, bool visible);
  base::Result<bool> FamilyVisible(const base::Context& ctx, std::string_view mediaID);
  FamilyVisibilitySet FamilyVisibility(const base::Context& ctx);
  base::Status PutFamilyMediaUser(const base::Context& ctx, MediaUserRecord record);
  base::Result<MediaUserRecord> GetFamilyMediaUser(const base::Context& ctx, std::string_view mediaID);
  base::Result<std::vector<MediaUserRecord>> ListFamilyMediaUsers(const base::Context& ctx);
  // The user record of the session's scope: table is kMediaUserTable or
  // kFamilyMediaUserTable (any other is refused).
  base::Status putScopedMediaUser(const base::Context& ctx, std::string_view table, MediaUserRecord record);
  base::Result<MediaUserRecord> getScopedMediaUser(const base::Context& ctx, std::string_view table,
                                                   std::string_view mediaID);

  base::Status PutPlaylist(const base::Context& ctx, Playlist playlist);
  base::Result<Playlist> GetPlaylist(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<Playlist>> ListPlaylists(const base::Context& ctx);
  base::Status DeletePlaylist(const base::Context& ctx, std::string_view id);

  base::Result<QUARN7SettingsPrivate> GetQUARN7Settings(const base::Context& ctx);
  base::Status PutQUARN7Settings(const base::Context& ctx, const QUARN7SettingsPrivate& settings);
  base::Status UpdateStorageRootAndQUARN7Settings(const base::Context& ctx, StorageRoot root,
                                                  const QUARN7SettingsPrivate& settings);
  base::Status PutMediaTombstone(const base::Context& ctx, MediaTombstone tombstone);
  base::Result<std::vector<MediaTombstone>> ListMediaTombstones(const base::Context& ctx);
  base::Status DeleteMediaTombstone(const base::Context& ctx, std::string_view id);
  // Forgets restored media in one transaction: stores the tombstones, drops
  // every index row, user and family row, saved moment, thumbnail and
  // compatibility verdict of the assets, prunes playlists and folder
  // records (restore_reconcile.cpp). A request that breaks its checks is
  // ErrInvalidRecord before anything is written.
  base::Status ReconcileCompletedRestore(const base::Context& ctx, const RestoreReconcileRequest& request);

  base::Status PutMediaMarker(const base::Context& ctx, MediaMarkerRecord record);
  base::Result<MediaMarkerRecord> GetMediaMarker(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<MediaMarkerRecord>> ListMediaMarkers(const base::Context& ctx, std::string_view mediaID);
  base::Status DeleteMediaMarker(const base::Context& ctx, std::string_view mediaID, std::string_view id);
  base::Status PutSavedPlaybackSession(const base::Context& ctx, SavedPlaybackSessionRecord record);
  base::Result<SavedPlaybackSessionRecord> GetSavedPlaybackSession(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<SavedPlaybackSessionRecord>> ListSavedPlaybackSessions(const base::Context& ctx,
                                                                                  std::string_view mediaID);
  base::Status DeleteSavedPlaybackSession(const base::Context& ctx, std::string_view mediaID, std::string_view id);
  base::Status PutMediaSkipRange(const base::Context& ctx, MediaSkipRangeRecord record);
  base::Result<MediaSkipRangeRecord> GetMediaSkipRange(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<MediaSkipRangeRecord>> ListMediaSkipRanges(const base::Context& ctx,
                                                                      std::string_view mediaID);
  base::Status DeleteMediaSkipRange(const base::Context& ctx, std::string_view mediaID, std::string_view id);
  base::Status DeleteSavedMomentsMedia(const base::Context& ctx, std::string_view mediaID);

  // Active media references: removes, in one transaction, every playlist
  // item, per-media user row and reference row whose media left the index,
  // and marks the clean-up done under the present rules.
  // Besides the index rows, every asset that is not hidden, restored or
  // tombstoned keeps its references: a drive that is briefly absent, or an
  // object found twice, must not cost the item its user data.
  base::Result<bool> ActiveReferenceReconciliationNeeded(const base::Context& ctx);
  base::Result<ActiveReferenceReconcileResult> ReconcileActiveMediaReferences(
      const base::Context& ctx, const KnownRootRecords* known = nullptr);

  // Folder import marks (one per root): set before an import's first job
  // and cleared at its end; a running mark seen by anyone else is an import
  // cut short.
  base::Status SetFolderImportMark(const base::Context& ctx, std::string_view rootID, std::int64_t state);
  base::Status ClearFolderImportMark(const base::Context& ctx, std::string_view rootID);
  base::Result<std::vector<FolderImportMark>> ListFolderImportMarks(const base::Context& ctx);

private:
  // The keyed token of a root and relative path (its identity form), unique
  // over the media index; ErrInvalidRecord for a path outside that form.
  base::Result<std::array<std::uint8_t, 32>> mediaPathToken(std::string_view rootID,
                                                            std::string_view relativePath) const;
  base::Result<IndexedMedia> getIndexedMediaOn(const base::Context& ctx, sql::Conn& conn, std::string_view id);
  // A row of the media-index columns (id last), opened and checked.
  // With an opener, the record is opened through it (a list's rows).
  base::Result<IndexedMedia> indexedMediaFromRow(const sql::RowView& row, RecordOpener* opener = nullptr);
  base::Status putScopedMediaUserWrapped(const base::Context& ctx, std::string_view table, MediaUserRecord record,
                                         const char* dbErrorFormat);
  base::Result<std::vector<MediaUserRecord>> listScopedMediaUsers(const base::Context& ctx, std::string_view table);
  // One kind of saved moment, by its record type.
  template <typename Record>
  base::Status putSavedMoment(const base::Context& ctx, Record record);
  template <typename Record>
  base::Result<Record> getSavedMoment(const base::Context& ctx, std::string_view id);
  template <typename Record>
  base::Result<std::vector<Record>> listSavedMoments(const base::Context& ctx, std::string_view mediaID);
  template <typename Record>
  base::Status deleteSavedMoment(const base::Context& ctx, std::string_view mediaID, std::string_view id);
  base::Result<std::vector<std::string>> savedMomentIDs(const base::Context& ctx, std::string_view query,
                                                        std::string_view arg);
  // One scope's per-media user row moved from oldID to newID and merged
  // with a row already at newID, sealed; none when oldID has no row.
  base::Result<std::optional<std::pair<MediaUserRecord, base::Bytes>>> relocateMediaUserIdentity(
      const base::Context& ctx, std::string_view table, const std::string& oldID, const std::string& newID);
  // The saved moments under each old identity of the map (old -> new),
  // resealed for the new one; reads only (roots_rebase.cpp).
  base::Result<std::vector<savedMomentMove>> readRebasedSavedMoments(
      const base::Context& ctx, const std::map<std::string, std::string>& identities);
  // What follows a protected item's place from one root to another (its
  // playlist items, user data and saved moments), read and sealed; and its
  // statements, run on the caller's transaction (asset_relocation.cpp).
  base::Result<relocationMoves> planRelocationMoves(const base::Context& ctx, std::string_view fromRootID,
                                                    std::string_view destinationID, std::string_view rel);
  base::Status applyRelocationMoves(const base::Context& ctx, sql::Conn& tx, const relocationMoves& moves);

public:

  // Journals and the task list.
  // Import jobs; every change is a compare-and-set on stage and sequence.
  // A write may be ordered (Durability) where the job's next step can be
  // redone from the stage before it.
  base::Status CreateJob(const base::Context& ctx, const jobs::Record& record,
                         Durability durability = Durability::Flushed);
  base::Result<jobs::Record> GetJob(const base::Context& ctx, std::string_view id);
  base::Status TransitionJob(const base::Context& ctx, const jobs::Record& record, std::string_view fromStage,
                             std::uint64_t fromSequence, Durability durability = Durability::Flushed);
  base::Result<std::vector<jobs::Record>> ListIncompleteJobs(const base::Context& ctx);
  // The same, with the ids of damaged rows (a seal that does not open, a
  // record that does not decode) set apart instead of failing the listing,
  // so one damaged row never stops the resume of every other.
  struct IncompleteJobs {
    std::vector<jobs::Record> Records;
    std::vector<std::string> Unreadable;
    base::Error FirstUnreadable;  // the read error of the first of them
  };
  base::Result<IncompleteJobs> ListIncompleteJobsSettingAsideUnreadable(const base::Context& ctx);
  // Protect and restore operations.
  base::Status CreateOperation(const base::Context& ctx, const operations::Record& record);
  base::Status PrepareOperationWithAsset(const base::Context& ctx, Asset asset, const operations::Record& record);
  base::Result<operations::Record> GetOperation(const base::Context& ctx, std::string_view id);
  // A checkpoint whose loss in a power cut the journal redoes from the
  // stage before it may be stored Durability::Ordered (not flushed).
  base::Status TransitionOperation(const base::Context& ctx, const operations::Record& record,
                                   std::string_view fromStage, std::uint64_t fromSequence,
                                   Durability durability = Durability::Flushed);
  base::Result<operations::Record> CompleteOperationWithAsset(const base::Context& ctx, Asset asset,
                                                              const operations::Record& record,
                                                              Durability durability = Durability::Flushed);
  base::Result<std::vector<operations::Record>> ListIncompleteOperations(const base::Context& ctx);
  // As for jobs: damaged operation rows are set apart, so the resume of
  // every other record goes on.
  struct IncompleteOperations {
    std::vector<operations::Record> Records;
    std::vector<std::string> Unreadable;
    base::Error FirstUnreadable;  // the read error of the first of them
  };
  base::Result<IncompleteOperations> ListIncompleteOperationsSettingAsideUnreadable(const base::Context& ctx);
  // Moves an operation that can never complete to "failed" (the record
  // given, compare-and-set on the stored stage and sequence) and, in the
  // same transaction, stores the asset given or, with none, removes the
  // operation's asset while it is still "pending" (a protection that never
  // took effect leaves no item behind).
  base::Status FailOperationWithAsset(const base::Context& ctx, const operations::Record& failed,
                                      std::string_view fromStage, std::uint64_t fromSequence, const Asset* asset);
  // External Workspaces.
  base::Status CreateWorkspace(const base::Context& ctx, const workspace::Record& record);
  base::Result<workspace::Record> GetWorkspace(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<workspace::Record>> ListOutstandingWorkspaces(const base::Context& ctx);
  base::Status UpdateWorkspace(const base::Context& ctx, const workspace::Record& record,
                               std::string_view fromState, std::uint64_t fromSequence);
  base::Status CommitWorkspaceAsset(const base::Context& ctx, const Asset& asset, const workspace::Record& record,
                                    std::string_view fromState, std::uint64_t fromSequence);
  // The task list.
  base::Status PutOperationTask(const base::Context& ctx, OperationTaskRecord record);
  base::Result<OperationTaskRecord> GetOperationTask(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<OperationTaskRecord>> ListOperationTasks(const base::Context& ctx);

private:
  friend base::Result<std::unique_ptr<Catalogue>> OpenWithOptions(const std::string&, const secureblob::Key&,
                                                                   const OpenOptions&);
  friend struct CatalogueTestAccess;
  friend class rootRebase;

  // How a migration ended, so Open can tell a clean rollback of a failed
  // step from a failure that may have left the file in doubt.
  struct MigrationOutcome {
    base::Error err;
    bool stepFailed = false;
    bool rolledBack = false;
  };

  Catalogue(std::unique_ptr<sql::Database> db, const secureblob::Key& key, const OpenOptions& options);

  base::Result<int> schemaVersion(const base::Context& ctx);
  base::Status migrate(const base::Context& ctx);
  MigrationOutcome migrateWithOutcome(const base::Context& ctx);
  base::Result<MigrationBackupInfo> prepareSchema8Backup(const base::Context& ctx, const std::string& path);

  // The sealed record of a row, bound to its table, row key and version.
  base::Result<base::Bytes> seal(std::string_view table, std::string_view rowKey, std::uint16_t version,
                                 const json::Writer& record);
  // Opens a sealed record; the caller decodes it and checks its status.
  base::Result<json::Reader> open(std::string_view table, std::string_view rowKey, std::uint16_t version,
                                  base::ByteView sealed);

  // The values of a one-text-column query, read to the end.
  base::Result<std::vector<std::string>> listIDs(const base::Context& ctx, std::string_view query);
  // Every record whose id the query lists, each read with get (which takes the
  // id); the first failure ends the list.
  template <typename Record, typename Get>
  base::Result<std::vector<Record>> listRecords(const base::Context& ctx, std::string_view query, Get get) {
    auto ids = listIDs(ctx, query);
    if (!ids.ok()) return ids.error();
    std::vector<Record> out;
    out.reserve(ids->size());
    for (const std::string& id : *ids) {
      base::Result<Record> r = get(id);
      if (!r.ok()) return r.error();
      out.push_back(std::move(*r));
    }
    return out;
  }

  // Helpers that run on a given connection or open transaction, for the
  // stores that write assets inside their own transactions.
  base::Status putAssetOn(const base::Context& ctx, sql::Conn& conn, Asset asset);
  base::Result<Asset> getAssetOn(const base::Context& ctx, sql::Conn& conn, std::string_view id);
  // A row of the asset columns (id first), opened and checked.
  // With an opener, the record is opened through it (a list's rows).
  base::Result<Asset> assetFromRow(const sql::RowView& row, RecordOpener* opener = nullptr);
  // Checks the asset, fills its missing times and seals its private part.
  base::Result<base::Bytes> sealAssetForPut(Asset& asset);
  base::Result<StorageRoot> getStorageRootOn(const base::Context& ctx, sql::Conn& conn, std::string_view id);

  std::int64_t nowUnixMilli() const { return clock->NowUnixMilli(); }

  std::unique_ptr<sql::Database> db;
  secureblob::Key key;
  MigrationBackupInfo migrationBackup;
  int openedFromSchema = 0;
  const std::uint64_t instance;
  const base::Clock* clock;
  FreeSpaceFunc freeSpace;
};

}  // namespace zelvane::catalogue
