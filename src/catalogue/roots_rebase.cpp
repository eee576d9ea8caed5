// The catalogue side of nested-root promotion: everything keyed by (child
// root, relative path), or by the media identity of that pair, moves to
// (parent root, prefix joined with the path), in one transaction. Every
// decision is taken from one reading of the tables before the first write.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/random.h"
#include "base/text.h"
#include "catalogue/asset_codec.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "catalogue/folder_manifest_codec.h"
#include "catalogue/playlist_codec.h"
#include "catalogue/rekey_codecs.h"
#include "catalogue/roots_codec.h"
#include "catalogue/sealed.h"
#include "catalogue/sqlite.h"
#include "catalogue/tombstone_codec.h"
#include "paths/paths.h"

namespace zelvane::catalogue {

// Gives the path an item has as seen from the parent root: prefix "Photos" and path "a.jpg" become
// "Photos\a.jpg". A blank or "." prefix returns the cleaned path alone. An empty path, or one that
// cleans to ".", is refused because it names the root itself and not an item in it.
base::Result<std::string> rebaseRelative(std::string_view prefix, std::string_view path) {
  auto cleanPath = paths::CanonicalRelative(path);
  if (!cleanPath.ok() || path.empty() || *cleanPath == ".") return ErrInvalidRecord;
  if (base::TrimSpace(prefix).empty()) return std::move(*cleanPath);
  auto cleanPrefix = paths::CanonicalRelative(prefix);
  if (!cleanPrefix.ok()) return ErrInvalidRecord;
  if (*cleanPrefix == ".") return std::move(*cleanPath);
  return *cleanPrefix + "\\" + *cleanPath;
}

// Starts from a copy of a, so a wins wherever no rule below says otherwise, including its id and
// metadata version. The argument order therefore matters.
MediaUserRecord mergeMediaUsers(const MediaUserRecord& a, const MediaUserRecord& b) {
  MediaUserRecord out = a;
  out.CreatedUnixMS = std::min(a.CreatedUnixMS, b.CreatedUnixMS);
  // Zero counts as unrated, so b's rating fills a gap but does not replace a rating in a.
  if (out.Private.Rating == 0) out.Private.Rating = b.Private.Rating;
  std::vector<std::string> tags;
  std::set<std::string> seen;
  for (const auto* list : {&a.Private.TagIDs, &b.Private.TagIDs}) {
    for (const std::string& t : *list) {
      // Tags are capped at 32, with a's first: 30 tags in a and 5 new ones in b keep all of a's
      // and the first 2 of b's. Duplicates do not use up room.
      if (tags.size() >= 32) break;
      if (seen.insert(t).second) tags.push_back(t);
    }
  }
  out.Private.TagIDs = std::move(tags);
  // Position, duration and completion describe one playback, so they move as a group with the
  // later time. Mixing them could pair one record's position with the other's duration. On equal
  // times a's group stays.
  if (b.Private.LastPlayedUnixMS > a.Private.LastPlayedUnixMS) {
    out.Private.LastPlayedUnixMS = b.Private.LastPlayedUnixMS;
    out.Private.PositionMS = b.Private.PositionMS;
    out.Private.DurationMS = b.Private.DurationMS;
    out.Private.Completed = b.Private.Completed;
  }
  // The reader state follows its own clock, so the merged record can take playback from one side
  // and reading state from the other.
  if (b.Private.LastViewedUnixMS > a.Private.LastViewedUnixMS) {
    out.Private.LastViewedUnixMS = b.Private.LastViewedUnixMS;
    out.Private.ReaderLocation = b.Private.ReaderLocation;
    out.Private.ReaderPage = b.Private.ReaderPage;
    out.Private.ReaderMode = b.Private.ReaderMode;
    out.Private.ReaderFit = b.Private.ReaderFit;
    out.Private.ReaderZoom = b.Private.ReaderZoom;
  }
  return out;
}

namespace {


// A record already sealed during planning, waiting for the UPDATE of the row with this id.
struct sealedRow {
  std::string id;
  base::Bytes sealed;
};

// Per-media user rows of one scope's table, moved through the identity map.
// A row only merges into a row already at its target when that row stays
// there; a target that is itself moving away is free, so two items never
// merge because one took the other's old identity.
struct userMoves {
  // Old ids to delete. These have to go before the upserts, because an id can be in both lists.
  std::vector<std::string> deletions;
  std::vector<MediaUserRecord> upserts;
};

// With A to B and B to C, B's row is itself moving, so A's row lands on B unmerged and B's lands
// on C: deletions are A and B, upserts are B and C. Had B stayed, A's row would have merged into
// it.
userMoves moveMediaUsers(const std::vector<MediaUserRecord>& rows, const std::map<std::string, std::string>& identities,
                         std::int64_t now) {
  // Points into rows and is not changed by the loop, so each decision sees the rows as they were
  // read, whatever order the identities come in.
  std::map<std::string, const MediaUserRecord*> snapshot;
  for (const MediaUserRecord& r : rows) snapshot[r.ID] = &r;
  // An id counts as moving only if it has a row here and maps to a different id.
  auto moving = [&](const std::string& id) {
    auto it = identities.find(id);
    return it != identities.end() && it->second != id && snapshot.contains(id);
  };
  userMoves out;
  std::map<std::string, MediaUserRecord> produced;
  for (const auto& [oldID, newID] : identities) {
    if (oldID == newID) continue;
    auto at = snapshot.find(oldID);
    if (at == snapshot.end()) continue;
    MediaUserRecord moved = *at->second;
    moved.ID = newID;
    // The row that stays is passed first, so its rating and other settled values win over those of
    // the arriving one.
    if (auto there = snapshot.find(newID); there != snapshot.end() && !moving(newID)) {
      moved = mergeMediaUsers(*there->second, moved);
    }
    // Two old identities can end at one new one; the second then merges into what the first
    // produced instead of overwriting it.
    if (auto prior = produced.find(newID); prior != produced.end()) moved = mergeMediaUsers(prior->second, moved);
    moved.UpdatedUnixMS = now;
    produced[newID] = std::move(moved);
    out.deletions.push_back(oldID);
  }
  for (auto& [id, record] : produced) out.upserts.push_back(std::move(record));
  return out;
}

// Maps a record type to its table at compile time, so one generic lambda can seal and move all
// three kinds of saved moment.
template <typename Record>
struct momentRows {
  static constexpr const char* table = "";
};
template <>
struct momentRows<MediaMarkerRecord> {
  static constexpr const char* table = "media_markers";
};
template <>
struct momentRows<MediaSkipRangeRecord> {
  static constexpr const char* table = "media_skip_ranges";
};
template <>
struct momentRows<SavedPlaybackSessionRecord> {
  static constexpr const char* table = "saved_playback_sessions";
};

// A row keyed by an id whose sealed record does not name that id inside:
// reopened and sealed again under the new key, content unchanged.
struct rekeyedRow {
  // Table and old id are needed to open the old seal, and table and new id to make the new one.
  // The creation time is carried over unchanged.
  std::string table;
  std::string oldID;
  std::string newID;
  std::int64_t version = 0;
  std::int64_t createdMS = 0;
  std::int64_t updatedMS = 0;
  base::Bytes sealed;
};

// Per-media user rows of one scope's table, moved, with their new seals.
struct userTable {
  const char* table;
  userMoves moves;
  // Runs parallel to moves.upserts: entry i is the seal of upsert i, and write() pairs them by
  // index.
  std::vector<base::Bytes> sealed;
};

}  // namespace

// One rebase: every decision taken from one reading of the tables, kept
// here until the one transaction writes them all.
class rootRebase {
public:
  rootRebase(Catalogue& c, const base::Context& ctx) : c(c), ctx(ctx) {}

