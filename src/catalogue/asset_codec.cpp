/*
 * Turns an asset's private record into JSON and back. One field list drives both directions, so a
 * field added there is written and read alike, and the two sides can't drift apart.
 */
#include "catalogue/asset_codec.h"

namespace zelvane::catalogue {

namespace {

// The keys are the stored form: renaming one would leave records already written under the old key
// unmatched. The media facts sit at the top level beside the asset's own fields, while
// fast_recovery is a nested object.
constexpr auto assetPrivateFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.Name("original_name", p.OriginalName);
  f.Name("relative_path", p.RelativePath);
  mediaFactsFields(f, p.Facts, p.AudioMetadata, p.BookMetadata);
  f.Uint("plaintext_size", p.PlaintextSize);
  f.Fixed("plaintext_sha256", p.PlaintextSHA256);
  f.NameListOmit("tags", p.Tags);
  f.TextOmit("protection_mode", p.ProtectionMode);
  f.NameOmit("protected_path", p.ProtectedPath);
  f.ObjectOmit("fast_recovery", p.FastRecovery, fastRecoveryFields);
  f.TextOmit("object_kind", p.ObjectKind);
  f.NameOmit("parent_asset_id", p.ParentAssetID);
  f.TextOmit("subtitle_language", p.SubtitleLanguage);
  f.TextOmit("subtitle_label", p.SubtitleLabel);
  f.MessageOmit("subtitle_label_identity", p.SubtitleLabelIdentity);
  f.TextOmit("subtitle_format", p.SubtitleFormat);
  f.BoolOmit("subtitle_forced", p.SubtitleForced);
  f.BoolOmit("subtitle_default", p.SubtitleDefault);
};

}  // namespace

json::Writer encodeAssetPrivate(const AssetPrivate& p) { return json::encodeFields(p, assetPrivateFields); }

base::Status decodeAssetPrivate(const json::Reader& r, AssetPrivate& p) {
  return json::decodeFields(r, p, assetPrivateFields);
}

}  // namespace zelvane::catalogue
