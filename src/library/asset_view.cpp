/*
 * Turns catalogue records into AssetView values and writes such a view as JSON. Both kinds of
 * record go through copyRecordFacts for the fields they share; assetView and indexedMediaViewOf
 * then add what differs, such as state, size and availability. The Move flag runs down from the
 * public overload to take, so one body serves both a record that is kept and one that is given up.
 * No state is held between calls, and to_json works only from the finished view.
 */
#include "library/asset_view.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "catalogue/assets.h"
#include "catalogue/media_index.h"
#include "mediafile/capability.h"

namespace zelvane::library {

namespace {

// A record's text for the view: copied from a record the caller keeps,
// moved out of one it lets go.
template <bool Move, typename T>
decltype(auto) take(T& x) {
  // The return type is decltype(auto), so both branches yield a reference and the copy or move
  // happens only at the caller's assignment.
  if constexpr (Move) {
    return std::move(x);
  } else {
    return static_cast<const T&>(x);
  }
}

// What every record shares (p: an asset's or an index entry's private
// part): its name and path, its media facts (the media type from the MIME
// type when the record has none), its audio and book metadata.
template <bool Move, typename Private>
void copyRecordFacts(AssetView& v, Private& p) {
  // With Move set, each text in p is spent once it has been taken, so later steps must read it
  // from v.
  v.Name = take<Move>(p.OriginalName);
  v.RelativePath = take<Move>(p.RelativePath);
  v.Facts = take<Move>(p.Facts);
  // The MIME type is read from v.Facts because p.Facts may just have been moved from.
  if (v.Facts.MediaType.empty()) v.Facts.MediaType = mediafile::TypeFromMIME(v.Facts.MIMEType);
  if (auto& audio = p.AudioMetadata) {
    v.AudioTitle = take<Move>(audio->Title);
    v.Artist = take<Move>(audio->Artist);
    v.Album = take<Move>(audio->Album);
    v.AlbumArtist = take<Move>(audio->AlbumArtist);
    v.Genre = take<Move>(audio->Genre);
    v.Year = audio->Year;
    v.Track = audio->Track;
    v.TrackTotal = audio->TrackTotal;
    v.Disc = audio->Disc;
    v.DiscTotal = audio->DiscTotal;
    // Only the presence of artwork reaches the view, not its bytes. The flag is set and never
    // cleared, so either audio artwork or a book cover is enough.
    if (!audio->Artwork.empty()) v.HasArtwork = true;
  }
  if (auto& book = p.BookMetadata) {
    v.BookTitle = take<Move>(book->Title);
    v.BookAuthor = take<Move>(book->Author);
    v.ChapterCount = book->ChapterCount;
    if (!book->Cover.empty()) v.HasArtwork = true;
  }
}

template <bool Move, typename Item>
AssetView indexedMediaViewOf(Item& item) {
  // Deduces a const or a plain reference to match Item, which lets the same body copy from one and
  // move from the other.
  auto& p = item.Private;
  AssetView v;
  v.State = "unprotected";
  v.ID = take<Move>(item.ID);
  copyRecordFacts<Move>(v, p);
  v.PlaintextSize = p.Size;
  v.StorageRootID = take<Move>(item.StorageRootID);
  v.Available = !p.Unavailable;
  v.AvailabilityReason = take<Move>(p.AvailabilityReason);
  v.CreatedUnixMS = item.CreatedUnixMS;
  return v;
}

}  // namespace

AssetView assetView(const catalogue::Asset& asset) {
  const catalogue::AssetPrivate& p = asset.Private;
  AssetView v;
  v.ID = asset.ID;
  copyRecordFacts<false>(v, p);
  // Format and capability are filled independently: a record with a stored format but no
  // capability keeps its format and takes only the capability. An unknown extension leaves both as
  // they were.
  if (auto known = mediafile::ForExtension(mediafile::ExtensionOf(p.OriginalName)); known) {
    if (v.Facts.MediaFormat.empty()) v.Facts.MediaFormat = known->Format;
    if (v.Facts.MediaCapability.empty()) {
      // The table's message is used only along with the table's capability, so a stored capability
      // without a note stays without one. Note and identity are set together to keep them about
      // the same message.
      v.Facts.MediaCapability = known->Status;
      // A stored note stays even when the capability comes from the table.
      if (v.Facts.CapabilityNote.empty()) {
        v.Facts.CapabilityNote = known->Message;
        v.Facts.CapabilityNoteIdentity = known->MessageIdentity;
      }
    }
  }
  v.PlaintextSize = p.PlaintextSize;
  v.Tags = p.Tags;
  v.State = asset.State;
  v.StorageRootID = asset.StorageRootID;
  v.ProtectionMode = p.ProtectionMode.empty() ? "secure" : p.ProtectionMode;
  v.Protected = true;
  v.Available = asset.State != catalogue::kAssetMissing && asset.State != catalogue::kAssetRestored;
  v.CreatedUnixMS = asset.CreatedUnixMS;
  return v;
}

AssetView indexedMediaView(const catalogue::IndexedMedia& item) { return indexedMediaViewOf<false>(item); }

// Inside the body item is an lvalue, so Item deduces to a non-const IndexedMedia and take can move
// from it.
AssetView indexedMediaView(catalogue::IndexedMedia&& item) { return indexedMediaViewOf<true>(item); }

// The library finds this function by argument-dependent lookup. An ordered_json keeps insertion
// order, so moving an assignment changes the output.
void to_json(nlohmann::ordered_json& j, const AssetView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["relativePath"] = v.RelativePath;
  j["mimeType"] = v.Facts.MIMEType;
  j["mediaType"] = v.Facts.MediaType;
  j["mediaFormat"] = v.Facts.MediaFormat;
  j["mediaCapability"] = v.Facts.MediaCapability;
  if (!v.Facts.CapabilityNote.empty()) j["capabilityNote"] = v.Facts.CapabilityNote;
  if (v.Facts.CapabilityNoteIdentity) j["capabilityNoteIdentity"] = *v.Facts.CapabilityNoteIdentity;
  if (v.Facts.Invalid) j["invalid"] = true;
  if (!v.Facts.InvalidReason.empty()) j["invalidReason"] = v.Facts.InvalidReason;
  j["container"] = v.Facts.Container;
  j["videoCodec"] = v.Facts.VideoCodec;
  j["audioCodec"] = v.Facts.AudioCodec;
  j["durationMs"] = v.Facts.DurationMS;
  j["width"] = v.Facts.Width;
  j["height"] = v.Facts.Height;
  if (v.Facts.ImageOrientation != 0) j["imageOrientation"] = v.Facts.ImageOrientation;
  auto text = [&](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  // Zero stands for unknown here: a year of 1999 is written, a year of 0 gives no key.
  auto number = [&](const char* key, std::int64_t n) {
    if (n != 0) j[key] = n;
  };
  text("audioTitle", v.AudioTitle);
  text("artist", v.Artist);
  text("album", v.Album);
  text("albumArtist", v.AlbumArtist);
  text("genre", v.Genre);
  number("year", v.Year);
  number("track", v.Track);
  number("trackTotal", v.TrackTotal);
  number("disc", v.Disc);
  number("discTotal", v.DiscTotal);
  if (v.HasArtwork) j["hasArtwork"] = true;
  text("bookTitle", v.BookTitle);
  text("bookAuthor", v.BookAuthor);
  number("chapterCount", v.ChapterCount);
  j["plaintextSize"] = v.PlaintextSize;
  j["tags"] = v.Tags;
  j["state"] = v.State;
  j["storageRootId"] = v.StorageRootID;
  j["protectionMode"] = v.ProtectionMode;
  j["protected"] = v.Protected;
  j["available"] = v.Available;
  text("availabilityReason", v.AvailabilityReason);
  j["createdUnixMs"] = v.CreatedUnixMS;
  // Rating is a std::uint8_t, which the JSON library writes as a number: 4 comes out as 4, not as
  // a character.
  j["rating"] = v.Rating;
  j["tagIds"] = v.TagIDs;
  j["lastPlayedUnixMs"] = v.LastPlayedUnixMS;
  j["resumePositionMs"] = v.ResumePositionMS;
  j["completed"] = v.Completed;
  j["familyVisible"] = v.FamilyVisible;
}

}  // namespace zelvane::library