  // Must run first: it fills parent, prefixes and now, which the plan steps use. None of the plan
  // steps writes to the database; that is left to write().
  base::Status readInput(const std::map<std::string, std::string>& children, StorageRoot root);
  base::Status planAssets();
  base::Status planIndexIdentities();
  base::Status planFolderRecord();
  base::Status planPlaylists();
  base::Status planTombstones();
  base::Status planUserData();
  base::Status planVisibility();
  base::Status planRekeyedRows();
  base::Status planMoments();
  base::Status write();

private:
  Catalogue& c;
  const base::Context& ctx;
  StorageRoot parent;
  std::map<std::string, std::string> prefixes;  // child root id -> its canonical prefix ("." for none)
  // Already sealed in readInput, so a sealing failure shows up before the transaction begins.
  base::Bytes rootSealed;
  std::int64_t now = 0;
  // Old media identity -> new, of every asset and index row that moves.
  std::map<std::string, std::string> identities;

  std::vector<std::pair<Asset, base::Bytes>> assetUpdates;
  // Stays empty when none of the roots had a folder record; write() then inserts none.
  std::optional<std::pair<FolderRecord, base::Bytes>> merged;
  std::vector<sealedRow> playlistUpdates;
  std::vector<sealedRow> tombstoneUpdates;
  std::vector<userTable> users;
  std::vector<std::pair<std::string, std::string>> visibilityMoves;  // old, new
  // The visible flag for each new identity, already combined where several old ones meet.
  std::map<std::string, bool> visibleAt;
  std::vector<rekeyedRow> rekeyed;
  std::vector<savedMomentMove> moments;
};

// The children and their prefixes checked, the parent's row sealed, and
// every child root read (the caller holds the library's main lock, so no
// root, asset or index row changes between these reads and the writes).
base::Status rootRebase::readInput(const std::map<std::string, std::string>& children, StorageRoot root) {
  parent = std::move(root);
  // The parent must be one of the children itself, normally with an empty prefix. Its own rows
  // then pass through the same loops as those of the other roots.
  if (!validID(parent.ID) || parent.Path.empty() || children.empty() || !children.contains(parent.ID)) {
    return ErrInvalidRecord;
  }
  for (const auto& [id, prefix] : children) {
    if (!validID(id)) return ErrInvalidRecord;
    std::string clean = ".";
    if (!base::TrimSpace(prefix).empty()) {
      // A leading separator would make the prefix absolute, so it is refused before cleaning.
      // Reading the first character is fine here because the trimmed prefix is not empty.
      if (prefix[0] == '/' || prefix[0] == '\\') return ErrInvalidRecord;
      auto canonical = paths::CanonicalRelative(prefix);
      if (!canonical.ok()) return ErrInvalidRecord;
      clean = *canonical;
    }
    // A blank prefix is stored as ".", so later steps have one form of "no prefix" to test for.
    prefixes[id] = clean;
  }
  if (parent.OriginalPath.empty()) parent.OriginalPath = parent.Path;
  ZV_ASSIGN_OR_RETURN(auto sealed,
                      c.seal("storage_roots", parent.ID, 1, encodeStorageRootPrivate(storageRootPrivateOf(parent))));
  rootSealed = std::move(sealed);
  for (const auto& [id, prefix] : prefixes) {
    // The root itself is not used. The read makes an unknown or unreadable child fail here,
    // because the updates in write() do not check how many rows they changed.
    ZV_TRY(c.GetStorageRoot(ctx, id));
  }
  // Taken once, so the rows changed by this rebase share one update time.
  now = c.nowUnixMilli();
  return base::Ok();
}

// Assets move to the parent with their paths under the prefix.
base::Status rootRebase::planAssets() {
  ZV_ASSIGN_OR_RETURN(auto assets, c.ListAssets(ctx));
  for (Asset& a : assets) {
    auto it = prefixes.find(a.StorageRootID);
    if (it == prefixes.end()) continue;
    // The old identity has to be computed before the root and path below are overwritten, as it
    // derives from exactly those two.
    ZV_ASSIGN_OR_RETURN(auto oldID, c.MediaIdentity(a.StorageRootID, a.Private.RelativePath));
    ZV_ASSIGN_OR_RETURN(auto rel, rebaseRelative(it->second, a.Private.RelativePath));
    a.StorageRootID = parent.ID;
    a.Private.RelativePath = rel;
    // Empty means there is no separate protected path to move, and rebaseRelative would refuse an
    // empty one.
    if (!a.Private.ProtectedPath.empty()) {
      ZV_ASSIGN_OR_RETURN(auto prot, rebaseRelative(it->second, a.Private.ProtectedPath));
      a.Private.ProtectedPath = prot;
    }
    a.UpdatedUnixMS = now;
    ZV_ASSIGN_OR_RETURN(auto newID, c.MediaIdentity(parent.ID, a.Private.RelativePath));
    // An asset already under the parent whose path does not change maps to itself. Later steps
    // skip such pairs.
    identities[oldID] = newID;
    // The asset keeps its id, so rows keyed by asset id need no change. Only the root column and
    // the sealed paths are rewritten.
    ZV_ASSIGN_OR_RETURN(auto sealed, c.seal("assets", a.ID, a.MetadataVersion, encodeAssetPrivate(a.Private)));
    assetUpdates.emplace_back(a, std::move(sealed));
  }
  return base::Ok();
}

// Media index: identities only; the rows go and the parent's refresh
// writes them again.
base::Status rootRebase::planIndexIdentities() {
  // Covers media without an asset too, which planAssets never sees. For an item in both lists that
  // has the same path, this computes the same pair again.
  ZV_ASSIGN_OR_RETURN(auto indexed, c.ListIndexedMedia(ctx));
  for (const IndexedMedia& row : indexed) {
    auto it = prefixes.find(row.StorageRootID);
    if (it == prefixes.end()) continue;
    ZV_ASSIGN_OR_RETURN(auto oldID, c.MediaIdentity(row.StorageRootID, row.Private.RelativePath));
    ZV_ASSIGN_OR_RETURN(auto rel, rebaseRelative(it->second, row.Private.RelativePath));
    ZV_ASSIGN_OR_RETURN(auto newID, c.MediaIdentity(parent.ID, rel));
    identities[oldID] = newID;
    // An unprotected row's id is its media identity, and what is keyed by
    // the row id follows it.
    if (row.ID != oldID && row.Private.AssetID.empty()) identities[row.ID] = newID;
  }
  return base::Ok();
}

// The children's folder records merged into one record of the parent.
base::Status rootRebase::planFolderRecord() {
  ZV_ASSIGN_OR_RETURN(auto records, c.ListFolderRecords(ctx));
  std::vector<FolderRecord> childRecords;
  for (FolderRecord& r : records) {
    auto it = prefixes.find(r.StorageRootID);
    if (it == prefixes.end()) continue;
    for (std::string& d : r.Private.Directories) {
      ZV_ASSIGN_OR_RETURN(auto rel, rebaseRelative(it->second, d));
      d = rel;
    }
    // The child's own top folder becomes an ordinary folder of the parent, so it is listed as
    // well: prefix "Photos" with directory "2020" yields "Photos\2020" and "Photos".
    if (it->second != ".") r.Private.Directories.push_back(it->second);
    for (FolderEntry& e : r.Private.Entries) {
      ZV_ASSIGN_OR_RETURN(auto rel, rebaseRelative(it->second, e.RelativePath));
      e.RelativePath = rel;
    }
    r.StorageRootID = parent.ID;
    childRecords.push_back(std::move(r));
  }
  if (childRecords.empty()) return base::Ok();
  // Oldest first, with ties left in listing order. The front record supplies the id, creation time
  // and remaining fields of the merged one.
  std::stable_sort(childRecords.begin(), childRecords.end(),
                   [](const FolderRecord& a, const FolderRecord& b) { return a.CreatedUnixMS < b.CreatedUnixMS; });
  FolderRecord m = childRecords.front();
  m.StorageRootID = parent.ID;
  // State and progress described a single child's run, so they are not carried into a record that
  // covers several roots.
  m.State = std::string(kFolderPartiallyProtected);
  m.Private.DirectoriesRemoved = false;
  m.Private.ProtectionCheckpoint = 0;
  m.Private.RestoreCheckpoint = 0;
  std::map<std::string, std::string> dirs;
  std::map<std::string, FolderEntry> entries;
  for (const FolderRecord& r : childRecords) {
    // Keyed in lower case, so "Photos" and "photos" become one directory, spelled as in the later
    // record.
    for (const std::string& d : r.Private.Directories) dirs[base::SimpleLower(d)] = d;
    for (const FolderEntry& e : r.Private.Entries) {
      const std::string key = base::SimpleLower(paths::WindowsClean(e.RelativePath));
      auto it = entries.find(key);
      // A protected entry is not replaced by an unprotected one for the same path. In the other
      // cases the entry from the later record wins.
      if (it != entries.end() && it->second.State == "protected" && e.State != "protected") continue;
      entries[key] = e;
    }
  }
  m.Private.Directories.clear();
  for (auto& [k, d] : dirs) m.Private.Directories.push_back(d);
  m.Private.Entries.clear();
  for (auto& [k, e] : entries) m.Private.Entries.push_back(e);
  m.UpdatedUnixMS = now;
  ZV_ASSIGN_OR_RETURN(auto sealed,
                      c.seal(kFolderManifestsTable, m.ID, m.MetadataVersion, encodeFolderManifestPrivate(m.Private)));
  merged.emplace(std::move(m), std::move(sealed));
  return base::Ok();
}

base::Status rootRebase::planPlaylists() {
  ZV_ASSIGN_OR_RETURN(auto playlists, c.ListPlaylists(ctx));
  for (Playlist& p : playlists) {
    bool changed = false;
    for (PlaylistItem& item : p.Private.Items) {
      auto it = prefixes.find(item.StorageRootID);
      if (it == prefixes.end()) continue;
      ZV_ASSIGN_OR_RETURN(auto rel, rebaseRelative(it->second, item.RelativePath));
      item.StorageRootID = parent.ID;
      item.RelativePath = rel;
      changed = true;
    }
    // Playlists with no item in a moved root keep their seal and their update time.
    if (!changed) continue;
    ZV_ASSIGN_OR_RETURN(auto sealed, c.seal("playlists", p.ID, p.MetadataVersion, encodePlaylistPrivate(p.Private)));
    playlistUpdates.push_back({p.ID, std::move(sealed)});
  }
  return base::Ok();
}

base::Status rootRebase::planTombstones() {
  ZV_ASSIGN_OR_RETURN(auto tombstones, c.ListMediaTombstones(ctx));
  for (MediaTombstone& t : tombstones) {
    if (!prefixes.contains(t.Private.StorageRootID)) continue;
    t.Private.StorageRootID = parent.ID;
    // Needs the complete map, so this step comes after planAssets and planIndexIdentities. An
    // identity not in the map stays as it is, while the root still changes to the parent.
    if (auto it = identities.find(t.Private.MediaIdentity); it != identities.end()) {
      t.Private.MediaIdentity = it->second;
    }
    ZV_ASSIGN_OR_RETURN(auto sealed,
                        c.seal("media_tombstones", t.ID, t.Private.Version, encodeMediaTombstonePrivate(t.Private)));
    tombstoneUpdates.push_back({t.ID, std::move(sealed)});
  }
  return base::Ok();
}

// Per-media user data of both scopes, through the same identity map: the
// Family Library keys its rows by media identity too, and would lose the
// unprotected media of a promoted root otherwise.
base::Status rootRebase::planUserData() {
  for (const char* table : {kMediaUserTable, kFamilyMediaUserTable}) {
    ZV_ASSIGN_OR_RETURN(auto rows, c.listScopedMediaUsers(ctx, table));
    userTable t{table, moveMediaUsers(rows, identities, now), {}};
    for (const MediaUserRecord& r : t.moves.upserts) {
      // Each table seals under its own name, so the same media id in the two scopes gets two
      // separate seals.
      ZV_ASSIGN_OR_RETURN(auto sealed, c.seal(table, r.ID, r.MetadataVersion, encodeMediaUserPrivate(r.Private)));
      t.sealed.push_back(std::move(sealed));
    }
    users.push_back(std::move(t));
  }
  return base::Ok();
}

// Family visibility: the visible flag follows the item.
base::Status rootRebase::planVisibility() {
  FamilyVisibilitySet visibility = c.FamilyVisibility(ctx);
  // An unreadable visibility set stops the rebase here, before anything is written, instead of
  // passing for an empty one.
  if (visibility.err) return visibility.err;
  for (const auto& [oldID, newID] : identities) {
    if (oldID == newID) continue;
    auto it = visibility.Visible.find(oldID);
    if (it == visibility.Visible.end()) continue;
    visibilityMoves.emplace_back(oldID, newID);
    // Visible if any of the items meeting at the new identity was visible. A first lookup creates
    // the entry as false, which leaves the OR unaffected.
    visibleAt[newID] = visibleAt[newID] || it->second;
  }
  return base::Ok();
}

// Thumbnails and compatibility verdicts keyed by a media identity (those of
// unprotected media; an asset's stay under its asset id).
base::Status rootRebase::planRekeyedRows() {
  for (const char* table : {"media_thumbnails", "compatibility_verdicts"}) {
    auto rows =
        c.db->Query(ctx, std::string("SELECT asset_id,metadata_version,protected,created_ms,updated_ms FROM ") + table);
    if (!rows.ok()) return rows.error();
    std::vector<rekeyedRow> found;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(auto next, rows->Next());
      if (!next) break;
      sql::Row row = rows->Current();
      ZV_ASSIGN_OR_RETURN(auto id, row.Text(0));
      auto it = identities.find(id);
      // Asset ids are not in the map, so rows of protected media are passed over here.
      if (it == identities.end() || it->second == id) continue;
      auto version = row.Int64(1);
      auto blob = row.Blob(2);
      auto created = row.Int64(3);
      auto updated = row.Int64(4);
      if (!version.ok() || !blob.ok() || !created.ok() || !updated.ok()) return ErrInvalidRecord;
      found.push_back({table, id, it->second, *version, *created, *updated, std::move(*blob)});
    }
    // The matches are collected first and the cursor is closed before the resealing starts.
    rows->Close();
    for (rekeyedRow& r : found) {
      const auto version = static_cast<std::uint16_t>(r.version);
      // The associated data names table, id and version, so a blob opens only under the id it was
      // sealed for. Copying the bytes to the new id would leave a row that cannot be opened.
      const std::string aad = recordAAD(r.table, r.oldID, version);
      ZV_ASSIGN_OR_RETURN(auto plain, secureblob::Open(r.sealed, base::AsBytes(aad), c.key));
      std::string text(base::AsString(plain.view()));
      ZV_ASSIGN_OR_RETURN(auto sealed, sealRecord(c.key, r.table, r.newID, version, text, nullptr));
      r.sealed = std::move(sealed);
      r.updatedMS = now;
      rekeyed.push_back(std::move(r));
    }
  }
  return base::Ok();
}

