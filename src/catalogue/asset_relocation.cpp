// The catalogue side of reconnecting moved protected media: the asset, its
// index row, the playlist items and the per-media data keyed by its media
// identity move to the root where its protected file was found, in one
// transaction. Every row is read and sealed before the transaction begins
// (the caller holds the library's main lock), so a refusal or a failed
// read writes nothing, and the transaction moves everything or nothing.
#include <algorithm>
#include <map>
#include <optional>

#include "base/text.h"
#include "catalogue/asset_codec.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "catalogue/media_index_codec.h"
#include "catalogue/playlist_codec.h"
#include "catalogue/rekey_codecs.h"
#include "catalogue/roots_codec.h"
#include "catalogue/sqlite.h"
#include "paths/paths.h"

namespace zelvane::catalogue {

namespace {

struct sealedPlaylist {
  std::string id;
  base::Bytes sealed;
};

// One scope's per-media user row moving from the old identity to the new,
// merged with a row already there.
struct userMove {
  std::string table;
  MediaUserRecord record;
  base::Bytes sealed;
};

// Two relative paths name the same file: equal identity forms (cleaned,
// ignoring case).
bool samePlace(std::string_view a, std::string_view b) {
  auto fa = paths::IdentityForm(a);
  auto fb = paths::IdentityForm(b);
  return fa.ok() && fb.ok() && *fa == *fb;
}

// The found file's path under the destination root, cleaned; an empty
// answer for a blank, absolute or escaping path.
std::string cleanProtectedRelative(std::string_view rel) {
  if (base::TrimSpace(rel).empty() || rel[0] == '/' || rel[0] == '\\') return "";
  auto clean = paths::CanonicalRelative(rel);
  if (!clean.ok() || *clean == "." || *clean == ".." || clean->starts_with("..\\")) return "";
  return std::move(*clean);
}

// The items that list the file at rel under the from root take the
// destination root (their id and path stay); the playlists so changed,
// each once. With the destination the from root they are changed all the
// same, and resealed unchanged.
std::vector<Playlist*> relocatePlaylistReferences(std::vector<Playlist>& playlists, std::string_view fromRootID,
                                                  std::string_view destinationID, std::string_view rel) {
  std::vector<Playlist*> changed;
  for (Playlist& p : playlists) {
    bool listed = false;
    for (PlaylistItem& item : p.Private.Items) {
      if (item.StorageRootID != fromRootID || !samePlace(item.RelativePath, rel)) continue;
      item.StorageRootID = std::string(destinationID);
      listed = true;
    }
    if (listed) changed.push_back(&p);
  }
  return changed;
}

}  // namespace

base::Result<std::optional<std::pair<MediaUserRecord, base::Bytes>>> Catalogue::relocateMediaUserIdentity(
    const base::Context& ctx, std::string_view table, const std::string& oldID, const std::string& newID) {
  using planned = std::optional<std::pair<MediaUserRecord, base::Bytes>>;
  auto moving = getScopedMediaUser(ctx, table, oldID);
  if (!moving.ok()) {
    if (base::Is(moving.error(), ErrNotFound)) return planned{};
    return moving.error();
  }
  MediaUserRecord moved = std::move(*moving);
  moved.ID = newID;
  auto there = getScopedMediaUser(ctx, table, newID);
  if (there.ok()) {
    // The earlier creation and the later update stay; no time is stamped.
    const std::int64_t updated = std::max(there->UpdatedUnixMS, moved.UpdatedUnixMS);
    moved = mergeMediaUsers(*there, moved);
    moved.UpdatedUnixMS = updated;
  } else if (!base::Is(there.error(), ErrNotFound)) {
    return there.error();
  }
  ZV_ASSIGN_OR_RETURN(auto sealed, seal(table, newID, moved.MetadataVersion, encodeMediaUserPrivate(moved.Private)));
  return planned{std::pair{std::move(moved), std::move(sealed)}};
}

// What follows a protected item's media identity from one root to
// another: the playlists that list it, its user data of both scopes and
// its saved moments, each read and sealed for the new identity.
struct relocationMoves {
  std::string oldIdentity;
  std::vector<sealedPlaylist> playlists;
  std::vector<userMove> users;
  std::vector<savedMomentMove> moments;
};

base::Result<relocationMoves> Catalogue::planRelocationMoves(const base::Context& ctx, std::string_view fromRootID,
                                                             std::string_view destinationID, std::string_view rel) {
  relocationMoves out;
  ZV_ASSIGN_OR_RETURN(out.oldIdentity, MediaIdentity(fromRootID, rel));
  ZV_ASSIGN_OR_RETURN(auto newIdentity, MediaIdentity(destinationID, rel));

  // Playlist items that listed the asset under the from root.
  ZV_ASSIGN_OR_RETURN(auto all, ListPlaylists(ctx));
  for (Playlist* p : relocatePlaylistReferences(all, fromRootID, destinationID, rel)) {
    ZV_ASSIGN_OR_RETURN(auto sealed, seal("playlists", p->ID, p->MetadataVersion, encodePlaylistPrivate(p->Private)));
    out.playlists.push_back({p->ID, std::move(sealed)});
  }

  // Per-media user data of both scopes and the saved moments follow the
  // media identity; with the destination the from root they stay.
  if (out.oldIdentity != newIdentity) {
    for (const char* table : {kMediaUserTable, kFamilyMediaUserTable}) {
      ZV_ASSIGN_OR_RETURN(auto planned, relocateMediaUserIdentity(ctx, table, out.oldIdentity, newIdentity));
      if (planned) out.users.push_back({table, std::move(planned->first), std::move(planned->second)});
    }
    ZV_ASSIGN_OR_RETURN(out.moments, readRebasedSavedMoments(ctx, {{out.oldIdentity, newIdentity}}));
  }
  return out;
}

base::Status Catalogue::applyRelocationMoves(const base::Context& ctx, sql::Conn& tx, const relocationMoves& moves) {
  auto exec = [&](std::string_view statement, const sql::Args& args) -> base::Result<std::int64_t> {
    return tx.Exec(ctx, statement, args);
  };
  for (const sealedPlaylist& p : moves.playlists) {
    ZV_TRY(exec("UPDATE playlists SET protected=? WHERE id=?", {p.sealed, p.id}));
  }

  for (const userMove& u : moves.users) {
    const std::string& table = u.table;
    ZV_TRY(exec("INSERT INTO " + table +
                    "(id,metadata_version,protected,created_ms,updated_ms) VALUES(?,?,?,?,?) "
                    "ON CONFLICT(id) DO UPDATE SET metadata_version=excluded.metadata_version,"
                    "protected=excluded.protected,created_ms=MIN(" +
                    table + ".created_ms,excluded.created_ms),updated_ms=MAX(" + table +
                    ".updated_ms,excluded.updated_ms)",
                {u.record.ID, u.record.MetadataVersion, u.sealed, u.record.CreatedUnixMS, u.record.UpdatedUnixMS}));
    ZV_TRY(exec("DELETE FROM " + table + " WHERE id=?", {moves.oldIdentity}));
  }

  for (const savedMomentMove& m : moves.moments) {
    ZV_TRY(exec("INSERT INTO saved_moment_media(media_id,created_ms) VALUES(?,?) ON CONFLICT(media_id) DO NOTHING",
                {m.newID, m.createdMS}));
    for (const savedMomentRowUpdate& r : m.rows) {
      ZV_TRY(exec("UPDATE " + r.table + " SET media_id=?,protected=? WHERE id=?", {m.newID, r.sealed, r.id}));
    }
    ZV_TRY(exec("DELETE FROM saved_moment_media WHERE media_id=?", {m.oldID}));
  }
  return base::Ok();
}

base::Status Catalogue::RelocateProtectedAsset(const base::Context& ctx, std::string_view assetID,
                                               std::string_view fromRootID, std::string_view protectedRelative,
                                               StorageRoot destination) {
  // Preparation: everything read, checked and sealed.
  const std::string protectedPath = cleanProtectedRelative(protectedRelative);
  if (!validID(assetID) || !validID(fromRootID) || !validID(destination.ID) ||
      base::TrimSpace(destination.Path).empty() || protectedPath.empty()) {
    return ErrInvalidRecord;
  }
  ZV_ASSIGN_OR_RETURN(Asset asset, GetAsset(ctx, assetID));
  if (asset.StorageRootID != fromRootID || asset.State == kAssetHidden || asset.State == kAssetRestored) {
    return ErrInvalidRecord;
  }
  const std::string& rel = asset.Private.RelativePath;

  destination.Active = true;
  destination.Unavailable = false;
  destination.AvailabilityReason = kAvailableOriginal;
  if (destination.OriginalPath.empty()) destination.OriginalPath = destination.Path;
  if (destination.CreatedUnixMS == 0) destination.CreatedUnixMS = nowUnixMilli();
  ZV_ASSIGN_OR_RETURN(auto rootSealed, seal("storage_roots", destination.ID, 1,
                                            encodeStorageRootPrivate(storageRootPrivateOf(destination))));

  asset.StorageRootID = destination.ID;
  asset.State = std::string(asset.Private.ProtectionMode == "fast" ? kAssetConcealed : kAssetEncrypted);
  asset.Private.ProtectedPath = protectedPath;
  ZV_ASSIGN_OR_RETURN(auto assetSealed,
                      seal("assets", asset.ID, asset.MetadataVersion, encodeAssetPrivate(asset.Private)));

  std::optional<IndexedMedia> row;
  base::Bytes rowSealed;
  std::array<std::uint8_t, 32> rowToken{};
  if (auto found = GetIndexedMedia(ctx, assetID); found.ok()) {
    if (found->Private.Kind != kMediaIndexProtected || found->Private.AssetID != asset.ID ||
        !samePlace(found->Private.RelativePath, rel)) {
      return ErrInvalidRecord;
    }
    row = std::move(*found);
    row->StorageRootID = destination.ID;
    row->Private.Unavailable = false;
    ZV_ASSIGN_OR_RETURN(auto sealed,
                        seal("media_index", row->ID, row->MetadataVersion, encodeMediaIndexPrivate(row->Private)));
    rowSealed = std::move(sealed);
    ZV_ASSIGN_OR_RETURN(rowToken, mediaPathToken(destination.ID, row->Private.RelativePath));
  } else if (!base::Is(found.error(), ErrNotFound)) {
    return found.error();
  }

  // The path token is unique over the index: a plain file's row that the
  // destination's refresh left at the asset's path would refuse the moved
  // row, and would list the same place twice once the asset is active
  // there. It goes in the same transaction; its id is the new identity, so
  // its user data merges with the asset's below.
  std::string staleRow;
  {
    ZV_ASSIGN_OR_RETURN(auto token, mediaPathToken(destination.ID, row ? row->Private.RelativePath : rel));
    auto there = db->QueryRow(ctx, "SELECT id FROM media_index WHERE path_token=?",
                              {base::ByteView(token.data(), token.size())});
    if (there.ok()) {
      ZV_ASSIGN_OR_RETURN(auto id, there->Text(0));
      if (id != asset.ID) {
        ZV_ASSIGN_OR_RETURN(auto other, GetIndexedMedia(ctx, id));
        if (other.Private.Kind == kMediaIndexUnprotected) staleRow = id;
      }
    } else if (!base::Is(there.error(), sql::ErrNoRows)) {
      return there.error();
    }
  }

  ZV_ASSIGN_OR_RETURN(relocationMoves moves, planRelocationMoves(ctx, fromRootID, destination.ID, rel));

  // The transaction.
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return base::Errorf("catalogue: begin protected asset relocation: %w", tx.error());
  auto exec = [&](std::string_view statement, const sql::Args& args) -> base::Result<std::int64_t> {
    return tx->Exec(ctx, statement, args);
  };

  auto present = tx->QueryRow(ctx, "SELECT 1 FROM storage_roots WHERE id=?", {destination.ID});
  if (present.ok()) {
    if (auto r = exec("UPDATE storage_roots SET protected=?,active=1 WHERE id=?", {rootSealed, destination.ID});
        !r.ok()) {
      return base::Errorf("catalogue: refresh relocation root: %w", r.error());
    }
  } else if (base::Is(present.error(), sql::ErrNoRows)) {
    if (auto r = exec("INSERT INTO storage_roots(id,protected,created_ms,active) VALUES(?,?,?,1)",
                      {destination.ID, rootSealed, destination.CreatedUnixMS});
        !r.ok()) {
      return base::Errorf("catalogue: add relocation root: %w", r.error());
    }
  } else {
    return present.error();
  }

  auto moved = exec("UPDATE assets SET state=?,storage_root_id=?,protected=? WHERE id=? AND storage_root_id=?",
                    {asset.State, destination.ID, assetSealed, asset.ID, fromRootID});
  if (!moved.ok()) return base::Errorf("catalogue: relocate protected asset: %w", moved.error());
  if (*moved != 1) return ErrNotFound;

  if (!staleRow.empty()) ZV_TRY(exec("DELETE FROM media_index WHERE id=?", {staleRow}));
  if (row) {
    auto r = exec("UPDATE media_index SET storage_root_id=?,path_token=?,protected=? WHERE id=? AND storage_root_id=?",
                  {destination.ID, base::ByteView(rowToken.data(), rowToken.size()), rowSealed, row->ID,
                   fromRootID});
    if (!r.ok()) return base::Errorf("catalogue: relocate protected media index: %w", r.error());
    if (*r != 1) return ErrNotFound;
  }

  ZV_TRY(applyRelocationMoves(ctx, *tx, moves));

  if (auto st = tx->Commit(ctx); !st.ok()) {
    return base::Errorf("catalogue: commit protected asset relocation: %w", st.error());
  }
  return base::Ok();
}

base::Status Catalogue::RecoverProtectedAssetFromRoot(const base::Context& ctx, Asset asset,
                                                      std::string_view fromRootID,
                                                      const std::vector<std::string>& tombstoneIDs) {
  // Preparation, as for a relocation: everything read and sealed first.
  if (!validID(fromRootID) || cleanProtectedRelative(asset.Private.ProtectedPath).empty()) return ErrInvalidRecord;
  ZV_ASSIGN_OR_RETURN(relocationMoves moves,
                      planRelocationMoves(ctx, fromRootID, asset.StorageRootID, asset.Private.RelativePath));
  return recoverProtectedAsset(ctx, std::move(asset), tombstoneIDs, fromRootID, &moves);
}

}  // namespace zelvane::catalogue
