#include "servermode/build_info.h"

#include <string_view>

#include "base/text.h"

#ifndef ZELVANE_BUILD_COMMIT
#define ZELVANE_BUILD_COMMIT ""
#endif

// The build's identity as plain bytes in the executable: the background
// host's scan of an installed executable finds the commit and the four-part
// version after these markers without running it. External, so they are
// emitted whole, and read below, so no linker drops them.
extern "C" {
extern const char zelvane_build_commit_marker[];
extern const char zelvane_product_version_marker[];
const char zelvane_build_commit_marker[] = "ZELVANE_BUILD_COMMIT=" ZELVANE_BUILD_COMMIT;
const char zelvane_product_version_marker[] = "ZELVANE_PRODUCT_VERSION=0.38.1.0";
}

namespace zelvane::servermode {

namespace {
constexpr std::string_view kCommitMarker = "ZELVANE_BUILD_COMMIT=";
constexpr std::string_view kVersionMarker = "ZELVANE_PRODUCT_VERSION=";
}  // namespace

std::string BuildCommit() {
  std::string_view commit = base::TrimSpace(std::string_view(zelvane_build_commit_marker));
  if (commit.starts_with(kCommitMarker)) commit.remove_prefix(kCommitMarker.size());
  commit = base::TrimSpace(commit);
  if (!commit.empty()) return std::string(commit);
  return "unavailable";
}

std::string ProductFileVersion() {
  return std::string(std::string_view(zelvane_product_version_marker).substr(kVersionMarker.size()));
}

}  // namespace zelvane::servermode