// Saved moments: the rows under each old identity move to the new.
base::Result<std::vector<savedMomentMove>> Catalogue::readRebasedSavedMoments(
    const base::Context& ctx, const std::map<std::string, std::string>& identities) {
  std::vector<savedMomentMove> out;
  for (const auto& [oldID, newID] : identities) {
    if (oldID == newID) continue;
    auto created = db->QueryRow(ctx, "SELECT created_ms FROM saved_moment_media WHERE media_id=?", {oldID});
    // The saved_moment_media row is the parent of an identity's moments; without one there is
    // nothing to move.
    if (!created.ok()) {
      if (base::Is(created.error(), sql::ErrNoRows)) continue;
      return created.error();
    }
    ZV_ASSIGN_OR_RETURN(auto createdMS, created->Int64(0));
    savedMomentMove move{oldID, newID, createdMS, {}};
    auto addRows = [&](auto list) -> base::Status {
      if (!list.ok()) return list.error();
      for (auto& r : *list) {
        using Record = std::decay_t<decltype(r)>;
        // The media id is also inside these records, so it is changed before sealing, unlike in
        // the rekeyed rows above.
        r.Private.MediaID = move.newID;
        ZV_ASSIGN_OR_RETURN(auto sealed,
                            seal(momentRows<Record>::table, r.ID, r.MetadataVersion, encodeSavedMomentPrivate(r.Private)));
        move.rows.push_back({momentRows<Record>::table, r.ID, std::move(sealed)});
      }
      return base::Ok();
    };
    ZV_TRY(addRows(ListMediaMarkers(ctx, oldID)));
    ZV_TRY(addRows(ListMediaSkipRanges(ctx, oldID)));
    ZV_TRY(addRows(ListSavedPlaybackSessions(ctx, oldID)));
    out.push_back(std::move(move));
  }
  return out;
}

