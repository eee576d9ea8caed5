// The exact sealed JSON of the asset and media-index records: every key, its
// place and its value. Stored catalogues hold these bytes, so a change to
// either codec must leave them as they are.
#include <gtest/gtest.h>

#include <string>

#include "base/result.h"
#include "catalogue/asset_codec.h"
#include "catalogue/json_codec.h"
#include "catalogue/media_index_codec.h"
#include "catalogue/test_facts.h"

namespace zelvane::catalogue {
namespace {

// The function pointer fixes both the record type and the codec under test. A failed encode is
// reported at once and gives back an empty string, so the caller's comparison with the wanted text
// fails as well and no missing value is dereferenced.
template <typename Record>
std::string encoded(const Record& p, json::Writer (*encode)(const Record&)) {
  auto text = encode(p).Encode();
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text.ok() ? *text : std::string();
}

// A decoder fills the record it is handed, so one with default values is passed in and keys absent
// from the text leave those defaults in place. That is what lets the zero-value tests compare with
// a plain default record.
template <typename Record>
Record decoded(const std::string& text, base::Status (*decode)(const json::Reader&, Record&)) {
  Record p;
  auto reader = json::Reader::Parse(text);
  EXPECT_TRUE(reader.ok()) << reader.error().Text();
  // EXPECT_TRUE reports a failure but does not stop the function, so this return is needed before
  // the reader is dereferenced.
  if (!reader.ok()) return p;
  auto status = decode(*reader, p);
  EXPECT_TRUE(status.ok()) << status.error().Text();
  return p;
}

// Every field holds a value no other field holds, so a key written for the
// wrong field or read into the wrong one shows in the text.
AssetPrivate fullAsset() {
  AssetPrivate p;
  p.Version = 2;
  p.OriginalName = "Holiday.mkv";
  // The value holds one backslash. JSON escapes it, so the raw strings in the wanted text show
  // two.
  p.RelativePath = "Films\\Holiday.mkv";
  p.Facts = catalogue::testing::FullVideoFacts();
  // The artwork bytes 1, 2, 3 are expected as the base64 text AQID, unlike the digest and the
  // fingerprint, which are written as arrays of numbers.
  p.AudioMetadata = AudioMetadata{"Song", "Singer", "Record", "Band", "Jazz", 1999, 3, 12, 4, 5, "image/png", {1, 2, 3}};
  p.BookMetadata = BookMetadata{"Book", "Writer", 17, "image/jpeg", {9}};
  p.PlaintextSize = 123456;
  // The 32 bytes run 0, 7, 14 up to 31 * 7 = 217. They fit a byte without wrapping, so all differ
  // and a shifted or reordered array shows.
  for (std::size_t i = 0; i < p.PlaintextSHA256.size(); ++i) p.PlaintextSHA256[i] = static_cast<std::uint8_t>(i * 7);
  p.Tags = {"summer", "beach"};
  p.ProtectionMode = "fast";
  p.ProtectedPath = "Films\\moved.bak";
  FastRecovery fast;
  fast.Version = 8;
  fast.Format = "mp4";
  // Counts down from 255 to 224, which shares no value with the digest's pattern except 224's
  // neighbourhood being near its end, so the two arrays cannot be swapped unnoticed.
  for (std::size_t i = 0; i < fast.Fingerprint.size(); ++i) fast.Fingerprint[i] = static_cast<std::uint8_t>(255 - i);
  // The second region has no original bytes. Its key must still appear, with an empty string,
  // since the members of a region are not left out when empty.
  fast.Regions = {FastRegion{0, {1, 2}, {3, 4}}, FastRegion{4096, {}, {5}}};
  p.FastRecovery = fast;
  p.ObjectKind = "subtitle";
  p.ParentAssetID = "0123456789abcdef0123456789abcdef";
  p.SubtitleLanguage = "en";
  p.SubtitleLabel = "English";
  // This message has no parameters, so its parameters key must be missing from the text, while the
  // capability note's message has one and must show it.
  p.SubtitleLabelIdentity = localisation::Message{"British English", "subtitle.label", {}};
  p.SubtitleFormat = "srt";
  p.SubtitleForced = true;
  p.SubtitleDefault = true;
  return p;
}

// Uses audio facts where fullAsset uses video facts, so the codec of the shared facts is checked
// with two sets of values.
MediaIndexPrivate fullIndexRow() {
  MediaIndexPrivate p;
  p.Version = 2;
  p.Kind = "protected";
  p.AssetID = "0123456789abcdef0123456789abcdef";
  p.RelativePath = "Music\\Track.flac";
  p.OriginalName = "Track.flac";
  p.Facts = catalogue::testing::FullAudioFacts();
  // Changes the note that FullAudioFacts has already set; the arrow needs that note to be present.
  // The wanted text expects exactly this one parameter, from with the value flac.
  p.Facts.CapabilityNoteIdentity->Parameters = {{"from", "flac"}};
  p.AudioMetadata = AudioMetadata{"Song", "Singer", "Record", "Band", "Jazz", 1999, 3, 12, 4, 5, "image/png", {1, 2, 3}};
  p.BookMetadata = BookMetadata{"Book", "Writer", 17, "image/jpeg", {9}};
  p.Size = 7654321;
  // Far above 2^53, the range in which a double holds every integer. A codec that passed the
  // number through floating point would lose its last digits, and the comparison would show it.
  p.ModifiedUnixNano = 1'700'000'000'123'456'789;
  p.Unavailable = true;
  p.AvailabilityReason = "file_missing";
  p.PendingReview = true;
  p.ReviewDismissed = true;
  p.DetectedUnixMS = 1'700'000'000'999;
  return p;
}

TEST(RecordJSONTest, AssetPrivateWithEveryField) {
  // The adjoining raw strings join into one text with no spaces or line breaks between them, so
  // the comparison is byte for byte, key order included.
  const std::string want =
      R"({"version":2,"original_name":"Holiday.mkv","relative_path":"Films\\Holiday.mkv",)"
      R"("mime_type":"video/x-matroska","media_type":"video","media_format":"mkv","media_capability":"direct",)"
      R"("capability_note":"Plays here",)"
      R"("capability_note_identity":{"text":"Plays on this device","key":"media.note","parameters":{"codec":"h264"}},)"
      R"("invalid":true,"invalid_reason":"truncated","container":"matroska","video_codec":"hevc","audio_codec":"aac",)"
      R"("duration_ms":90000,"width":1920,"height":1080,"image_orientation":6,)"
      R"("audio_metadata":{"title":"Song","artist":"Singer","album":"Record","album_artist":"Band","genre":"Jazz",)"
      R"("year":1999,"track":3,"track_total":12,"disc":4,"disc_total":5,"artwork_mime":"image/png","artwork":"AQID"},)"
      R"("book_metadata":{"title":"Book","author":"Writer","chapter_count":17,"cover_mime":"image/jpeg","cover":"CQ=="},)"
      R"("plaintext_size":123456,)"
      R"("plaintext_sha256":[0,7,14,21,28,35,42,49,56,63,70,77,84,91,98,105,112,119,126,133,140,147,154,161,168,)"
      R"(175,182,189,196,203,210,217],)"
      R"("tags":["summer","beach"],"protection_mode":"fast","protected_path":"Films\\moved.bak",)"
      R"("fast_recovery":{"version":8,"format":"mp4",)"
      R"("fingerprint":[255,254,253,252,251,250,249,248,247,246,245,244,243,242,241,240,239,238,237,236,235,234,)"
      R"(233,232,231,230,229,228,227,226,225,224],)"
      R"("regions":[{"offset":0,"original":"AQI=","concealed":"AwQ="},{"offset":4096,"original":"","concealed":"BQ=="}]},)"
      R"("object_kind":"subtitle","parent_asset_id":"0123456789abcdef0123456789abcdef",)"
      R"("subtitle_language":"en","subtitle_label":"English",)"
      R"("subtitle_label_identity":{"text":"British English","key":"subtitle.label"},)"
      R"("subtitle_format":"srt","subtitle_forced":true,"subtitle_default":true})";
  const AssetPrivate p = fullAsset();
  EXPECT_EQ(encoded(p, encodeAssetPrivate), want);
  // Decodes the wanted text and not the encoder's output. Otherwise a key misspelt in the same way
  // on both sides would still survive the round trip.
  EXPECT_EQ(decoded(want, decodeAssetPrivate), p);
}

// Zero values leave out every optional key; an optional part that is there
// but empty is still written.
TEST(RecordJSONTest, AssetPrivateWithZeroValues) {
  // Five keys remain for a default record. The digest is among them with its full 32 numbers, as
  // an array of fixed size has no empty form that could be left out.
  EXPECT_EQ(encoded(AssetPrivate{}, encodeAssetPrivate),
            R"({"version":0,"original_name":"","relative_path":"","plaintext_size":0,)"
            R"("plaintext_sha256":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})");

  // Five optional parts are present but hold default values. This must stay distinct from the
  // record above, where they are absent: audio metadata, for one, is now written as an empty
  // object.
  AssetPrivate empties;
  // This part sits inside Facts, but the codec writes the facts' keys at the top level of the
  // record, so its key appears beside relative_path and not in a nested object.
  empties.Facts.CapabilityNoteIdentity = localisation::Message{};
  empties.AudioMetadata = AudioMetadata{};
  empties.BookMetadata = BookMetadata{};
  empties.FastRecovery = FastRecovery{};
  empties.SubtitleLabelIdentity = localisation::Message{};
  const std::string want =
      R"({"version":0,"original_name":"","relative_path":"","capability_note_identity":{"text":""},)"
      R"("audio_metadata":{},"book_metadata":{},"plaintext_size":0,)"
      R"("plaintext_sha256":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
      R"("fast_recovery":{"version":0,"format":"",)"
      R"("fingerprint":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"regions":[]},)"
      R"("subtitle_label_identity":{"text":""}})";
  EXPECT_EQ(encoded(empties, encodeAssetPrivate), want);
  // Equality here also proves that the decoder turns an empty object back into a part that is
  // present, and does not drop it as absent.
  EXPECT_EQ(decoded(want, decodeAssetPrivate), empties);
}

// The facts, audio and book keys have the same names and order as in the asset record, placed
// between the index row's own names and its size and times. A change to their shared shape
// therefore has to satisfy both tests.
TEST(RecordJSONTest, MediaIndexPrivateWithEveryField) {
  const std::string want =
      R"({"version":2,"kind":"protected","asset_id":"0123456789abcdef0123456789abcdef",)"
      R"("relative_path":"Music\\Track.flac","original_name":"Track.flac",)"
      R"("mime_type":"audio/flac","media_type":"audio","media_format":"flac","media_capability":"transcode",)"
      R"("capability_note":"Converted for playback",)"
      R"("capability_note_identity":{"text":"Converted here","key":"media.transcode","parameters":{"from":"flac"}},)"
      R"("invalid":true,"invalid_reason":"bad header","container":"flac-stream","video_codec":"mjpeg",)"
      R"("audio_codec":"flac-codec","duration_ms":245000,"width":600,"height":500,"image_orientation":3,)"
      R"("audio_metadata":{"title":"Song","artist":"Singer","album":"Record","album_artist":"Band","genre":"Jazz",)"
      R"("year":1999,"track":3,"track_total":12,"disc":4,"disc_total":5,"artwork_mime":"image/png","artwork":"AQID"},)"
      R"("book_metadata":{"title":"Book","author":"Writer","chapter_count":17,"cover_mime":"image/jpeg","cover":"CQ=="},)"
      R"("size":7654321,"modified_unix_nano":1700000000123456789,"unavailable":true,)"
      R"("availability_reason":"file_missing","pending_review":true,"review_dismissed":true,)"
      R"("detected_unix_ms":1700000000999})";
  const MediaIndexPrivate p = fullIndexRow();
  EXPECT_EQ(encoded(p, encodeMediaIndexPrivate), want);
  EXPECT_EQ(decoded(want, decodeMediaIndexPrivate), p);
}

TEST(RecordJSONTest, MediaIndexPrivateWithZeroValues) {
  // Size is written even at zero, while the asset ID, the modification time and the detection time
  // are left out, as are the flags when false.
  const std::string want = R"({"version":0,"kind":"","relative_path":"","original_name":"","size":0})";
  EXPECT_EQ(encoded(MediaIndexPrivate{}, encodeMediaIndexPrivate), want);
  EXPECT_EQ(decoded(want, decodeMediaIndexPrivate), MediaIndexPrivate{});
}

}  // namespace
}  // namespace zelvane::catalogue
