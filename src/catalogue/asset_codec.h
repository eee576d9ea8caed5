// The JSON form of an asset's sealed record, for every store that seals or
// opens one.
#pragma once

#include "base/result.h"
#include "catalogue/assets.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"

namespace zelvane::catalogue {

inline constexpr auto audioMetadataFields = [](auto& f, auto& a) {
  f.TextOmit("title", a.Title);
  f.TextOmit("artist", a.Artist);
  f.TextOmit("album", a.Album);
  f.TextOmit("album_artist", a.AlbumArtist);
  f.TextOmit("genre", a.Genre);
  f.IntOmit("year", a.Year);
  f.IntOmit("track", a.Track);
  f.IntOmit("track_total", a.TrackTotal);
  f.IntOmit("disc", a.Disc);
  f.IntOmit("disc_total", a.DiscTotal);
  f.TextOmit("artwork_mime", a.ArtworkMIME);
  f.BytesOmit("artwork", a.Artwork);
};

inline constexpr auto bookMetadataFields = [](auto& f, auto& b) {
  f.TextOmit("title", b.Title);
  f.TextOmit("author", b.Author);
  f.IntOmit("chapter_count", b.ChapterCount);
  f.TextOmit("cover_mime", b.CoverMIME);
  f.BytesOmit("cover", b.Cover);
};

inline constexpr auto fastRegionFields = [](auto& f, auto& region) {
  f.Int("offset", region.Offset);
  f.Bytes("original", region.Original);
  f.Bytes("concealed", region.Concealed);
};

// The Fast Mode plan, also carried by the sidecar beside a Fast Mode object.
inline constexpr auto fastRecoveryFields = [](auto& f, auto& fast) {
  f.Uint("version", fast.Version);
  f.Text("format", fast.Format);
  f.Fixed("fingerprint", fast.Fingerprint);
  f.ObjectList("regions", fast.Regions, fastRegionFields);
};

// The media facts with the audio and book metadata beside them, in one
// order under the same keys in every record that carries them.
template <typename Fields, typename Facts, typename Audio, typename Book>
void mediaFactsFields(Fields& f, Facts& m, Audio& audio, Book& book) {
  f.TextOmit("mime_type", m.MIMEType);
  f.TextOmit("media_type", m.MediaType);
  f.TextOmit("media_format", m.MediaFormat);
  f.TextOmit("media_capability", m.MediaCapability);
  f.TextOmit("capability_note", m.CapabilityNote);
  f.MessageOmit("capability_note_identity", m.CapabilityNoteIdentity);
  f.BoolOmit("invalid", m.Invalid);
  f.TextOmit("invalid_reason", m.InvalidReason);
  f.TextOmit("container", m.Container);
  f.TextOmit("video_codec", m.VideoCodec);
  f.TextOmit("audio_codec", m.AudioCodec);
  f.UintOmit("duration_ms", m.DurationMS);
  f.UintOmit("width", m.Width);
  f.UintOmit("height", m.Height);
  f.IntOmit("image_orientation", m.ImageOrientation);
  f.ObjectOmit("audio_metadata", audio, audioMetadataFields);
  f.ObjectOmit("book_metadata", book, bookMetadataFields);
}

json::Writer encodeAssetPrivate(const AssetPrivate& p);
base::Status decodeAssetPrivate(const json::Reader& r, AssetPrivate& p);

}  // namespace zelvane::catalogue
