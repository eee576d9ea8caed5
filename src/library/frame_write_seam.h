// Test seam of the thumbnail frame cache's writes; null outside tests, set
// before any frame is written.
#pragma once

#include <functional>
#include <string_view>

namespace zelvane::library {

// Called after each step of a frame file's write: "opened", "written",
// "synced", "closed", "renamed", "folder_synced".
extern std::function<void(std::string_view step)> thumbnailFrameWriteStep;

}  // namespace zelvane::library
