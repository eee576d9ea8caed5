#include "catalogue/asset_codec.h"

namespace zelvane::catalogue {

json::Writer encodeAudioMetadata(const AudioMetadata& a) {
  json::Writer w;
  w.TextOmit("title", a.Title);
  w.TextOmit("artist", a.Artist);
  w.TextOmit("album", a.Album);
  w.TextOmit("album_artist", a.AlbumArtist);
  w.TextOmit("genre", a.Genre);
  w.IntOmit("year", a.Year);
  w.IntOmit("track", a.Track);
  w.IntOmit("track_total", a.TrackTotal);
  w.IntOmit("disc", a.Disc);
  w.IntOmit("disc_total", a.DiscTotal);
  w.TextOmit("artwork_mime", a.ArtworkMIME);
  w.BytesOmit("artwork", a.Artwork);
  return w;
}

namespace {

void decodeAudio(const json::Reader& r, AudioMetadata& a) {
  r.Text("title", a.Title);
  r.Text("artist", a.Artist);
  r.Text("album", a.Album);
  r.Text("album_artist", a.AlbumArtist);
  r.Text("genre", a.Genre);
  r.Int("year", a.Year);
  r.Int("track", a.Track);
  r.Int("track_total", a.TrackTotal);
  r.Int("disc", a.Disc);
  r.Int("disc_total", a.DiscTotal);
  r.Text("artwork_mime", a.ArtworkMIME);
  r.Bytes("artwork", a.Artwork);
}

}  // namespace

json::Writer encodeBookMetadata(const BookMetadata& b) {
  json::Writer w;
  w.TextOmit("title", b.Title);
  w.TextOmit("author", b.Author);
  w.IntOmit("chapter_count", b.ChapterCount);
  w.TextOmit("cover_mime", b.CoverMIME);
  w.BytesOmit("cover", b.Cover);
  return w;
}

namespace {

void decodeBook(const json::Reader& r, BookMetadata& b) {
  r.Text("title", b.Title);
  r.Text("author", b.Author);
  r.Int("chapter_count", b.ChapterCount);
  r.Text("cover_mime", b.CoverMIME);
  r.Bytes("cover", b.Cover);
}

json::Writer encodeFast(const FastRecovery& f) {
  json::Writer w;
  w.Uint("version", f.Version);
  w.Text("format", f.Format);
  w.Fixed("fingerprint", f.Fingerprint);
  std::vector<json::Writer> regions;
  for (const FastRegion& region : f.Regions) {
    json::Writer rw;
    rw.Int("offset", region.Offset);
    rw.Bytes("original", region.Original);
    rw.Bytes("concealed", region.Concealed);
    regions.push_back(std::move(rw));
  }
  w.ObjectList("regions", std::move(regions));
  return w;
}

void decodeFast(const json::Reader& r, FastRecovery& f) {
  r.Uint("version", f.Version);
  r.Text("format", f.Format);
  r.Fixed("fingerprint", f.Fingerprint);
  for (const json::Reader& item : r.ObjectList("regions")) {
    FastRegion region;
    item.Int("offset", region.Offset);
    item.Bytes("original", region.Original);
    item.Bytes("concealed", region.Concealed);
    f.Regions.push_back(std::move(region));
  }
}

}  // namespace

json::Writer encodeAssetPrivate(const AssetPrivate& p) {
  json::Writer w;
  w.Uint("version", p.Version);
  w.Name("original_name", p.OriginalName);
  w.Name("relative_path", p.RelativePath);
  encodeMediaFacts(w, p);
  w.Uint("plaintext_size", p.PlaintextSize);
  w.Fixed("plaintext_sha256", p.PlaintextSHA256);
  w.NameListOmit("tags", p.Tags);
  w.TextOmit("protection_mode", p.ProtectionMode);
  w.NameOmit("protected_path", p.ProtectedPath);
  if (p.FastRecovery) w.Object("fast_recovery", encodeFast(*p.FastRecovery));
  w.TextOmit("object_kind", p.ObjectKind);
  w.NameOmit("parent_asset_id", p.ParentAssetID);
  w.TextOmit("subtitle_language", p.SubtitleLanguage);
  w.TextOmit("subtitle_label", p.SubtitleLabel);
  w.MessageOmit("subtitle_label_identity", p.SubtitleLabelIdentity);
  w.TextOmit("subtitle_format", p.SubtitleFormat);
  w.BoolOmit("subtitle_forced", p.SubtitleForced);
  w.BoolOmit("subtitle_default", p.SubtitleDefault);
  return w;
}

base::Status decodeAssetPrivate(const json::Reader& r, AssetPrivate& p) {
  r.Uint("version", p.Version);
  r.Text("original_name", p.OriginalName);
  r.Text("relative_path", p.RelativePath);
  r.Text("mime_type", p.MIMEType);
  r.Text("media_type", p.MediaType);
  r.Text("media_format", p.MediaFormat);
  r.Text("media_capability", p.MediaCapability);
  r.Text("capability_note", p.CapabilityNote);
  r.Message("capability_note_identity", p.CapabilityNoteIdentity);
  r.Bool("invalid", p.Invalid);
  r.Text("invalid_reason", p.InvalidReason);
  r.Text("container", p.Container);
  r.Text("video_codec", p.VideoCodec);
  r.Text("audio_codec", p.AudioCodec);
  r.Uint("duration_ms", p.DurationMS);
  r.Uint("width", p.Width);
  r.Uint("height", p.Height);
  r.Int("image_orientation", p.ImageOrientation);
  if (auto audio = r.Object("audio_metadata")) {
    p.AudioMetadata.emplace();
    decodeAudio(*audio, *p.AudioMetadata);
  }
  if (auto book = r.Object("book_metadata")) {
    p.BookMetadata.emplace();
    decodeBook(*book, *p.BookMetadata);
  }
  r.Uint("plaintext_size", p.PlaintextSize);
  r.Fixed("plaintext_sha256", p.PlaintextSHA256);
  r.TextList("tags", p.Tags);
  r.Text("protection_mode", p.ProtectionMode);
  r.Text("protected_path", p.ProtectedPath);
  if (auto fast = r.Object("fast_recovery")) {
    p.FastRecovery.emplace();
    decodeFast(*fast, *p.FastRecovery);
  }
  r.Text("object_kind", p.ObjectKind);
  r.Text("parent_asset_id", p.ParentAssetID);
  r.Text("subtitle_language", p.SubtitleLanguage);
  r.Text("subtitle_label", p.SubtitleLabel);
  r.Message("subtitle_label_identity", p.SubtitleLabelIdentity);
  r.Text("subtitle_format", p.SubtitleFormat);
  r.Bool("subtitle_forced", p.SubtitleForced);
  r.Bool("subtitle_default", p.SubtitleDefault);
  return r.status();
}

}  // namespace zelvane::catalogue
