// The exact JSON of an AssetView, and the views built from an asset and from
// a media-index row: every key, its place and its value.
#include "library/asset_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/assets.h"
#include "catalogue/media_index.h"
#include "catalogue/test_facts.h"

namespace zelvane::library {
namespace {

// Building the JSON value calls to_json, and dump() without an indent gives one compact line.
// Comparing whole strings therefore catches a wrong key order as well as a wrong value or a
// missing key.
std::string dumped(const AssetView& v) { return nlohmann::ordered_json(v).dump(); }

// Fills the optional fields so that their keys appear too, and fixes where each stands among the
// keys that are written regardless of value.
TEST(AssetViewJSONTest, EveryField) {
  AssetView v;
  v.ID = "0123456789abcdef0123456789abcdef";
  v.Name = "Holiday.mkv";
  // The C++ literal holds a single backslash. JSON escapes it, so the raw string below shows two.
  v.RelativePath = "Films\\Holiday.mkv";
  v.Facts = catalogue::testing::FullVideoFacts();
  v.AudioTitle = "Song";
  v.Artist = "Singer";
  v.Album = "Record";
  v.AlbumArtist = "Band";
  v.Genre = "Jazz";
  v.Year = 1999;
  v.Track = 3;
  v.TrackTotal = 12;
  v.Disc = 4;
  v.DiscTotal = 5;
  v.HasArtwork = true;
  v.BookTitle = "Book";
  v.BookAuthor = "Writer";
  v.ChapterCount = 17;
  v.PlaintextSize = 123456;
  v.Tags = {"summer", "beach"};
  v.State = "encrypted";
  v.StorageRootID = "fedcba9876543210fedcba9876543210";
  v.ProtectionMode = "fast";
  v.Protected = true;
  // False on purpose, like FamilyVisible below: these flags must still be written, unlike invalid
  // and hasArtwork, which are left out when false.
  v.Available = false;
  v.AvailabilityReason = "file_missing";
  v.CreatedUnixMS = 1'700'000'000'111;
  v.Rating = 4;
  v.TagIDs = {"t1", "t2"};
  v.LastPlayedUnixMS = 1'700'000'000'222;
  v.ResumePositionMS = 33000;
  v.Completed = true;
  v.FamilyVisible = false;
  EXPECT_EQ(dumped(v),
            R"({"id":"0123456789abcdef0123456789abcdef","name":"Holiday.mkv","relativePath":"Films\\Holiday.mkv",)"
            R"("mimeType":"video/x-matroska","mediaType":"video","mediaFormat":"mkv","mediaCapability":"direct",)"
            R"("capabilityNote":"Plays here",)"
            R"("capabilityNoteIdentity":{"text":"Plays on this device","key":"media.note","parameters":{"codec":"h264"}},)"
            R"("invalid":true,"invalidReason":"truncated","container":"matroska","videoCodec":"hevc","audioCodec":"aac",)"
            R"("durationMs":90000,"width":1920,"height":1080,"imageOrientation":6,)"
            R"("audioTitle":"Song","artist":"Singer","album":"Record","albumArtist":"Band","genre":"Jazz",)"
            R"("year":1999,"track":3,"trackTotal":12,"disc":4,"discTotal":5,"hasArtwork":true,)"
            R"("bookTitle":"Book","bookAuthor":"Writer","chapterCount":17,"plaintextSize":123456,)"
            R"("tags":["summer","beach"],"state":"encrypted","storageRootId":"fedcba9876543210fedcba9876543210",)"
            R"("protectionMode":"fast","protected":true,"available":false,"availabilityReason":"file_missing",)"
            R"("createdUnixMs":1700000000111,"rating":4,"tagIds":["t1","t2"],"lastPlayedUnixMs":1700000000222,)"
            R"("resumePositionMs":33000,"completed":true,"familyVisible":false})");
}

// A default view shows which keys remain when there is nothing to tell: texts as "", numbers as 0
// and both lists as [] rather than null. Available and FamilyVisible are true here and false in
// EveryField, while Protected and Completed are the other way round, so the two tests together see
// each of these four flags with both values.
TEST(AssetViewJSONTest, ZeroValues) {
  AssetView v;
  v.Available = true;
  v.FamilyVisible = true;
  EXPECT_EQ(dumped(v),
            R"({"id":"","name":"","relativePath":"","mimeType":"","mediaType":"","mediaFormat":"",)"
            R"("mediaCapability":"","container":"","videoCodec":"","audioCodec":"","durationMs":0,"width":0,)"
            R"("height":0,"plaintextSize":0,"tags":[],"state":"","storageRootId":"","protectionMode":"",)"
            R"("protected":false,"available":true,"createdUnixMs":0,"rating":0,"tagIds":[],"lastPlayedUnixMs":0,)"
            R"("resumePositionMs":0,"completed":false,"familyVisible":true})");
}

// The facts every record carries, set apart from each other.
template <typename Private>
void fillFacts(Private& p) {
  // A template because an asset's and an index row's private parts are different types that share
  // these field names, just as copyRecordFacts expects.
  p.OriginalName = "Track.flac";
  p.RelativePath = "Music\\Track.flac";
  p.Facts = catalogue::testing::FullAudioFacts();
  // The braces are positional, so the values must follow the member order of AudioMetadata. The
  // numbers are year 1999, track 3 of 12 and disc 4 of 5, all different so that two swapped fields
  // would show.
  p.AudioMetadata =
      catalogue::AudioMetadata{"Song", "Singer", "Record", "Band", "Jazz", 1999, 3, 12, 4, 5, "image/png", {}};
  // The one-byte cover is what makes hasArtwork true in the expected JSON, as the audio metadata
  // above ends in empty braces.
  p.BookMetadata = catalogue::BookMetadata{"Book", "Writer", 17, "image/jpeg", {9}};
}

// The shared middle of both expected records. It starts right after the id and ends with a comma
// after chapterCount, so each test puts its opening brace and id before it and continues with
// plaintextSize. A new key written between name and chapterCount belongs here, in its place.
constexpr const char* kFactsJSON =
    R"("name":"Track.flac","relativePath":"Music\\Track.flac","mimeType":"audio/flac","mediaType":"audio",)"
    R"("mediaFormat":"flac","mediaCapability":"transcode","capabilityNote":"Converted for playback",)"
    R"("capabilityNoteIdentity":{"text":"Converted here","key":"media.transcode"},"invalid":true,)"
    R"("invalidReason":"bad header","container":"flac-stream","videoCodec":"mjpeg","audioCodec":"flac-codec",)"
    R"("durationMs":245000,"width":600,"height":500,"imageOrientation":3,)"
    R"("audioTitle":"Song","artist":"Singer","album":"Record","albumArtist":"Band","genre":"Jazz",)"
    R"("year":1999,"track":3,"trackTotal":12,"disc":4,"discTotal":5,"hasArtwork":true,)"
    R"("bookTitle":"Book","bookAuthor":"Writer","chapterCount":17,)";

// The state "hidden" is neither missing nor restored, so available must be true and no
// availabilityReason appears. The keys from rating on, apart from familyVisible's place at the
// end, show the untouched defaults that assetView leaves for its caller.
TEST(AssetViewJSONTest, TheViewOfAnAsset) {
  catalogue::Asset a;
  a.ID = "0123456789abcdef0123456789abcdef";
  a.State = "hidden";
  a.StorageRootID = "fedcba9876543210fedcba9876543210";
  a.CreatedUnixMS = 1'700'000'000'111;
  // Differs from the creation time in its last digits, 333 against 111, so a view that took the
  // wrong time would fail. It has no key of its own.
  a.UpdatedUnixMS = 1'700'000'000'333;
  fillFacts(a.Private);
  a.Private.PlaintextSize = 123456;
  a.Private.Tags = {"summer"};
  a.Private.ProtectionMode = "fast";
  EXPECT_EQ(dumped(assetView(a)),
            std::string(R"({"id":"0123456789abcdef0123456789abcdef",)") + kFactsJSON +
                R"("plaintextSize":123456,"tags":["summer"],"state":"hidden",)"
                R"("storageRootId":"fedcba9876543210fedcba9876543210","protectionMode":"fast","protected":true,)"
                R"("available":true,"createdUnixMs":1700000000111,"rating":0,"tagIds":[],"lastPlayedUnixMs":0,)"
                R"("resumePositionMs":0,"completed":false,"familyVisible":false})");
}

// Size must come out as plaintextSize, and Unavailable must be inverted: true gives
// "available":false. The protection mode stays empty here, since the "secure" default belongs to
// assetView.
TEST(AssetViewJSONTest, TheViewOfAnIndexRow) {
  catalogue::IndexedMedia m;
  m.ID = "0123456789abcdef0123456789abcdef";
  m.StorageRootID = "fedcba9876543210fedcba9876543210";
  m.CreatedUnixMS = 1'700'000'000'111;
  m.UpdatedUnixMS = 1'700'000'000'333;
  // The view does not read Kind; its state is the fixed text "unprotected".
  m.Private.Kind = "unprotected";
  fillFacts(m.Private);
  m.Private.Size = 7654321;
  m.Private.Unavailable = true;
  m.Private.AvailabilityReason = "file_missing";
  // m is an lvalue, so this call takes the copying overload.
  EXPECT_EQ(dumped(indexedMediaView(m)),
            std::string(R"({"id":"0123456789abcdef0123456789abcdef",)") + kFactsJSON +
                R"("plaintextSize":7654321,"tags":[],"state":"unprotected",)"
                R"("storageRootId":"fedcba9876543210fedcba9876543210","protectionMode":"","protected":false,)"
                R"("available":false,"availabilityReason":"file_missing","createdUnixMs":1700000000111,"rating":0,)"
                R"("tagIds":[],"lastPlayedUnixMs":0,"resumePositionMs":0,"completed":false,"familyVisible":false})");
}

}  // namespace
}  // namespace zelvane::library
