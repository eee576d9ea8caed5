// The JSON form of an asset's sealed record, for every store that seals or
// opens one.
#pragma once

#include "base/result.h"
#include "catalogue/assets.h"
#include "catalogue/json_codec.h"

namespace zelvane::catalogue {

// The nested media facts, under the same keys wherever a record carries them.
json::Writer encodeAudioMetadata(const AudioMetadata& a);
json::Writer encodeBookMetadata(const BookMetadata& b);

// The media facts an asset record and a media index row both carry, written
// in one order under the same keys so the two records read alike.
template <typename Record>
void encodeMediaFacts(json::Writer& w, const Record& p) {
  w.TextOmit("mime_type", p.MIMEType);
  w.TextOmit("media_type", p.MediaType);
  w.TextOmit("media_format", p.MediaFormat);
  w.TextOmit("media_capability", p.MediaCapability);
  w.TextOmit("capability_note", p.CapabilityNote);
  w.MessageOmit("capability_note_identity", p.CapabilityNoteIdentity);
  w.BoolOmit("invalid", p.Invalid);
  w.TextOmit("invalid_reason", p.InvalidReason);
  w.TextOmit("container", p.Container);
  w.TextOmit("video_codec", p.VideoCodec);
  w.TextOmit("audio_codec", p.AudioCodec);
  w.UintOmit("duration_ms", p.DurationMS);
  w.UintOmit("width", p.Width);
  w.UintOmit("height", p.Height);
  w.IntOmit("image_orientation", p.ImageOrientation);
  if (p.AudioMetadata) w.Object("audio_metadata", encodeAudioMetadata(*p.AudioMetadata));
  if (p.BookMetadata) w.Object("book_metadata", encodeBookMetadata(*p.BookMetadata));
}

json::Writer encodeAssetPrivate(const AssetPrivate& p);
base::Status decodeAssetPrivate(const json::Reader& r, AssetPrivate& p);

}  // namespace zelvane::catalogue
