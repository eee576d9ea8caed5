/*
 * Stores storage roots as rows that keep id, creation time and active flag in plain columns and
 * put everything else into one sealed JSON blob. Writes project a StorageRoot onto
 * StorageRootPrivate, encode it and seal it under the table name, root id and record version.
 * Reads reverse that path and fill in defaults, and both list methods load their roots through the
 * same single-row read. Deactivation touches just the plain flag, and clears the root's media
 * index rows in the same transaction.
 */
#include "catalogue/roots.h"

#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/list_ids.h"
#include "catalogue/roots_codec.h"
#include "catalogue/sqlite.h"
#include "paths/paths.h"

namespace zelvane::catalogue {

namespace {

// Also passed to seal and open, so a record has to be opened with the same table name it was
// sealed with.
constexpr std::string_view kRootsTable = "storage_roots";
// Checked twice on reading: by open, and against the version inside the JSON. The rebase seals a
// parent root with a literal 1, which has to change together with this.
constexpr std::uint16_t kRootVersion = 1;

}  // namespace

// ID, CreatedUnixMS and Active are left out because they live in plain columns. A new sealed field
// has to be added here, in the field list below and in the copy in getStorageRootOn, or it is lost
// on a round trip.
StorageRootPrivate storageRootPrivateOf(const StorageRoot& r) {
  StorageRootPrivate p;
  p.Version = kRootVersion;
  p.Path = r.Path;
  p.OriginalPath = r.OriginalPath;
  p.VolumeID = r.VolumeID;
  p.VolumeSerialID = r.VolumeSerialID;
  p.VolumeLabel = r.VolumeLabel;
  p.VolumeCapacity = r.VolumeCapacity;
  p.VolumeKind = r.VolumeKind;
  p.VolumeRelative = r.VolumeRelative;
  p.Unavailable = r.Unavailable;
  p.AvailabilityReason = r.AvailabilityReason;
  p.Restricted = r.Restricted;
  return p;
}

namespace {

// One list drives both encoding and decoding, so the two directions cannot drift apart in key
// names or field kinds.
constexpr auto storageRootPrivateFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.Name("path", p.Path);
  f.NameOmit("original_path", p.OriginalPath);
  f.NameOmit("volume_id", p.VolumeID);
  f.NameOmit("volume_serial_id", p.VolumeSerialID);
  // The label is a fact the system reports, not a name we look things up by.
  f.TextOmit("volume_label", p.VolumeLabel);
  f.UintOmit("volume_capacity", p.VolumeCapacity);
  f.TextOmit("volume_kind", p.VolumeKind);
  f.NameOmit("volume_relative", p.VolumeRelative);
  f.BoolOmit("unavailable", p.Unavailable);
  f.TextOmit("availability_reason", p.AvailabilityReason);
  f.BoolOmit("restricted", p.Restricted);
};

base::Status decode(const json::Reader& r, StorageRootPrivate& p) {
  return json::decodeFields(r, p, storageRootPrivateFields);
}

}  // namespace

json::Writer encodeStorageRootPrivate(const StorageRootPrivate& p) {
  return json::encodeFields(p, storageRootPrivateFields);
}

// The root is taken by value and just a status comes back, so a caller that needs the id
// afterwards must set root.ID itself.
base::Status Catalogue::AddStorageRoot(const base::Context& ctx, StorageRoot root) {
  if (root.ID.empty()) {
    root.ID = NewID();
  } else if (!validID(root.ID)) {
    return ErrInvalidRecord;
  }
  // Zero means "not set"; any other time is kept, which lets a caller carry over an earlier
  // creation time.
  if (root.CreatedUnixMS == 0) root.CreatedUnixMS = nowUnixMilli();
  if (root.Path.empty()) return ErrInvalidRecord;
  if (root.OriginalPath.empty()) root.OriginalPath = root.Path;
  // A new root starts active whatever the caller passed in.
  root.Active = true;
  // Sealing comes after the id and the defaults are settled, since the blob is tied to the id and
  // carries the paths.
  auto sealed = seal(kRootsTable, root.ID, kRootVersion, encodeStorageRootPrivate(storageRootPrivateOf(root)));
  if (!sealed.ok()) return sealed.error();
  auto r = db->Exec(ctx, "INSERT INTO storage_roots(id, protected, created_ms, active) VALUES(?, ?, ?, ?)",
                    {root.ID, *sealed, root.CreatedUnixMS, 1});
  if (!r.ok()) return base::Errorf("catalogue: insert storage root: %w", r.error());
  return base::Ok();
}

