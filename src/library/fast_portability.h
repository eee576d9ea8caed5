// The Fast Mode sidecar: a sealed copy of a Fast Mode item's catalogue entry
// kept beside its protected object, so that a library sharing the key ring
// can rebuild the item (and its plan, without which the object cannot be
// restored) when its own catalogue has no usable entry. Also the check that a
// file still is the concealed object a plan describes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "catalogue/assets.h"
#include "secureblob/secureblob.h"

namespace zelvane::library {

// The sidecar's path is the object's full path followed by this.
inline constexpr std::string_view kFastSidecarSuffix = ".zvfast";
// The largest sealed blob: 16 MiB of plaintext with its header and tag.
inline constexpr std::int64_t kMaxFastSidecarBytes =
    static_cast<std::int64_t>(secureblob::kMaxPlaintext + secureblob::kOverhead);
static_assert(kMaxFastSidecarBytes == 16777260);

// The sealed record. Keys are written in this order; the optional media
// facts are left out when zero or empty.
struct fastPortabilityRecord {
  std::uint16_t Version = 0;
  std::string AssetID;
  std::string ProtectedBasename;
  std::string OriginalName;
  std::string RelativePath;
  std::string MIMEType;
  std::string MediaType;
  std::string MediaFormat;
  std::string Container;
  std::string VideoCodec;
  std::string AudioCodec;
  std::uint64_t DurationMS = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  int ImageOrientation = 0;
  std::uint64_t PlaintextSize = 0;
  std::optional<catalogue::FastRecovery> FastRecovery;
  bool operator==(const fastPortabilityRecord&) const = default;
};

// The record of a Fast Mode asset with a plan, its protected_basename the
// last element of the object's protected path, validated;
// catalogue::ErrInvalidRecord for any other asset.
base::Result<fastPortabilityRecord> fastPortabilityRecordForAsset(const catalogue::Asset& asset);

// catalogue::ErrInvalidRecord unless: version 1; asset id, original name and
// relative path set; protected_basename exactly the asset id + ".bak" and a
// bare name; the relative path a root-relative path that stays inside its
// root; a positive plaintext size; a plan of version 1 with at least one
// region, each with a non-negative offset, non-empty original bytes,
// concealed bytes of the same length, and ending at or before the size.
base::Status validateFastPortabilityRecord(const fastPortabilityRecord& r);

// The record as JSON in the order above (Go's encoder rules); names, paths
// and ids must be valid UTF-8. The caller wipes the text.
base::Result<std::string> encodeFastPortabilityRecord(const fastPortabilityRecord& r);

// Reads JSON into a record: unknown keys are ignored, null reads as zero, a
// wrong type or an out-of-range number is catalogue::ErrInvalidRecord. The
// record holds what was read even on failure (its version for diagnostics).
struct decodedFastPortability {
  fastPortabilityRecord record;
  base::Error err;
};
decodedFastPortability decodeFastPortabilityRecord(std::string_view json);

// The asset a valid record describes: concealed, in Fast Mode, under the
// given root with the given protected relative path (kept as given).
catalogue::Asset assetFromFastPortabilityRecord(const fastPortabilityRecord& r, std::string_view storageRootID,
                                                std::string_view protectedRelativePath);

// What a readable sidecar gives: the id (idString) of the ring key that
// opened it, and its record.
struct fastPortabilityRead {
  std::string keyID;
  fastPortabilityRecord record;
};

// The asset rebuilt from a sidecar and verified against its object.
struct portableFastMedia {
  std::string keyID;
  catalogue::Asset asset;
};

// The sidecar key of a ring key: HMAC-SHA256 of the fast-portability key
// label under it.
secureblob::Key fastSidecarKey(secureblob::KeyView ringKey);
// The blob of a record's JSON sealed under the sidecar key of ringKey with
// the fast-portability label bound in; random may be null (the system's
// source). The JSON never outlives the call.
base::Result<base::Bytes> sealFastSidecar(const fastPortabilityRecord& r, secureblob::KeyView ringKey,
                                          base::Reader* random);

// The size of the file at path (absolute) when it is a regular file, not a
// link, of the asset's plaintext size, whose regions hold the concealed
// bytes and whose fingerprint matches the plan. A failed look at the entry
// is that error; a missing plan, one of another version, a non-regular
// entry or another size fastconceal::ErrFileChanged; a region or
// fingerprint mismatch the verifier's error.
base::Result<std::int64_t> verifyFastMovedCandidate(const std::string& path, const catalogue::Asset& asset);

}  // namespace zelvane::library
