// The JSON form of a folder manifest's sealed record, for the store and for
// the lifecycle clean-up that rewrites manifests.
#pragma once

#include "base/result.h"
#include "catalogue/folder_manifests.h"
#include "catalogue/json_codec.h"

namespace zelvane::catalogue {

inline constexpr std::string_view kFolderManifestsTable = "folder_manifests";

json::Writer encodeFolderManifestPrivate(const FolderManifestPrivate& p);
base::Status decodeFolderManifestPrivate(const json::Reader& r, FolderManifestPrivate& p);

}  // namespace zelvane::catalogue