// Takes the connection as a parameter, so the same read can run on a connection other than the
// catalogue's own.
base::Result<StorageRoot> Catalogue::getStorageRootOn(const base::Context& ctx, sql::Conn& conn, std::string_view id) {
  auto row = conn.QueryRow(ctx, "SELECT protected, created_ms, active FROM storage_roots WHERE id = ?", {id});
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return base::Errorf("catalogue: select storage root: %w", row.error());
  }
  auto sealed = row->Blob(0);
  if (!sealed.ok()) return base::Errorf("catalogue: select storage root: %w", sealed.error());
  auto created = row->Int64(1);
  if (!created.ok()) return base::Errorf("catalogue: select storage root: %w", created.error());
  auto active = row->Int64(2);
  if (!active.ok()) return base::Errorf("catalogue: select storage root: %w", active.error());

  // The id used here is the one asked for, so a blob sealed for another root's id does not match
  // this row.
  auto reader = open(kRootsTable, id, kRootVersion, *sealed);
  if (!reader.ok()) return reader.error();
  StorageRootPrivate p;
  ZV_TRY(decode(*reader, p));
  if (p.Version != kRootVersion || p.Path.empty()) return ErrInvalidRecord;

  StorageRoot root;
  root.ID = std::string(id);
  root.CreatedUnixMS = *created;
  root.Path = p.Path;
  // Fills in the same default the writers apply, so callers see a non-empty OriginalPath even when
  // the record holds none.
  root.OriginalPath = p.OriginalPath.empty() ? p.Path : p.OriginalPath;
  root.VolumeID = p.VolumeID;
  root.VolumeSerialID = p.VolumeSerialID;
  root.VolumeLabel = p.VolumeLabel;
  root.VolumeCapacity = p.VolumeCapacity;
  root.VolumeKind = p.VolumeKind;
  root.VolumeRelative = p.VolumeRelative;
  root.Unavailable = p.Unavailable;
  root.AvailabilityReason = p.AvailabilityReason;
  root.Active = *active != 0;
  root.Restricted = p.Restricted;
  // A stored reason wins. Otherwise unavailability is tested first, then the paths: "/media/a/"
  // against "/media/a" cleans to the same path and gives kAvailableOriginal, while "/media/b"
  // gives kAvailableRelocated. The result goes into the returned value; the row is not rewritten.
  if (root.AvailabilityReason.empty()) {
    // Absolute paths compare as the file system does: exactly, after a
    // POSIX clean (so a change of letter case alone is a relocation here).
    if (root.Unavailable) {
      root.AvailabilityReason = kDriveMissing;
    } else if (paths::SameAbsolute(root.OriginalPath, root.Path)) {
      root.AvailabilityReason = kAvailableOriginal;
    } else {
      root.AvailabilityReason = kAvailableRelocated;
    }
  }
  return root;
}

base::Result<StorageRoot> Catalogue::GetStorageRoot(const base::Context& ctx, std::string_view id) {
  return getStorageRootOn(ctx, *db, id);
}

// Replaces the whole sealed record, so the caller should start from a root it has read; a field
// left at its default overwrites the stored one. The creation time is not updated.
base::Status Catalogue::UpdateStorageRoot(const base::Context& ctx, StorageRoot root) {
  if (!validID(root.ID) || root.Path.empty()) return ErrInvalidRecord;
  if (root.OriginalPath.empty()) root.OriginalPath = root.Path;
  auto sealed = seal(kRootsTable, root.ID, kRootVersion, encodeStorageRootPrivate(storageRootPrivateOf(root)));
  if (!sealed.ok()) return sealed.error();
  auto changed = db->Exec(ctx, "UPDATE storage_roots SET protected = ?, active = ? WHERE id = ?",
                          {*sealed, root.Active ? 1 : 0, root.ID});
  if (!changed.ok()) return base::Errorf("catalogue: update storage root: %w", changed.error());
  // The id matches at most one row, so a count other than 1 means the root does not exist.
  if (*changed != 1) return ErrNotFound;
  return base::Ok();
}

base::Result<std::vector<StorageRoot>> Catalogue::ListStorageRoots(const base::Context& ctx) {
  static const IDListErrors kErrors{"catalogue: list storage roots: %w", "catalogue: scan storage root id: %w",
                                    "catalogue: list storage root rows: %w"};
  // The ids are collected before the roots are loaded one by one. The id breaks ties between equal
  // creation times, which keeps the order stable.
  auto ids = readIDs(ctx, *db, "SELECT id FROM storage_roots ORDER BY created_ms, id", &kErrors);
  if (!ids.ok()) return ids.error();
  std::vector<StorageRoot> roots;
  roots.reserve(ids->size());
  for (const auto& id : *ids) {
    auto root = GetStorageRoot(ctx, id);
    // One root that cannot be read fails the whole list rather than being left out silently.
    if (!root.ok()) return root.error();
    roots.push_back(std::move(*root));
  }
  return roots;
}

base::Result<std::vector<StorageRoot>> Catalogue::ListActiveStorageRoots(const base::Context& ctx) {
  auto all = ListStorageRoots(ctx);
  if (!all.ok()) return all.error();
  std::vector<StorageRoot> active;
  for (auto& r : *all) {
    // Filtering keeps the order of the full list. Inactive roots are still opened and decoded
    // first, so a damaged one makes this call fail too.
    if (r.Active) active.push_back(std::move(r));
  }
  return active;
}

// The active flag is a plain column, so the sealed record needs no resealing. Flag and index
// change together: no reader finds an inactive root whose index rows are only partly gone.
base::Status Catalogue::DeactivateStorageRoot(const base::Context& ctx, std::string_view id) {
  if (!validID(id)) return ErrInvalidRecord;
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return base::Errorf("catalogue: begin root deactivation: %w", tx.error());
  auto changed = tx->Exec(ctx, "UPDATE storage_roots SET active = 0 WHERE id = ?", {id});
  if (!changed.ok()) return base::Errorf("catalogue: deactivate storage root: %w", changed.error());
  if (*changed != 1) return ErrNotFound;  // the transaction rolls back as it goes
  auto cleared = tx->Exec(ctx, "DELETE FROM media_index WHERE storage_root_id = ?", {id});
  if (!cleared.ok()) return base::Errorf("catalogue: clear deactivated root index: %w", cleared.error());
  if (auto st = tx->Commit(ctx); !st.ok()) return base::Errorf("catalogue: commit root deactivation: %w", st.error());
  return base::Ok();
}

}  // namespace zelvane::catalogue
