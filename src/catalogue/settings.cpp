/*
 * Stores the profile settings as one sealed JSON record in a single fixed row. One field list
 * drives both encoding and decoding, with a pair of mapOmit overloads handling the maps in each
 * direction. Reading checks the row's version, opens and decodes the record, then compares the
 * version inside it; writing validates, seals and upserts. A combined update changes a storage
 * root and the settings in one transaction, so neither is stored without the other.
 */
#include "catalogue/settings.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/gojson.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/record_rows.h"
#include "catalogue/roots_codec.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {

constexpr std::string_view kSettingsTable = "profile_settings";
// Part of the associated data as well as the row's key, so changing it would leave an existing
// settings row both unfound and unopenable.
constexpr std::string_view kRowID = "profile";
constexpr std::uint16_t kSettingsVersion = 1;

using OrderedJson = nlohmann::ordered_json;

// A Go map as JSON: keys in byte order (std::map's order), embedded whole.
// Keys and text values are names: invalid UTF-8 makes the record fail.
template <typename Map>
void mapOmit(json::Encode& f, std::string_view key, const Map& m) {
  // An empty map writes no key at all; readMap takes the missing key as an empty map, so the round
  // trip holds.
  if (m.empty()) return;
  OrderedJson obj = OrderedJson::object();
  bool valid = true;
  for (const auto& [k, v] : m) {
    if (!base::ValidUTF8(k)) valid = false;
    // Only text values need the check; a map of bool has nothing but its keys to validate.
    if constexpr (std::is_same_v<typename Map::mapped_type, std::string>) {
      if (!base::ValidUTF8(v)) valid = false;
    }
    // ordered_json keeps insertion order, so the map's sorted order carries over to the output.
    obj[k] = v;
  }
  auto text = base::EncodeGoJSON(obj);
  // The JSON object holds its own copies of the text values, which are wiped once the text is
  // made.
  for (auto& item : obj) {
    if (item.is_string()) base::Wipe(item.template get_ref<std::string&>());
  }
  // An invalid text reaches Raw as broken JSON, so the record fails to encode.
  std::string embedded = valid && text.ok() ? std::move(*text) : std::string("{");
  f.Raw(key, embedded);
  base::Wipe(embedded);
  // When a name was invalid the text was not moved out above and still holds the other names, so
  // it is wiped separately.
  if (text.ok()) base::Wipe(*text);
}

// Returns false when the value is not an object or one of its values has the wrong type. Entries
// read before the bad one stay in out, so the caller must discard the record on false.
template <typename Map>
bool readMap(const json::Reader& r, std::string_view key, Map& out) {
  std::string text;
  r.Raw(key, text);
  if (text.empty()) return true;
  // With exceptions turned off, broken JSON comes back as a discarded value, which is tested
  // below.
  OrderedJson obj = OrderedJson::parse(text, nullptr, false);
  base::Wipe(text);
  if (obj.is_discarded() || !obj.is_object()) return false;
  bool ok = true;
  for (auto it = obj.begin(); it != obj.end() && ok; ++it) {
    typename Map::mapped_type v{};
    // A null value keeps the key with an empty value: false for a bool map, "" for a text map.
    if (!it->is_null()) {
      if constexpr (std::is_same_v<typename Map::mapped_type, bool>) {
        if (!it->is_boolean()) ok = false;
        else v = it->template get<bool>();
      } else {
        if (!it->is_string()) ok = false;
        else v = it->template get<std::string>();
      }
    }
    out[it.key()] = std::move(v);
  }
  for (auto& item : obj) {
    if (item.is_string()) base::Wipe(item.template get_ref<std::string&>());
  }
  return ok;
}

// A wrong map, or a wrong value in it, makes the record invalid.
template <typename Map>
void mapOmit(json::Decode& f, std::string_view key, Map& out) {
  // Has the same name as the encoding overload so that settingsFields can call either, depending
  // on the type of f.
  if (!readMap(f.reader(), key, out)) f.Invalid();
}

// The quoted names are the stored format: renaming one would make existing records lose that field
// on reading. A new field has to be added only here to be both written and read.
constexpr auto settingsFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.IntOmit("idle_lock_minutes", p.IdleLockMinutes);
  f.Bool("allow_restricted_on_connected_devices", p.AllowRestrictedOnConnectedDevices);
  f.UintOmit("policy_generation", p.PolicyGeneration);
  mapOmit(f, "provider_consent_by_executable_fingerprint", p.ProviderConsentByExecutableFingerprint);
  f.NameOmit("thumbnail_ffmpeg_path", p.ThumbnailFFmpegPath);
  f.NameOmit("thumbnail_cache_path", p.ThumbnailCachePath);
  f.BoolOmit("automatic_external_playback_fallback", p.AutomaticExternalPlaybackFallback);
  f.BoolOmit("automatic_custom_playback_with_skip_scenes", p.AutomaticCustomPlaybackWithSkipScenes);
  mapOmit(f, "folder_display_names", p.FolderDisplayNames);
  f.UintOmit("folder_generation", p.FolderGeneration);
  f.TextOmit("update_reminder_version", p.UpdateReminderVersion);
  f.IntOmit("update_reminder_first_used_ms", p.UpdateReminderFirstUsedMS);
  f.IntOmit("update_reminder_next_due_ms", p.UpdateReminderNextDueMS);
};

