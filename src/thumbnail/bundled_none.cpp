#include "thumbnail/bundled_internal.h"

namespace zelvane::thumbnail {

// This build carries no FFmpeg archive: the system's FFmpeg is used.
const bundledArchive* embeddedBundledArchive() { return nullptr; }

}  // namespace zelvane::thumbnail
