// AssetView: the frontend's record of one media item, protected or not.
// The search, the listings and every protection or recovery result show an
// item through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/media_facts.h"

namespace zelvane::catalogue {
struct Asset;
struct IndexedMedia;
}  // namespace zelvane::catalogue

namespace zelvane::library {

struct AssetView {
  std::string ID;  // the asset id of a protected item, the media-index id otherwise
  std::string Name;
  std::string RelativePath;
  catalogue::MediaFacts Facts;
  std::string AudioTitle;
  std::string Artist;
  std::string Album;
  std::string AlbumArtist;
  std::string Genre;
  std::int64_t Year = 0;
  std::int64_t Track = 0;
  std::int64_t TrackTotal = 0;
  std::int64_t Disc = 0;
  std::int64_t DiscTotal = 0;
  bool HasArtwork = false;
  std::string BookTitle;
  std::string BookAuthor;
  std::int64_t ChapterCount = 0;
  std::uint64_t PlaintextSize = 0;
  std::vector<std::string> Tags;
  std::string State;
  std::string StorageRootID;
  std::string ProtectionMode;
  bool Protected = false;
  bool Available = false;
  std::string AvailabilityReason;
  std::int64_t CreatedUnixMS = 0;
  std::uint8_t Rating = 0;
  std::vector<std::string> TagIDs;
  std::int64_t LastPlayedUnixMS = 0;
  std::uint64_t ResumePositionMS = 0;
  bool Completed = false;
  bool FamilyVisible = false;
  bool operator==(const AssetView&) const = default;
};

// Camel-case keys in field order; the optional ones (capabilityNote,
// capabilityNoteIdentity, invalid, invalidReason, imageOrientation, the
// audio and book fields, hasArtwork, availabilityReason) are left out when
// empty, zero or false; "tags" and "tagIds" are always lists.
void to_json(nlohmann::ordered_json& j, const AssetView& v);

// The view of a catalogue asset: media type from the MIME type and format
// and capability from the name's extension where the asset has none, the
// asset's legacy tag names, "secure" for an empty protection mode, and not
// available in the states "missing" and "restored". The user-record and
// family fields are left zero for the caller.
AssetView assetView(const catalogue::Asset& asset);
// The view of a media-index entry (an unprotected file or the index row of
// a protected one): its facts, size, availability and creation time, with
// no tags.
AssetView indexedMediaView(const catalogue::IndexedMedia& item);
// The same, its texts moved out of an entry the caller lets go.
AssetView indexedMediaView(catalogue::IndexedMedia&& item);

}  // namespace zelvane::library
