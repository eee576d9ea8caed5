// Assets: the protected media items and the sealed facts about the plain
// files they came from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "catalogue/media_facts.h"
#include "localisation/localisation.h"

namespace zelvane::catalogue {

// A text with the seven values below (validAssetState).
using AssetState = std::string;
// These words are stored as they stand in the state column. If one is respelled, rows already
// holding the old word fail validAssetState and read as ErrInvalidRecord.
inline constexpr std::string_view kAssetPending = "pending";
inline constexpr std::string_view kAssetEncrypted = "encrypted";
inline constexpr std::string_view kAssetConcealed = "concealed";
inline constexpr std::string_view kAssetHidden = "hidden";
inline constexpr std::string_view kAssetRestored = "restored";
inline constexpr std::string_view kAssetMissing = "missing";
inline constexpr std::string_view kAssetError = "error";

bool validAssetState(std::string_view state);

// "playable_media", "subtitle", "media_sidecar", ...
using ObjectKind = std::string;

// Original and Concealed are independent byte strings: nothing in the type ties their lengths
// together, and either may be empty.
struct FastRegion {
  std::int64_t Offset = 0;
  base::Bytes Original;
  base::Bytes Concealed;
  bool operator==(const FastRegion&) const = default;
};

struct FastRecovery {
  std::uint16_t Version = 0;
  std::string Format;
  std::array<std::uint8_t, 32> Fingerprint{};
  std::vector<FastRegion> Regions;
  bool operator==(const FastRecovery&) const = default;
};

// The part of an asset that is stored sealed, as JSON. validAsset demands a non-zero Version and
// non-empty OriginalName and RelativePath; the remaining fields may keep their defaults.
struct AssetPrivate {
  std::uint16_t Version = 0;
  std::string OriginalName;
  std::string RelativePath;
  MediaFacts Facts;
  // The type is qualified because the member has the same name. Unqualified, AudioMetadata would
  // change its meaning inside the class, which C++ does not allow.
  std::optional<catalogue::AudioMetadata> AudioMetadata;
  std::optional<catalogue::BookMetadata> BookMetadata;
  std::uint64_t PlaintextSize = 0;
  // Written to the JSON as 32 numbers even when all are zero, whereas empty optional fields are
  // left out.
  std::array<std::uint8_t, 32> PlaintextSHA256{};
  std::vector<std::string> Tags;
  std::string ProtectionMode;  // "secure" or "fast"
  std::string ProtectedPath;
  std::optional<catalogue::FastRecovery> FastRecovery;
  catalogue::ObjectKind ObjectKind;
  std::string ParentAssetID;
  std::string SubtitleLanguage;
  std::string SubtitleLabel;
  std::optional<localisation::Message> SubtitleLabelIdentity;
  std::string SubtitleFormat;
  bool SubtitleForced = false;
  bool SubtitleDefault = false;
  bool operator==(const AssetPrivate&) const = default;
};

// Everything except Private lies readable in its own column. ID and MetadataVersion are also bound
// into the seal of Private.
struct Asset {
  std::string ID;
  std::uint16_t FormatVersion = 0;
  std::uint16_t MetadataVersion = 0;
  AssetState State;
  std::string StorageRootID;
  std::string OpaqueBasename;
  // Zero means the time of the write. The value counts when the row is first inserted; a later put
  // of the same ID does not change the stored one.
  std::int64_t CreatedUnixMS = 0;
  // Zero means the time of the write, and another value is stored unchanged. An asset that was
  // read and is put back therefore keeps its old update time unless the caller sets this to zero.
  std::int64_t UpdatedUnixMS = 0;
  AssetPrivate Private;
  bool operator==(const Asset&) const = default;
};

// The asset validity rule every store that writes an asset row applies.
bool validAsset(const Asset& asset);

}  // namespace zelvane::catalogue
