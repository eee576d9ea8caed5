// The counts of one reconciliation of the references to media that left
// the media index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::catalogue {

inline constexpr const char* kActiveMediaReferencesKey = "active-media-references";
inline constexpr std::int64_t kActiveMediaReferencesVersion = 1;

struct ActiveReferenceReconcileResult {
  std::int64_t ActiveMedia = 0;
  std::int64_t PlaylistsChecked = 0;
  std::int64_t PlaylistsChanged = 0;
  std::int64_t PlaylistItemsRemoved = 0;
  std::int64_t RecentEntriesRemoved = 0;
  std::int64_t MetadataRowsRemoved = 0;
  bool operator==(const ActiveReferenceReconcileResult&) const = default;
};

struct Asset;
struct IndexedMedia;

// One root's index rows and assets exactly as the caller just wrote them
// (under the same hold of the library's lock), so a reconciliation after a
// refresh reads and opens only the other roots' records.
struct KnownRootRecords {
  std::string_view RootID;
  const std::vector<IndexedMedia>* Rows = nullptr;
  const std::vector<Asset>* Assets = nullptr;
};

// The root id, one NUL byte and the relative path's identity form
// (cleaned, lower-cased), so paths that differ only in case, separators or
// dot elements meet. A path the canonical form refuses still gets a stable
// key.
std::string activeReferencePathKey(std::string_view rootID, std::string_view relativePath);

}  // namespace zelvane::catalogue
