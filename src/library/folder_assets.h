// A storage root's protected-folder record together with the root's
// protected assets that the record does not list: a folder imported into
// the library has assets but no record, and its storage view and folder
// restore must still cover what the Library shows.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "catalogue/folder_manifests.h"

namespace zelvane::catalogue {
class Catalogue;
}

namespace zelvane::library {

// The stored record (or, without one, a new "FullyProtected" record stamped
// nowMS) with a protected entry for every encrypted or concealed asset of
// the root at a path the record does not hold. Not found when there is
// neither record nor such an asset. Only reads; the caller holds the main
// lock and saves the record if it wants to keep it.
base::Result<catalogue::FolderRecord> folderRecordWithAssets(const base::Context& ctx, catalogue::Catalogue& cat,
                                                             std::string_view rootID, std::int64_t nowMS);

}  // namespace zelvane::library
