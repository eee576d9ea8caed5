// What connected devices may see: the snapshot every LAN-served view takes
// before it lists or opens anything, the cache that keeps it between
// requests, and the classification of media by MIME type that decides
// what is listed, streamed or shown as an image. The desktop's own views
// ignore all of it.
#pragma once

#include <cstdint>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/media_index.h"
#include "catalogue/user_records.h"

namespace zelvane::library {

struct remoteVisibilityPolicy {
  bool allowRestricted = false;
  std::set<std::string> restrictedRoots;    // storage root ids
  std::set<std::string> hiddenFolderRoots;  // storage root ids whose folder record is hidden
  std::uint64_t generation = 0;
  bool operator==(const remoteVisibilityPolicy&) const = default;

  // Rules V3 and V4 for an entry of the root.
  bool rootVisible(const std::string& rootID) const {
    if (hiddenFolderRoots.contains(rootID)) return false;
    return allowRestricted || !restrictedRoots.contains(rootID);
  }
};

// The policy as last computed, under the epoch and the catalogue's
// record-change count read before its records were; guarded by mu.
struct remoteVisibilityCache {
  bool valid = false;
  std::uint64_t epoch = 0;
  std::uint64_t changes = 0;
  remoteVisibilityPolicy policy;
  std::uint64_t computed = 0;  // how often the records were read
};

// The user data of one content identity, gathered once per operation.
struct remoteMediaMetadata {
  std::uint8_t rating = 0;
  std::vector<std::string> tags;
  std::vector<std::string> playlists;
  std::int64_t lastPlayedUnixMS = 0;
  std::uint64_t positionMS = 0;
  std::uint64_t durationMS = 0;
  bool completed = false;
  std::uint64_t playbackRevision = 0;
};

// What a listing over the whole index reads once, under mu: the entries,
// the policy, the request scope's user data and the Family marks.
struct remoteListing {
  std::vector<catalogue::IndexedMedia> index;
  remoteVisibilityPolicy policy;
  std::unordered_map<std::string, remoteMediaMetadata> metadata;
  catalogue::FamilyVisibilitySet family;
  bool familyScope = false;
  mutable std::optional<std::unordered_map<std::string, std::vector<std::string>>> protectedByPath;

  // Rules V1 to V4 for one entry.
  bool visible(const catalogue::IndexedMedia& e) const {
    const auto& p = e.Private;
    if (familyScope && !familyMarked(e.ID) && !familyMarked(p.AssetID)) return false;
    if (p.Unavailable || p.PendingReview || p.ReviewDismissed) return false;
    return policy.rootVisible(e.StorageRootID);
  }
  // The asset ids of the protected entries at each path (by its playlist
  // path key), made on first use.
  const std::vector<std::string>& protectedAt(const std::string& rootID, const std::string& relativePath) const;
  bool familyMarked(const std::string& id) const {
    if (id.empty()) return false;
    auto it = family.Visible.find(id);
    return it != family.Visible.end() && it->second;
  }
};

// Classification by MIME type: each first trims white space and
// lower-cases the type.
bool remoteCatalogueMedia(std::string_view mimeType);
bool remotePlayable(std::string_view mimeType);
bool remoteImage(std::string_view mimeType);
std::string remoteMediaType(std::string_view mimeType);
std::string remoteMediaTypeWithHint(std::string_view storedMediaType, std::string_view mimeType);

// The output MIME type of a live conversion to the container.
std::string remoteConversionMIMEType(std::string_view container);

}  // namespace zelvane::library
