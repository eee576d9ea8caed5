/*
 * Keeps the vault's key ring, the links from assets to keys, the devices and the vault
 * transactions. A row has plain columns for lookup and order beside a private part sealed for its
 * table, id and version. Writes check the record, seal it and then run the SQL; reads open the
 * sealed part and compare its version with the column. Key records go through their own codec over
 * secret buffers, the others through the common JSON code. A filled ring has exactly one key in
 * the vault role, and a legacy key leaves by being retired and then removed.
 */
#include "catalogue/vault_keys.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/parallel.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/existing.h"
#include "catalogue/json_codec.h"
#include "catalogue/list_ids.h"
#include "catalogue/record_rows.h"
#include "catalogue/sealed.h"
#include "catalogue/sqlite.h"
#include "catalogue/vault_key_codec.h"

namespace zelvane::catalogue {

namespace {

constexpr std::string_view kKeysTable = "vault_keys";
constexpr std::string_view kAssetKeysTable = "asset_vault_keys";
constexpr std::string_view kDevicesTable = "vault_devices";
constexpr std::string_view kTransactionsTable = "vault_transactions";
// Serves as the row's metadata version, as the version inside the sealed part and as part of what
// the seal is bound to. Readers demand equality, so after a change existing rows would be refused.
constexpr std::uint16_t kVersion = 1;

// Every role a stored row may have. ReplaceVaultKeys takes fewer: it refuses retired keys.
bool knownRole(std::string_view role) {
  return role == kVaultRoleVault || role == kVaultRolePending || role == kVaultRoleLegacy ||
         role == kVaultRoleRetired;
}

bool knownDeviceState(std::string_view s) {
  return s == "this_device" || s == "enrolled" || s == "awaiting_confirmation" || s == "removed";
}

// Not empty, at most 512 bytes and without outer white space. An unchanged size after trimming
// shows that there was nothing to trim.
bool validDeviceID(std::string_view id) {
  return !id.empty() && id.size() <= 512 && base::TrimSpace(id).size() == id.size();
}

// 1 to 64 characters from a-z, 0-9, "-" and "_".
bool validToken(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  for (char c : t) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

// Seals one key record for its table, id and version, so the blob does not open in another row.
// The readable text exists only in the secret buffer, which ends with this call.
base::Result<base::Bytes> sealKey(const secureblob::Key& catalogueKey, std::string_view id,
                                  const VaultKeyPrivate& p) {
  auto text = encodeVaultKeyPrivate(p);
  if (!text.ok()) return base::Errorf("catalogue: encode private record: %w", text.error());
  std::string aad = recordAAD(kKeysTable, id, kVersion);
  return secureblob::Seal(text->view(), base::AsBytes(aad), nullptr, catalogueKey);
}

}  // namespace

// Tells only whether the seal opens for this id at the current version. The content is neither
// decoded nor checked, so true does not mean that the record is valid.
bool vaultKeyRowOpens(const secureblob::Key& catalogueKey, std::string_view id, base::ByteView sealed) {
  const std::string aad = recordAAD(kKeysTable, id, kVersion);
  return secureblob::Open(sealed, base::AsBytes(aad), catalogueKey).ok();
}

namespace {

// Every failure to open or decode a key record is ErrInvalidRecord.
base::Status openKey(const secureblob::Key& catalogueKey, std::string_view id, std::uint16_t version,
                     base::Bytes& sealed, VaultKeyPrivate& p) {
  std::string aad = recordAAD(kKeysTable, id, version);
  auto plain = secureblob::Open(sealed, base::AsBytes(aad), catalogueKey);
  // Wiped before the result is looked at, so a failed open clears the bytes as well. Callers
  // cannot use the sealed bytes afterwards.
  base::Wipe(sealed);
  if (!plain.ok()) return ErrInvalidRecord;
  return decodeVaultKeyPrivate(plain->view(), p);
}

// GetAssetVaultKey reads these fields by the same names, so a name has to change in both places.
json::Writer encodeAssetLink(const AssetVaultKeyPrivate& p) {
  json::Writer w;
  w.Uint("version", p.Version);
  w.Name("key_id", p.KeyID);
  w.Int("last_authenticated_unix_ms", p.LastAuthenticatedUnixMS);
  w.Text("source", p.Source);
  return w;
}

json::Writer encodeDevice(const VaultDevicePrivate& p) {
  json::Writer w;
  w.Uint("version", p.Version);
  w.Text("friendly_name", p.FriendlyName);
  w.Text("spki_fingerprint", p.SPKIFingerprint);
  w.Int("enrolled_unix_ms", p.EnrolledUnixMS);
  w.Int("last_seen_unix_ms", p.LastSeenUnixMS);
  // This and the next field are left out while zero: a device that was not removed has no removal
  // time in its record.
  w.IntOmit("removed_unix_ms", p.RemovedUnixMS);
  w.UintOmit("last_rekey_generation", p.LastRekeyGeneration);
  return w;
}

// The single reads are not checked one by one; the reader's status at the end gives the verdict
// for all of them. The same holds for decodeTransaction.
base::Status decodeDevice(const json::Reader& r, VaultDevicePrivate& p) {
  r.Uint("version", p.Version);
  r.Text("friendly_name", p.FriendlyName);
  r.Text("spki_fingerprint", p.SPKIFingerprint);
  r.Int("enrolled_unix_ms", p.EnrolledUnixMS);
  r.Int("last_seen_unix_ms", p.LastSeenUnixMS);
  r.Int("removed_unix_ms", p.RemovedUnixMS);
  r.Uint("last_rekey_generation", p.LastRekeyGeneration);
  return r.status();
}

json::Writer encodeTransaction(const VaultTransactionPrivate& p) {
  json::Writer w;
  w.Uint("version", p.Version);
  w.NameOmit("offer_id", p.OfferID);
  w.NameOmit("peer_device_id", p.PeerDeviceID);
  w.IntOmit("issued_unix_ms", p.IssuedUnixMS);
  w.IntOmit("deadline_unix_ms", p.DeadlineUnixMS);
  w.IntOmit("last_wall_unix_ms", p.LastWallUnixMS);
  w.TextOmit("step", p.Step);
  w.BoolOmit("consumed", p.Consumed);
  // The payload is JSON already and goes in as it stands, not as a quoted string. An empty one
  // would leave the field without a value, so the field is dropped.
  if (!p.Payload.empty()) {
    w.Raw("payload", std::string_view(reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size()));
  }
  return w;
}

base::Status decodeTransaction(const json::Reader& r, VaultTransactionPrivate& p) {
  r.Uint("version", p.Version);
  r.Text("offer_id", p.OfferID);
  r.Text("peer_device_id", p.PeerDeviceID);
  r.Int("issued_unix_ms", p.IssuedUnixMS);
  r.Int("deadline_unix_ms", p.DeadlineUnixMS);
  r.Int("last_wall_unix_ms", p.LastWallUnixMS);
  r.Text("step", p.Step);
  r.Bool("consumed", p.Consumed);
  std::string payload;
  r.Raw("payload", payload);
  // The reader yields an ordinary string, so the payload is copied to a secret buffer first and
  // the string wiped after.
  p.Payload = base::SecretBuffer::CopyOf(base::AsBytes(payload));
  base::Wipe(payload);
  return r.status();
}

}  // namespace

// 32 hex digits, which decode to 16 bytes. Asset and transaction ids have the same form and are
// checked here too.
bool validVaultKeyID(std::string_view id) {
  if (id.size() != 32) return false;
  auto raw = base::HexDecode(id);
  return raw.ok() && raw->size() == cryptofile::kKeyIDSize;
}

// Derives the id from the key bytes and compares it with the given one in decoded form. This is
// what ties a ring entry's name to its key; the form of the id alone proves nothing.
bool vaultKeyIDNames(std::string_view id, const cryptofile::Key& key) {
  if (!validVaultKeyID(id)) return false;
  auto raw = base::HexDecode(id);  // either letter case decodes alike
  if (!raw.ok()) return false;
  cryptofile::KeyID derived = cryptofile::DeriveKeyID(key);
  return base::ConstantTimeEqual(*raw, derived);
}

// Roles are compared as text, so legacy comes before vault. ListVaultKeys orders differently and
// puts the vault key first. Equal roles go by creation time and then by id, which leaves no ties
// between different ids.
void SortVaultKeys(std::vector<VaultKeyRecord>& keys) {
  std::sort(keys.begin(), keys.end(), [](const VaultKeyRecord& a, const VaultKeyRecord& b) {
    if (a.Role != b.Role) return a.Role < b.Role;
    if (a.CreatedUnixMS != b.CreatedUnixMS) return a.CreatedUnixMS < b.CreatedUnixMS;
    return a.ID < b.ID;
  });
}

// Clears the key bytes only; ids, roles and times stay readable.
void clearVaultKeyRecords(std::vector<VaultKeyRecord>& keys) {
  for (auto& k : keys) k.Private.Key.Clear();
}

// ---- The key ring ----

base::Status Catalogue::EnsureInitialVaultKey(const base::Context& ctx, std::string_view id,
                                              const cryptofile::Key& vaultKey) {
  // Refused before the database is touched, so a malformed id or a zero key fails even where a
  // ring already exists.
  if (!validVaultKeyID(id) || vaultKey.IsZero()) return ErrInvalidRecord;
  // The count and the insert share one transaction, so the decision that the ring is empty and the
  // write that follows from it belong together.
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return base::Errorf("catalogue: begin vault bootstrap: %w", tx.error());
  // The comparison yields 1 or 0 for a row, so the sum counts vault keys: three rows with one
  // vault key give 3 and 1. On an empty table SUM is NULL, which COALESCE turns into 0.
  auto counts = tx->QueryRow(ctx, "SELECT COUNT(*), COALESCE(SUM(role = 'vault'), 0) FROM vault_keys");
  if (!counts.ok()) return base::Errorf("catalogue: inspect vault bootstrap: %w", counts.error());
  auto total = counts->Int64(0);
  if (!total.ok()) return base::Errorf("catalogue: inspect vault bootstrap: %w", total.error());
  auto vaults = counts->Int64(1);
  if (!vaults.ok()) return base::Errorf("catalogue: inspect vault bootstrap: %w", vaults.error());
  if (*total > 0) {
    // An existing ring is left alone, whatever key was given.
    if (*total <= static_cast<std::int64_t>(kMaxVaultKeys) && *vaults == 1) return tx->Commit(ctx);
    // A ring that is too large, or that has no vault key or several, is reported and not repaired.
    return ErrInvalidRecord;
  }
  // The first key must be the one its id names: a ring whose id and bytes
  // disagree would make every later unlock by id fail.
  if (!vaultKeyIDNames(id, vaultKey)) return ErrInvalidRecord;
  std::int64_t now = nowUnixMilli();
  VaultKeyPrivate p;
  p.Version = kVersion;
  // The caller keeps its key. This clone is needed only for sealing and is cleared right after,
  // before the result is checked, so that a failure clears it too.
  p.Key = vaultKey.Clone();
  p.ImportedUnixMS = now;
  auto sealed = sealKey(key, id, p);
  p.Key.Clear();
  if (!sealed.ok()) return sealed.error();
  auto ins = tx->Exec(ctx,
                      "INSERT INTO vault_keys(id, metadata_version, role, protected, created_ms, updated_ms) "
                      "VALUES(?, ?, 'vault', ?, ?, ?)",
                      {id, kVersion, *sealed, now, now});
  if (!ins.ok()) return base::Errorf("catalogue: insert initial vault key: %w", ins.error());
  if (auto st = tx->Commit(ctx); !st.ok()) return base::Errorf("catalogue: commit initial vault key: %w", st.error());
  return base::Ok();
}

// Gives the whole ring or an error: one row that does not open or does not fit fails the call. The
// vault key comes first, then pending, legacy and retired keys, the older before the newer.
base::Result<std::vector<VaultKeyRecord>> Catalogue::ListVaultKeys(const base::Context& ctx) {
  auto rows = db->Query(ctx,
                        "SELECT id, metadata_version, role, protected, created_ms, updated_ms FROM vault_keys "
                        "ORDER BY CASE role WHEN 'vault' THEN 0 WHEN 'pending' THEN 1 WHEN 'legacy' THEN 2 "
                        "ELSE 3 END, created_ms, id");
  if (!rows.ok()) return base::Errorf("catalogue: list vault keys: %w", rows.error());
  std::vector<VaultKeyRecord> ring;  // wipes itself on every way out
  std::size_t vaults = 0;
  for (;;) {
    auto more = rows->Next();
    if (!more.ok()) return more.error();
    if (!*more) break;
    sql::Row row = rows->Current();
    // The row copy is ours: its sealed bytes are wiped once opened.
    auto& sealed = const_cast<base::Bytes&>(row.at(3).blob);
    auto id = row.Text(0);
    auto version = row.Int64(1);
    auto role = row.Text(2);
    auto created = row.Int64(4);
    auto updated = row.Int64(5);
    // All columns are tested before any value is used, so the sealed bytes need wiping in just one
    // place for these failures.
    for (const base::Error* e : {&id.error(), &version.error(), &role.error(), &created.error(), &updated.error()}) {
      if (*e) {
        base::Wipe(sealed);
        return *e;
      }
    }
    // The type is tested because the blob is taken straight from the row, past the checks of the
    // typed getters.
    if (row.at(3).type != sql::Type::Blob || *version != kVersion || !validVaultKeyID(*id) || !knownRole(*role)) {
      base::Wipe(sealed);
      return ErrInvalidRecord;
    }
    VaultKeyRecord rec;
    // No wipe is needed from here on, since openKey has already cleared the sealed bytes.
    if (!openKey(key, *id, kVersion, sealed, rec.Private).ok()) return ErrInvalidRecord;
    // The version under the seal must agree with the plain column beside it.
    if (rec.Private.Version != *version) return ErrInvalidRecord;
    // Retiring a key clears its bytes, so only a retired key may be zero.
    if (*role != kVaultRoleRetired && rec.Private.Key.IsZero()) return ErrInvalidRecord;
    rec.ID = std::move(*id);
    rec.Role = std::move(*role);
    rec.CreatedUnixMS = *created;
    rec.UpdatedUnixMS = *updated;
    if (rec.Role == kVaultRoleVault) ++vaults;
    ring.push_back(std::move(rec));
  }
  rows->Close();
  // An empty ring is valid: it is the state before EnsureInitialVaultKey has run. Any other ring
  // needs exactly one vault key.
  if (ring.size() > kMaxVaultKeys || (!ring.empty() && vaults != 1)) {
    clearVaultKeyRecords(ring);
    return ErrInvalidRecord;
  }
  return ring;
}

// Swaps the whole ring for the given one. All keys are checked before the transaction begins, so a
// refused ring leaves the stored one untouched.
base::Status Catalogue::ReplaceVaultKeys(const base::Context& ctx, const std::vector<VaultKeyRecord>& keys) {
  if (keys.empty() || keys.size() > kMaxVaultKeys) return ErrInvalidRecord;
  // Holds views of the ids in the argument, which stays unchanged while the set is in use.
  std::set<std::string_view> seen;
  std::size_t vaults = 0;
  for (const auto& k : keys) {
    if (!validVaultKeyID(k.ID)) return ErrInvalidRecord;
    // A retired key no longer has its bytes and so could not pass the key checks below.
    if (k.Role != kVaultRoleVault && k.Role != kVaultRolePending && k.Role != kVaultRoleLegacy) {
      return ErrInvalidRecord;
    }
    if (k.Private.Version != kVersion || k.Private.Key.IsZero()) return ErrInvalidRecord;
    // A ring may come from another library: each id must name its key.
    if (!vaultKeyIDNames(k.ID, k.Private.Key)) return ErrInvalidRecord;
    if (!vaultKeyTextValid(k.Private)) return ErrInvalidRecord;
    if (!seen.insert(k.ID).second) return ErrInvalidRecord;
    if (k.Role == kVaultRoleVault) ++vaults;
  }
  if (vaults != 1) return ErrInvalidRecord;

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return tx.error();
  // Removes rows of every role, retired ones included. Nothing is final until the commit at the
  // end, which is reached only when every insert worked.
  auto del = tx->Exec(ctx, "DELETE FROM vault_keys");
  if (!del.ok()) return base::Errorf("catalogue: replace vault keys: %w", del.error());
  std::int64_t now = nowUnixMilli();
  for (const auto& k : keys) {
    auto sealed = sealKey(key, k.ID, k.Private);
    if (!sealed.ok()) return sealed.error();
    // A key that brings a creation time keeps it, and with it its place in the list order. The
    // update time is the same for the whole ring.
    std::int64_t created = k.CreatedUnixMS != 0 ? k.CreatedUnixMS : now;
    auto ins = tx->Exec(ctx,
                        "INSERT INTO vault_keys(id, metadata_version, role, protected, created_ms, updated_ms) "
                        "VALUES(?, ?, ?, ?, ?, ?)",
                        {k.ID, kVersion, k.Role, *sealed, created, now});
    if (!ins.ok()) return base::Errorf("catalogue: insert merged vault key: %w", ins.error());
  }
  return tx->Commit(ctx);
}

// Turns a legacy key into a retired one: the row and its history stay, the key bytes go. It reads
// the ring through ListVaultKeys, so an invalid row anywhere in the ring stops it.
base::Status Catalogue::RetireVaultKey(const base::Context& ctx, std::string_view id) {
  if (!validVaultKeyID(id)) return ErrInvalidRecord;
  auto ring = ListVaultKeys(ctx);
  if (!ring.ok()) return ring.error();
  // Clears the keys of the whole ring on every return below, not just the one being retired.
  struct Wiper {
    std::vector<VaultKeyRecord>& r;
    ~Wiper() { clearVaultKeyRecords(r); }
  } wiper{*ring};
  auto it = std::find_if(ring->begin(), ring->end(), [&](const VaultKeyRecord& k) { return k.ID == id; });
  if (it == ring->end()) return ErrNotFound;
  // The vault key and a pending key cannot be retired, and a key that is already retired is
  // refused as well.
  if (it->Role != kVaultRoleLegacy) return ErrInvalidRecord;
  // Must come before sealing: the new blob replaces the old one and must hold no key bytes.
  it->Private.Key.Clear();
  it->Private.RetiredUnixMS = nowUnixMilli();
  auto sealed = sealKey(key, id, it->Private);
  if (!sealed.ok()) return sealed.error();
  // The role is tested again in the statement, because the ring was read earlier and outside any
  // transaction. If the row has changed role or gone since then, no row matches and the check
  // below reports it.
  auto changed = db->Exec(ctx,
                          "UPDATE vault_keys SET role = 'retired', protected = ?, updated_ms = ? "
                          "WHERE id = ? AND role = 'legacy'",
                          {*sealed, nowUnixMilli(), id});
  if (!changed.ok()) return changed.error();
  if (*changed != 1) return ErrInvalidRecord;
  return base::Ok();
}

// Deletes only a retired key. ErrNotFound therefore also means that the key exists in another
// role, as the statement cannot tell the two apart.
base::Status Catalogue::RemoveRetiredVaultKey(const base::Context& ctx, std::string_view id) {
  if (!validVaultKeyID(id)) return ErrInvalidRecord;
  auto changed = db->Exec(ctx, "DELETE FROM vault_keys WHERE id = ? AND role = 'retired'", {id});
  if (!changed.ok()) return changed.error();
  if (*changed != 1) return ErrNotFound;
  return base::Ok();
}

// ---- Asset links ----

namespace {
// created_ms is missing from the update part on purpose of keeping it: an existing link retains
// its first creation time whatever the record says.
constexpr std::string_view kUpsertAssetLink =
    "INSERT INTO asset_vault_keys(asset_id, metadata_version, protected, created_ms, updated_ms) "
    "VALUES(?, ?, ?, ?, ?) ON CONFLICT(asset_id) DO UPDATE SET "
    "metadata_version = excluded.metadata_version, protected = excluded.protected, "
    "updated_ms = excluded.updated_ms";

// A link must say how its key was found, by "marker" or by "trial"; other sources are refused on
// writing.
bool validAssetLink(const AssetVaultKeyRecord& record) {
  return validVaultKeyID(record.AssetID) && record.Private.Version == kVersion &&
         validVaultKeyID(record.Private.KeyID) &&
         (record.Private.Source == "marker" || record.Private.Source == "trial");
}
}  // namespace

base::Status Catalogue::PutAssetVaultKey(const base::Context& ctx, AssetVaultKeyRecord record) {
  if (!validAssetLink(record)) return ErrInvalidRecord;
  std::int64_t now = nowUnixMilli();
  // Zero means that the caller has no creation time. It matters for a new row only, since the
  // upsert does not overwrite the stored one.
  if (record.CreatedUnixMS == 0) record.CreatedUnixMS = now;
  record.UpdatedUnixMS = now;
  auto sealed = seal(kAssetKeysTable, record.AssetID, kVersion, encodeAssetLink(record.Private));
  if (!sealed.ok()) return sealed.error();
  auto r = db->Exec(ctx, kUpsertAssetLink, {record.AssetID, kVersion, *sealed, record.CreatedUnixMS, record.UpdatedUnixMS});
  if (!r.ok()) return r.error();
  return base::Ok();
}

// Writes all links or none. An empty list succeeds without opening a transaction, and all records
// of one call share the same time.
base::Status Catalogue::PutAssetVaultKeys(const base::Context& ctx, std::vector<AssetVaultKeyRecord> records) {
  if (records.empty()) return base::Ok();
  const std::int64_t now = nowUnixMilli();
  for (AssetVaultKeyRecord& record : records) {
    if (!validAssetLink(record)) return ErrInvalidRecord;
    if (record.CreatedUnixMS == 0) record.CreatedUnixMS = now;
    record.UpdatedUnixMS = now;
  }
  // Sealed before the transaction, side by side (a refresh writes one link
  // for every object it proved); the first failure in list order counts.
  std::vector<base::Result<base::Bytes>> sealed(records.size(), base::Result<base::Bytes>(ErrInvalidRecord));
  // Each index writes to its own slot, which exists beforehand, so the workers need no lock. The
  // slots start as errors, so a link that was not sealed could not pass for a good one.
  base::ParallelFor(records.size(), [&](std::size_t i) {
    sealed[i] = seal(kAssetKeysTable, records[i].AssetID, kVersion, encodeAssetLink(records[i].Private));
  });
  for (const base::Result<base::Bytes>& s : sealed) {
    if (!s.ok()) return s.error();
  }
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return tx.error();
  // Written in list order: if an asset appears twice, the later link stays.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const AssetVaultKeyRecord& record = records[i];
    auto r = tx->Exec(ctx, kUpsertAssetLink, {record.AssetID, kVersion, *sealed[i], record.CreatedUnixMS, record.UpdatedUnixMS});
    if (!r.ok()) return r.error();
  }
  return tx->Commit(ctx);
}

base::Result<AssetVaultKeyRecord> Catalogue::GetAssetVaultKey(const base::Context& ctx, std::string_view assetID) {
  if (!validVaultKeyID(assetID)) return ErrInvalidRecord;
  auto row = selectAssetRecordRow(ctx, *db, kAssetKeysTable, assetID);
  if (!row.ok()) {
    // Only a missing row becomes ErrNotFound. Other database errors pass through, so a failing
    // database is not taken for an asset without a link.
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return row.error();
  }
  if (row->metadataVersion != kVersion) return ErrInvalidRecord;
  auto reader = open(kAssetKeysTable, assetID, kVersion, row->sealed);
  if (!reader.ok()) return ErrInvalidRecord;
  AssetVaultKeyRecord rec;
  reader->Uint("version", rec.Private.Version);
  reader->Text("key_id", rec.Private.KeyID);
  reader->Int("last_authenticated_unix_ms", rec.Private.LastAuthenticatedUnixMS);
  reader->Text("source", rec.Private.Source);
  // Checked after all the reads, before any of the values is relied on.
  if (!reader->status().ok()) return ErrInvalidRecord;
  if (rec.Private.Version != row->metadataVersion || !validVaultKeyID(rec.Private.KeyID)) return ErrInvalidRecord;
  // Taken from the argument: the row was selected by this id and its seal opened for it.
  rec.AssetID = std::string(assetID);
  rec.CreatedUnixMS = row->createdMS;
  rec.UpdatedUnixMS = row->updatedMS;
  return rec;
}

// ---- Devices ----

base::Status Catalogue::PutVaultDevice(const base::Context& ctx, VaultDeviceRecord record) {
  // The name must hold more than white space, but it is stored as given, not trimmed. Its limit of
  // 120 counts bytes, so 60 two-byte letters fill it. The fingerprint may be empty.
  if (!validDeviceID(record.ID) || !knownDeviceState(record.State) || record.Private.Version != kVersion ||
      base::TrimSpace(record.Private.FriendlyName).empty() || record.Private.FriendlyName.size() > 120 ||
      !base::ValidUTF8(record.Private.FriendlyName) ||
      record.Private.SPKIFingerprint.size() > 512) {
    return ErrInvalidRecord;
  }
  std::int64_t now = nowUnixMilli();
  if (record.CreatedUnixMS == 0) record.CreatedUnixMS = now;
  record.UpdatedUnixMS = now;
  auto sealed = seal(kDevicesTable, record.ID, kVersion, encodeDevice(record.Private));
  if (!sealed.ok()) return sealed.error();
  // Putting a known device again updates its state and private part. Its creation time stays, and
  // so does its place in ListVaultDevices.
  auto r = db->Exec(ctx,
                    "INSERT INTO vault_devices(id, metadata_version, state, protected, created_ms, updated_ms) "
                    "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                    "metadata_version = excluded.metadata_version, state = excluded.state, "
                    "protected = excluded.protected, updated_ms = excluded.updated_ms",
                    {record.ID, kVersion, record.State, *sealed, record.CreatedUnixMS, record.UpdatedUnixMS});
  if (!r.ok()) return r.error();
  return base::Ok();
}

base::Result<std::vector<VaultDeviceRecord>> Catalogue::ListVaultDevices(const base::Context& ctx) {
  auto rows = db->Query(ctx,
                        "SELECT id, metadata_version, state, protected, created_ms, updated_ms FROM vault_devices "
                        "ORDER BY created_ms, id");
  if (!rows.ok()) return rows.error();
  // The rows are copied out and the query closed before any record is opened, so the statement is
  // not held during that work.
  std::vector<sql::Row> all;
  for (;;) {
    auto more = rows->Next();
    if (!more.ok()) return more.error();
    if (!*more) break;
    all.push_back(rows->Current());
  }
  rows->Close();
  std::vector<VaultDeviceRecord> out;
  for (const auto& row : all) {
    auto id = row.Text(0);
    if (!id.ok()) return id.error();
    auto version = row.Int64(1);
    if (!version.ok()) return version.error();
    auto state = row.Text(2);
    if (!state.ok()) return state.error();
    auto sealed = row.Blob(3);
    if (!sealed.ok()) return sealed.error();
    auto created = row.Int64(4);
    if (!created.ok()) return created.error();
    auto updated = row.Int64(5);
    if (!updated.ok()) return updated.error();
    // Stored rows must pass the same id and state checks as on writing. One bad device fails the
    // whole list.
    if (*version != kVersion || !validDeviceID(*id) || !knownDeviceState(*state)) return ErrInvalidRecord;
    auto reader = open(kDevicesTable, *id, kVersion, *sealed);
    if (!reader.ok()) return ErrInvalidRecord;
    VaultDeviceRecord rec;
    // As with keys, the sealed version must match the column.
    if (!decodeDevice(*reader, rec.Private).ok() || rec.Private.Version != *version) return ErrInvalidRecord;
    rec.ID = std::move(*id);
    rec.State = std::move(*state);
    rec.CreatedUnixMS = *created;
    rec.UpdatedUnixMS = *updated;
    out.push_back(std::move(rec));
  }
  return out;
}

// ---- Transactions ----

base::Status Catalogue::PutVaultTransaction(const base::Context& ctx, VaultTransactionRecord record) {
  // The caller has to set the metadata version itself here; the link and device writes do not ask
  // for it. Kind and state are stored in plain columns, limited to short lower-case tokens.
  if (!validVaultKeyID(record.ID) || record.MetadataVersion != kVersion || record.Private.Version != kVersion ||
      !validToken(record.Kind) || !validToken(record.State)) {
    return ErrInvalidRecord;
  }
  std::int64_t now = nowUnixMilli();
  if (record.CreatedUnixMS == 0) record.CreatedUnixMS = now;
  record.UpdatedUnixMS = now;
  auto sealed = seal(kTransactionsTable, record.ID, kVersion, encodeTransaction(record.Private));
  if (!sealed.ok()) return sealed.error();
  // Overwrites whatever is stored under this id. Where a change must build on the state that was
  // read, ReplaceVaultTransaction is the call to use.
  auto r = db->Exec(ctx,
                    "INSERT INTO vault_transactions(id, metadata_version, kind, state, protected, created_ms, "
                    "updated_ms) VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                    "metadata_version = excluded.metadata_version, kind = excluded.kind, state = excluded.state, "
                    "protected = excluded.protected, updated_ms = excluded.updated_ms",
                    {record.ID, kVersion, record.Kind, record.State, *sealed, record.CreatedUnixMS,
                     record.UpdatedUnixMS});
  if (!r.ok()) return r.error();
  return base::Ok();
}

// Updates a transaction only if nobody has written it since it was read. The expected bytes are
// the Sealed field from GetVaultTransaction, and the statement compares them with the stored blob,
// so test and write are one step.
base::Status Catalogue::ReplaceVaultTransaction(const base::Context& ctx, VaultTransactionRecord record,
                                               base::ByteView expected) {
  if (!validVaultKeyID(record.ID) || record.MetadataVersion != kVersion || record.Private.Version != kVersion ||
      !validToken(record.Kind) || !validToken(record.State)) {
    return ErrInvalidRecord;
  }
  // A record that came from a read has sealed bytes. Without them there is nothing to compare, so
  // it counts as changed.
  if (expected.empty()) return ErrVaultTransactionChanged;
  auto sealed = seal(kTransactionsTable, record.ID, kVersion, encodeTransaction(record.Private));
  if (!sealed.ok()) return sealed.error();
  const std::int64_t now = nowUnixMilli();
  // Inserts nothing and leaves created_ms alone; a creation time in the record is ignored.
  auto r = db->Exec(ctx,
                    "UPDATE vault_transactions SET metadata_version = ?, kind = ?, state = ?, protected = ?, "
                    "updated_ms = ? WHERE id = ? AND protected = ?",
                    {kVersion, record.Kind, record.State, *sealed, now, record.ID, expected});
  if (!r.ok()) return r.error();
  // No match means that the row was changed or is gone. Both give the same error, and the caller
  // has to read again.
  if (*r != 1) return ErrVaultTransactionChanged;
  return base::Ok();
}

base::Result<VaultTransactionRecord> Catalogue::GetVaultTransaction(const base::Context& ctx, std::string_view id) {
  if (!validVaultKeyID(id)) return ErrInvalidRecord;
  auto row = selectKindStateRow(ctx, *db, kTransactionsTable, id);
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return row.error();
  }
  if (row->metadataVersion != kVersion) return ErrInvalidRecord;
  auto reader = open(kTransactionsTable, id, kVersion, row->sealed);
  if (!reader.ok()) return ErrInvalidRecord;
  VaultTransactionRecord rec;
  // A part that does not decode and one with the wrong version are reported alike.
  if (!decodeTransaction(*reader, rec.Private).ok() || rec.Private.Version != row->metadataVersion) {
    return ErrInvalidRecord;
  }
  rec.ID = std::string(id);
  rec.MetadataVersion = kVersion;
  // Kept as the token for a later ReplaceVaultTransaction. It is moved only now, because opening
  // the record needed it.
  rec.Sealed = std::move(row->sealed);
  rec.Kind = std::move(row->kind);
  rec.State = std::move(row->state);
  rec.CreatedUnixMS = row->createdMS;
  rec.UpdatedUnixMS = row->updatedMS;
  return rec;
}

// Lists one kind, the latest update first and equal times by id.
base::Result<std::vector<VaultTransactionRecord>> Catalogue::ListVaultTransactions(const base::Context& ctx,
                                                                                   std::string_view kind) {
  if (!validToken(kind)) return ErrInvalidRecord;
  auto rows = db->Query(ctx, "SELECT id FROM vault_transactions WHERE kind = ? ORDER BY updated_ms DESC, id",
                        {kind});
  if (!rows.ok()) return rows.error();
  // Only ids are collected while the query is open. It is closed before GetVaultTransaction runs a
  // query of its own for each of them, which also applies that method's checks to every record.
  std::vector<std::string> ids;
  for (;;) {
    auto more = rows->Next();
    if (!more.ok()) return more.error();
    if (!*more) break;
    auto id = rows->Text(0);
    if (!id.ok()) return id.error();
    ids.push_back(std::move(*id));
  }
  rows->Close();
  std::vector<VaultTransactionRecord> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto rec = GetVaultTransaction(ctx, id);
    // The first record that cannot be read ends the call; no partial list is returned.
    if (!rec.ok()) return rec.error();
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace zelvane::catalogue
