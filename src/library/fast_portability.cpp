/*
 * Carries a Fast Mode asset out to its sidecar and back: the asset is flattened into a record, the
 * record is written as JSON and sealed under a key derived from a ring key, and decoding followed
 * by a rebuild gives an asset again. One field list drives both JSON directions. Validation runs
 * when a record is made from an asset, but neither decoding nor the rebuild repeats it, so a
 * decoded record has to be validated in between. A separate check compares a file on disk with the
 * plan an asset carries.
 */
#include "library/fast_portability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/fs.h"
#include "catalogue/asset_codec.h"
#include "catalogue/errors.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "fastconceal/conceal.h"
#include "fastconceal/errors.h"
#include "library/keys.h"
#include "library/remote_open.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "paths/paths.h"

namespace zelvane::library {

namespace {

// Both encodeFields and decodeFields walk this list, with r const in the first case and writable
// in the second, so a key cannot be spelled differently on the two sides. A new media fact also
// has to be copied in fastPortabilityRecordForAsset and assetFromFastPortabilityRecord, or it is
// lost on the way.
constexpr auto fastPortabilityFields = [](auto& f, auto& r) {
  f.Uint("version", r.Version);
  f.Name("asset_id", r.AssetID);
  f.Name("protected_basename", r.ProtectedBasename);
  f.Name("original_name", r.OriginalName);
  f.Name("relative_path", r.RelativePath);
  f.Text("mime_type", r.MIMEType);
  f.TextOmit("media_type", r.MediaType);
  f.TextOmit("media_format", r.MediaFormat);
  f.TextOmit("container", r.Container);
  f.TextOmit("video_codec", r.VideoCodec);
  f.TextOmit("audio_codec", r.AudioCodec);
  f.UintOmit("duration_ms", r.DurationMS);
  f.UintOmit("width", r.Width);
  f.UintOmit("height", r.Height);
  f.IntOmit("image_orientation", r.ImageOrientation);
  f.Uint("plaintext_size", r.PlaintextSize);
  f.ObjectOmit("fast_recovery", r.FastRecovery, catalogue::fastRecoveryFields);
};

}  // namespace

base::Result<fastPortabilityRecord> fastPortabilityRecordForAsset(const catalogue::Asset& asset) {
  const catalogue::AssetPrivate& p = asset.Private;
  if (p.ProtectionMode != "fast" || !p.FastRecovery) return catalogue::ErrInvalidRecord;
  fastPortabilityRecord r;
  r.Version = 1;
  r.AssetID = asset.ID;
  // The folder part is dropped here, and the validation at the end then insists on the id plus
  // ".bak", so an asset whose object carries another name gets no record.
  r.ProtectedBasename = std::string(lastElement(protectedRelativeForAsset(asset)));
  r.OriginalName = p.OriginalName;
  r.RelativePath = p.RelativePath;
  r.MIMEType = p.Facts.MIMEType;
  r.MediaType = p.Facts.MediaType;
  r.MediaFormat = p.Facts.MediaFormat;
  r.Container = p.Facts.Container;
  r.VideoCodec = p.Facts.VideoCodec;
  r.AudioCodec = p.Facts.AudioCodec;
  r.DurationMS = p.Facts.DurationMS;
  r.Width = p.Facts.Width;
  r.Height = p.Facts.Height;
  r.ImageOrientation = p.Facts.ImageOrientation;
  r.PlaintextSize = p.PlaintextSize;
  r.FastRecovery = p.FastRecovery;
  ZV_TRY(validateFastPortabilityRecord(r));
  return r;
}

base::Status validateFastPortabilityRecord(const fastPortabilityRecord& r) {
  if (r.Version != 1 || r.AssetID.empty() || r.OriginalName.empty() || r.RelativePath.empty()) {
    return catalogue::ErrInvalidRecord;
  }
  // The second comparison matters when the id itself holds a separator: id "x\y" with basename
  // "x\y.bak" passes the first, but its last element is "y.bak".
  if (r.ProtectedBasename != r.AssetID + ".bak" || lastElement(r.ProtectedBasename) != r.ProtectedBasename) {
    return catalogue::ErrInvalidRecord;
  }
  // The path the item is restored to: a volume form or a ".." that climbs
  // out of the root would send the restore elsewhere.
  if (auto canonical = paths::CanonicalRelative(r.RelativePath); !canonical.ok() || *canonical == ".") {
    return catalogue::ErrInvalidRecord;
  }
  if (r.PlaintextSize == 0) return catalogue::ErrInvalidRecord;
  if (!r.FastRecovery || r.FastRecovery->Version != 1 || r.FastRecovery->Regions.empty()) {
    return catalogue::ErrInvalidRecord;
  }
  for (const catalogue::FastRegion& region : r.FastRecovery->Regions) {
    // The negative check has to come before the sum below: offset -1 with one original byte would
    // cast to 2^64-1, wrap to 0 and pass the bound. Lengths must match because concealing
    // overwrites bytes in place and leaves the size alone.
    if (region.Offset < 0 || region.Original.empty() || region.Concealed.size() != region.Original.size()) {
      return catalogue::ErrInvalidRecord;
    }
    // Both terms are below 2^63, so the sum cannot wrap.
    if (static_cast<std::uint64_t>(region.Offset) + region.Original.size() > r.PlaintextSize) {
      return catalogue::ErrInvalidRecord;
    }
  }
  return base::Ok();
}

base::Result<std::string> encodeFastPortabilityRecord(const fastPortabilityRecord& r) {
  return catalogue::json::encodeFields(r, fastPortabilityFields).Encode();
}

decodedFastPortability decodeFastPortabilityRecord(std::string_view json) {
  decodedFastPortability out;
  auto reader = catalogue::json::Reader::Parse(json);
  if (!reader.ok()) {
    out.err = reader.error();
    return out;
  }
  // Success means only that the fields could be read. A record with version 2 still comes back
  // without an error and is refused later by validateFastPortabilityRecord.
  if (base::Status st = catalogue::json::decodeFields(*reader, out.record, fastPortabilityFields); !st.ok()) {
    out.err = st.error();
  }
  return out;
}

catalogue::Asset assetFromFastPortabilityRecord(const fastPortabilityRecord& r, std::string_view storageRootID,
                                                std::string_view protectedRelativePath) {
  catalogue::Asset a;
  a.ID = r.AssetID;
  a.FormatVersion = 1;
  a.MetadataVersion = 1;
  // Set without looking at the disk; it is verifyFastMovedCandidate that shows whether the object
  // really holds the concealed bytes.
  a.State = std::string(catalogue::kAssetConcealed);
  a.StorageRootID = std::string(storageRootID);
  a.OpaqueBasename = r.ProtectedBasename;
  catalogue::AssetPrivate& p = a.Private;
  p.Version = 1;
  p.OriginalName = r.OriginalName;
  // Stored in the one canonical form (a sidecar may separate with "/");
  // validation has shown that it has one.
  auto canonical = paths::CanonicalRelative(r.RelativePath);
  // The raw path is a fallback for a record that was not validated. For a valid one
  // "films/clip.mp4" becomes "films\clip.mp4".
  p.RelativePath = canonical.ok() ? *canonical : r.RelativePath;
  p.Facts.MIMEType = r.MIMEType;
  p.Facts.MediaType = r.MediaType;
  p.Facts.MediaFormat = r.MediaFormat;
  p.Facts.Container = r.Container;
  p.Facts.VideoCodec = r.VideoCodec;
  p.Facts.AudioCodec = r.AudioCodec;
  p.Facts.DurationMS = r.DurationMS;
  p.Facts.Width = r.Width;
  p.Facts.Height = r.Height;
  p.Facts.ImageOrientation = r.ImageOrientation;
  p.PlaintextSize = r.PlaintextSize;
  p.ProtectionMode = "fast";
  p.ProtectedPath = std::string(protectedRelativePath);
  p.FastRecovery = r.FastRecovery;
  return a;
}

secureblob::Key fastSidecarKey(secureblob::KeyView ringKey) {
  return derive(ringKey, kFastPortabilityKeyLabel);
}

base::Result<base::Bytes> sealFastSidecar(const fastPortabilityRecord& r, secureblob::KeyView ringKey,
                                          base::Reader* random) {
  auto json = encodeFastPortabilityRecord(r);
  if (!json.ok()) return json.error();
  const secureblob::Key key = fastSidecarKey(ringKey);
  // The label is bound into the blob, so opening it takes the same label as well as the same
  // derived key.
  auto sealed = secureblob::Seal(base::AsBytes(*json), base::AsBytes(kFastPortabilityLabel), random, key);
  // The result is held in a variable so that the wipe runs whether or not sealing worked;
  // returning straight from Seal would leave names and original header bytes in memory.
  base::Wipe(*json);
  return sealed;
}

base::Result<std::int64_t> verifyFastMovedCandidate(const std::string& path, const catalogue::Asset& asset) {
  struct stat st {};
  // This comes before the plan check, so an absent file is reported as absent even for an asset
  // without a plan. Because lstat describes a link itself, a link fails the regular-file test
  // below.
  if (::lstat(path.c_str(), &st) != 0) return base::PathErr("lstat", path, errno);
  const auto& recovery = asset.Private.FastRecovery;
  if (!recovery || recovery->Version != 1 || recovery->Regions.empty()) return fastconceal::ErrFileChanged;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != asset.Private.PlaintextSize) {
    return fastconceal::ErrFileChanged;
  }
  // Opened without following a link and without blocking on a FIFO that
  // took the file's place after the look; the descriptor must still be the
  // regular file of the planned size.
  auto file = base::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file.ok()) {
    // O_NOFOLLOW gives ELOOP when a link took the name after the first look, and the answer is
    // then the same as for a link seen by lstat.
    if (base::ErrnoOf(file.error()) == ELOOP) return fastconceal::ErrFileChanged;
    return file.error();
  }
  struct stat opened {};
  if (::fstat(file->fd(), &opened) != 0) return base::PathErr("stat", path, errno);
  if (!S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_size) != asset.Private.PlaintextSize) {
    return fastconceal::ErrFileChanged;
  }
  // The outcome is kept until the file is closed, so a mismatch and a match both pass through the
  // same close.
  fastconceal::IOCounts counts = fastconceal::VerifyConcealed(&*file, fastRecoveryPlanForAsset(asset));
  (void)file->Close();
  if (counts.err) return counts.err;
  return static_cast<std::int64_t>(opened.st_size);
}

}  // namespace zelvane::library