json::Writer encode(const QUARN7SettingsPrivate& p) { return json::encodeFields(p, settingsFields); }

base::Status decode(const json::Reader& r, QUARN7SettingsPrivate& p) { return json::decodeFields(r, p, settingsFields); }

}  // namespace

base::Result<QUARN7SettingsPrivate> Catalogue::GetQUARN7Settings(const base::Context& ctx) {
  auto row = selectRecordRow(ctx, *db, kSettingsTable, kRowID);
  if (!row.ok()) {
    // No row yet is the normal state of a new profile, so it yields defaults and not an error;
    // nothing is written.
    if (base::Is(row.error(), sql::ErrNoRows)) {
      QUARN7SettingsPrivate defaults;
      defaults.Version = kSettingsVersion;
      defaults.IdleLockMinutes = kDefaultIdleLockMinutes;
      return defaults;
    }
    return base::Errorf("catalogue: get QUARN7 settings: %w", row.error());
  }
  // The version column is readable without the key, so a row of another version is refused before
  // any decryption.
  if (row->metadataVersion != kSettingsVersion) return ErrInvalidRecord;
  auto reader = open(kSettingsTable, kRowID, kSettingsVersion, row->sealed);
  // A wrong key, altered bytes and bad JSON all end as the same ErrInvalidRecord here; the wrapped
  // cause is not passed on.
  if (!reader.ok()) return ErrInvalidRecord;
  QUARN7SettingsPrivate s;
  ZV_TRY(decode(*reader, s));
  // The sealed version must agree with the column: a column of 1 over a record saying 2 is
  // invalid.
  if (s.Version != row->metadataVersion) return ErrInvalidRecord;
  // A record without the field decodes to 0, which PutQUARN7Settings does not accept, so 0 is read
  // as the default.
  if (s.IdleLockMinutes == 0) s.IdleLockMinutes = kDefaultIdleLockMinutes;
  return s;
}

base::Status Catalogue::PutQUARN7Settings(const base::Context& ctx, const QUARN7SettingsPrivate& settings) {
  // The accepted idle lock runs from 1 to kMaxIdleLockMinutes, both included; anything outside is
  // refused, not clamped.
  if (settings.Version != kSettingsVersion || settings.IdleLockMinutes < 1 ||
      settings.IdleLockMinutes > kMaxIdleLockMinutes) {
    return ErrInvalidRecord;
  }
  auto sealed = seal(kSettingsTable, kRowID, settings.Version, encode(settings));
  if (!sealed.ok()) return sealed.error();
  const std::int64_t now = nowUnixMilli();
  auto st = upsertRecordRow(ctx, *db, kSettingsTable, kRowID, settings.Version, *sealed, now, now);
  if (!st.ok()) return base::Errorf("catalogue: put QUARN7 settings: %w", st.error());
  return base::Ok();
}

// The root is taken by value so that its original path can be filled in without changing the
// caller's copy.
base::Status Catalogue::UpdateStorageRootAndQUARN7Settings(const base::Context& ctx, StorageRoot root,
                                                           const QUARN7SettingsPrivate& settings) {
  if (!validID(root.ID) || root.Path.empty() || settings.Version != kSettingsVersion) return ErrInvalidRecord;
  if (root.OriginalPath.empty()) root.OriginalPath = root.Path;
  // Both records are sealed before the transaction begins, so an encoding or sealing failure
  // returns with the database untouched.
  auto sealedRoot = seal("storage_roots", root.ID, 1, encodeStorageRootPrivate(storageRootPrivateOf(root)));
  if (!sealedRoot.ok()) return sealedRoot.error();
  auto sealedSettings = seal(kSettingsTable, kRowID, settings.Version, encode(settings));
  if (!sealedSettings.ok()) return sealedSettings.error();
  const std::int64_t now = nowUnixMilli();

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return tx.error();
  // The active flag is a plain column outside the sealed record, so it is set beside the blob in
  // the same statement.
  auto changed = tx->Exec(ctx, "UPDATE storage_roots SET protected = ?, active = ? WHERE id = ?",
                          {*sealedRoot, root.Active ? 1 : 0, root.ID});
  if (!changed.ok()) return base::Errorf("catalogue: update classified root: %w", changed.error());
  // An unknown ID matches 0 rows, which SQL does not count as an error. Returning here leaves the
  // settings unwritten too.
  if (*changed != 1) return ErrNotFound;
  // Goes through tx and not db, so the settings become permanent only with the root, at the commit
  // below.
  auto st = upsertRecordRow(ctx, *tx, kSettingsTable, kRowID, settings.Version, *sealedSettings, now, now);
  if (!st.ok()) return base::Errorf("catalogue: update classified-root policy generation: %w", st.error());
  return tx->Commit(ctx);
}

}  // namespace zelvane::catalogue