base::Status rootRebase::planMoments() {
  ZV_ASSIGN_OR_RETURN(auto moves, c.readRebasedSavedMoments(ctx, identities));
  moments = std::move(moves);
  return base::Ok();
}

// The writes, in one transaction.
base::Status rootRebase::write() {
  auto tx = c.db->Begin(ctx);
  if (!tx.ok()) return base::Errorf("catalogue: begin storage-root rebase: %w", tx.error());
  // The first failing statement returns from write(), and the uncommitted transaction rolls back
  // as it goes out of scope.
  auto exec = [&](std::string_view statement, const sql::Args& args) -> base::Status {
    ZV_TRY(tx->Exec(ctx, statement, args));
    return base::Ok();
  };
  // The parent is made active even if it was not before.
  ZV_TRY(exec("UPDATE storage_roots SET protected=?,active=1 WHERE id=?", {rootSealed, parent.ID}));
  for (const auto& [id, prefix] : prefixes) {
    // Children are kept as inactive rows, not deleted.
    if (id != parent.ID) ZV_TRY(exec("UPDATE storage_roots SET active=0 WHERE id=?", {id}));
  }
  for (const auto& [a, sealed] : assetUpdates) {
    ZV_TRY(exec("UPDATE assets SET storage_root_id=?,protected=?,updated_ms=? WHERE id=?",
                {a.StorageRootID, sealed, now, a.ID}));
  }
  // Includes the parent, whose old index rows and folder records go too. This has to precede the
  // insert below, which reuses the id of one of the deleted folder records.
  for (const auto& [id, prefix] : prefixes) {
    ZV_TRY(exec("DELETE FROM media_index WHERE storage_root_id=?", {id}));
    ZV_TRY(exec("DELETE FROM folder_manifests WHERE storage_root_id=?", {id}));
  }
  if (merged) {
    const FolderRecord& m = merged->first;
    ZV_TRY(exec("INSERT INTO folder_manifests(id,storage_root_id,metadata_version,state,protected,created_ms,updated_ms) "
                "VALUES(?,?,?,?,?,?,?)",
                {m.ID, parent.ID, m.MetadataVersion, m.State, merged->second, m.CreatedUnixMS, m.UpdatedUnixMS}));
  }
  for (const sealedRow& p : playlistUpdates) {
    ZV_TRY(exec("UPDATE playlists SET protected=?,updated_ms=? WHERE id=?", {p.sealed, now, p.id}));
  }
  for (const sealedRow& t : tombstoneUpdates) {
    ZV_TRY(exec("UPDATE media_tombstones SET protected=?,updated_ms=? WHERE id=?", {t.sealed, now, t.id}));
  }
  for (const userTable& t : users) {
    const std::string table = t.table;
    // Deletions come before upserts in each table, so a row landing on an id that another row
    // leaves is not removed again.
    for (const std::string& id : t.moves.deletions) ZV_TRY(exec("DELETE FROM " + table + " WHERE id=?", {id}));
    for (std::size_t i = 0; i < t.moves.upserts.size(); ++i) {
      const MediaUserRecord& r = t.moves.upserts[i];
      // A conflict means a row stayed at the target. Its content was merged during planning, so
      // replacing the blob loses nothing, and the earlier creation time is kept.
      ZV_TRY(exec("INSERT INTO " + table +
                      "(id,metadata_version,protected,created_ms,updated_ms) VALUES(?,?,?,?,?) "
                      "ON CONFLICT(id) DO UPDATE SET metadata_version=excluded.metadata_version,"
                      "protected=excluded.protected,created_ms=MIN(" +
                      table + ".created_ms,excluded.created_ms),updated_ms=excluded.updated_ms",
                  {r.ID, r.MetadataVersion, t.sealed[i], r.CreatedUnixMS, r.UpdatedUnixMS}));
    }
  }
  // Old flags go first here too, so a target that is itself an old identity starts empty. MAX then
  // keeps a row that stays at the target visible if it already was.
  for (const auto& [oldID, newID] : visibilityMoves) {
    ZV_TRY(exec("DELETE FROM family_visibility WHERE media_id=?", {oldID}));
  }
  for (const auto& [newID, visible] : visibleAt) {
    ZV_TRY(exec("INSERT INTO family_visibility(media_id,visible,updated_ms) VALUES(?,?,?) "
                "ON CONFLICT(media_id) DO UPDATE SET visible=MAX(family_visibility.visible,excluded.visible),"
                "updated_ms=excluded.updated_ms",
                {newID, visible, now}));
  }
  // Every old key goes before any new one lands, so a key that is both one
  // item's old identity and another's new one ends with the right row.
  for (const rekeyedRow& r : rekeyed) {
    ZV_TRY(exec("DELETE FROM " + r.table + " WHERE asset_id=?", {r.oldID}));
  }
  for (const rekeyedRow& r : rekeyed) {
    // There is no merging here: a row already at the new id is replaced by the moved one.
    ZV_TRY(exec("INSERT OR REPLACE INTO " + r.table +
                    "(asset_id,metadata_version,protected,created_ms,updated_ms) VALUES(?,?,?,?,?)",
                {r.newID, r.version, r.sealed, r.createdMS, r.updatedMS}));
  }
  // Saved moments move in two stages through a private staging id, so a
  // move onto an identity that another move vacates never has its rows
  // deleted with that identity's parent row.
  std::vector<std::string> staging;
  for (const savedMomentMove& m : moments) {
    staging.push_back("rebase-" + base::NewRandomID());
    // The staging parent is inserted before any row points to it, and the old parent is deleted
    // only after its rows have left.
    ZV_TRY(exec("INSERT INTO saved_moment_media(media_id,created_ms) VALUES(?,?)", {staging.back(), m.createdMS}));
    for (const savedMomentRowUpdate& r : m.rows) {
      // The seal already names the new identity while the column still holds the staging id. The
      // second stage brings them into line before the commit.
      ZV_TRY(exec("UPDATE " + r.table + " SET media_id=?,protected=?,updated_ms=? WHERE id=?",
                  {staging.back(), r.sealed, now, r.id}));
    }
    ZV_TRY(exec("DELETE FROM saved_moment_media WHERE media_id=?", {m.oldID}));
  }
  for (std::size_t i = 0; i < moments.size(); ++i) {
    const savedMomentMove& m = moments[i];
    // The target can exist already, because it stays in place or because an earlier move shares
    // it. Its creation time is then kept and the rows join it.
    ZV_TRY(exec("INSERT INTO saved_moment_media(media_id,created_ms) VALUES(?,?) ON CONFLICT(media_id) DO NOTHING",
                {m.newID, m.createdMS}));
    for (const savedMomentRowUpdate& r : m.rows) {
      ZV_TRY(exec("UPDATE " + r.table + " SET media_id=? WHERE id=?", {m.newID, r.id}));
    }
    // staging[i] belongs to moments[i], as the first loop added one id per move. By now its rows
    // have left it.
    ZV_TRY(exec("DELETE FROM saved_moment_media WHERE media_id=?", {staging[i]}));
  }
  if (auto st = tx->Commit(ctx); !st.ok()) return base::Errorf("catalogue: commit storage-root rebase: %w", st.error());
  return base::Ok();
}

// Assets and index come first because they build the identity map that tombstones, user data,
// visibility, rekeyed rows and moments read. A failure in any planning step returns with the
// database unchanged.
base::Status Catalogue::RebaseStorageRoots(const base::Context& ctx, const std::map<std::string, std::string>& children,
                                           StorageRoot parent) {
  rootRebase rebase(*this, ctx);
  ZV_TRY(rebase.readInput(children, std::move(parent)));
  ZV_TRY(rebase.planAssets());
  ZV_TRY(rebase.planIndexIdentities());
  ZV_TRY(rebase.planFolderRecord());
  ZV_TRY(rebase.planPlaylists());
  ZV_TRY(rebase.planTombstones());
  ZV_TRY(rebase.planUserData());
  ZV_TRY(rebase.planVisibility());
  ZV_TRY(rebase.planRekeyedRows());
  ZV_TRY(rebase.planMoments());
  return rebase.write();
}

}  // namespace zelvane::catalogue
