/*
 * Keeps playlists as sealed rows: the id, version and times are stored beside the seal, while the
 * name and items are encoded as JSON and sealed. Writing validates, encodes, seals and upserts;
 * reading goes the opposite way and validates again at the end. Listing fetches the ids first and
 * then reads each playlist through GetPlaylist. Sealing and opening are both given the table name,
 * id and metadata version, so these must agree.
 */
#include "catalogue/playlists.h"

#include <set>

#include "base/format.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/list_ids.h"
#include "catalogue/playlist_codec.h"
#include "catalogue/record_rows.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {

constexpr std::string_view kPlaylistTable = "playlists";
// Both the metadata version and the version inside the sealed JSON must equal this. Raising it
// alone would make stored playlists fail validation when read.
constexpr std::uint16_t kPlaylistVersion = 1;

constexpr auto itemFields = [](auto& f, auto& item) {
  f.Name("id", item.ID);
  f.Name("storage_root_id", item.StorageRootID);
  f.Name("relative_path", item.RelativePath);
};

// One field list drives both encoding and decoding, which keeps the two in step. Its order is also
// the order of the JSON keys.
constexpr auto playlistFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.Name("name", p.Name);
  f.ObjectList("items", p.Items, itemFields);
};

json::Writer encode(const PlaylistPrivate& p) { return json::encodeFields(p, playlistFields); }

base::Status decode(const json::Reader& r, PlaylistPrivate& p) { return json::decodeFields(r, p, playlistFields); }

}  // namespace

json::Writer encodePlaylistPrivate(const PlaylistPrivate& p) { return encode(p); }

bool validPlaylist(const Playlist& p) {
  if (!validID(p.ID) || p.MetadataVersion != kPlaylistVersion || p.Private.Version != kPlaylistVersion) return false;
  // A name of nothing but white space is refused, yet the limit counts the bytes as given: 78
  // letters between two spaces make 80 and pass.
  if (base::TrimSpace(p.Private.Name).empty() || p.Private.Name.size() > kMaxPlaylistNameBytes) return false;
  std::set<std::string_view> seen;
  for (const PlaylistItem& item : p.Private.Items) {
    if (!validID(item.ID) || !validID(item.StorageRootID) || item.RelativePath.empty()) return false;
    // Only item ids must be unique; the same path may appear under two ids.
    if (!seen.insert(item.ID).second) return false;
  }
  return true;
}

base::Status Catalogue::PutPlaylist(const base::Context& ctx, Playlist playlist) {
  if (!validPlaylist(playlist)) return ErrInvalidRecord;
  const std::int64_t now = nowUnixMilli();
  // Zero means not set. For a playlist already stored, the upsert keeps the first creation time.
  if (playlist.CreatedUnixMS == 0) playlist.CreatedUnixMS = now;
  auto sealed = seal(kPlaylistTable, playlist.ID, playlist.MetadataVersion, encode(playlist.Private));
  if (!sealed.ok()) return sealed.error();
  auto st = upsertRecordRow(ctx, *db, kPlaylistTable, playlist.ID, playlist.MetadataVersion, *sealed, playlist.CreatedUnixMS,
                            now);
  if (!st.ok()) return base::Errorf("catalogue: put playlist: %w", st.error());
  return base::Ok();
}

base::Result<Playlist> Catalogue::GetPlaylist(const base::Context& ctx, std::string_view id) {
  if (!validID(id)) return ErrInvalidRecord;
  auto row = selectRecordRow(ctx, *db, kPlaylistTable, id);
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return base::Errorf("catalogue: get playlist: %w", row.error());
  }
  auto reader = open(kPlaylistTable, id, row->metadataVersion, row->sealed);
  if (!reader.ok()) return reader.error();
  Playlist playlist;
  ZV_TRY(decode(*reader, playlist.Private));
  playlist.ID = std::string(id);
  playlist.MetadataVersion = row->metadataVersion;
  playlist.CreatedUnixMS = row->createdMS;
  playlist.UpdatedUnixMS = row->updatedMS;
  // A record can open and decode and still break the rules, so it is checked once its columns are
  // filled in.
  if (!validPlaylist(playlist)) return ErrInvalidRecord;
  return playlist;
}

base::Result<std::vector<Playlist>> Catalogue::ListPlaylists(const base::Context& ctx) {
  static const IDListErrors kErrors{"catalogue: list playlists: %w", nullptr, nullptr};
  auto ids = readIDs(ctx, *db, "SELECT id FROM playlists ORDER BY created_ms, id", &kErrors);
  if (!ids.ok()) return ids.error();
  std::vector<Playlist> out;
  out.reserve(ids->size());
  for (const std::string& id : *ids) {
    auto p = GetPlaylist(ctx, id);
    // One unreadable playlist fails the whole listing; no partial list is returned.
    if (!p.ok()) return p.error();
    out.push_back(std::move(*p));
  }
  return out;
}

base::Status Catalogue::DeletePlaylist(const base::Context& ctx, std::string_view id) {
  if (!validID(id)) return ErrInvalidRecord;
  auto n = deleteRecordRow(ctx, *db, kPlaylistTable, id);
  if (!n.ok()) return base::Errorf("catalogue: delete playlist: %w", n.error());
  if (*n != 1) return ErrNotFound;
  return base::Ok();
}

}  // namespace zelvane::catalogue
