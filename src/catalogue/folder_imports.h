// The marks of folder imports under way: one per storage root, written
// before an import's first job and removed at its end, so that an import
// ended by a crash, a kill or a power cut leaves a record of the files it
// never reached.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane::catalogue {

// A mark's state: the import was running (seen by anyone but the import
// itself, it was cut short), or its cut-short files have been put up for
// review and the review has not ended yet.
inline constexpr std::int64_t kFolderImportRunning = 1;
inline constexpr std::int64_t kFolderImportCutShort = 2;

struct FolderImportMark {
  std::string StorageRootID;
  std::int64_t State = 0;
  std::int64_t UpdatedUnixMS = 0;
  bool operator==(const FolderImportMark&) const = default;
};

}  // namespace zelvane::catalogue
