#include "thumbnail/bundled.h"

namespace zelvane::thumbnail {

base::Result<std::string> StageBundledMediaTools(const std::string&) { return std::string(); }
std::string bundledFFmpegCandidate() { return {}; }
std::string repairBundledFFmpeg() { return {}; }
bool isBundledFFmpeg(std::string_view) { return false; }

}  // namespace zelvane::thumbnail
