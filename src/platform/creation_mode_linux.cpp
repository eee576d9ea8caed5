/*
 * Derives the default creation modes from the process umask, which is parsed out of procfs once
 * and then cached.
 */
#include "platform/creation_mode.h"

#include <string>

#include "base/file.h"

namespace zelvane::platform {

std::optional<mode_t> ParseUmask(std::string_view status) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("Umask:")) continue;
    line.remove_prefix(6);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // No digits, or more than four, is not taken for a mask.
    if (line.empty() || line.size() > 4) return std::nullopt;
    mode_t v = 0;
    for (char c : line) {
      if (c < '0' || c > '7') return std::nullopt;
      // Digits accumulate from the left: 0022 gives 0, 0, 2 and then 2 * 8 + 2 = 18, which is 022.
      v = static_cast<mode_t>(v * 8 + static_cast<mode_t>(c - '0'));
    }
    return static_cast<mode_t>(v & 0777);
  }
  return std::nullopt;
}

mode_t ProcessUmask() {
  // The static is initialised once even when several threads call together; a umask changed later
  // is not seen.
  static const mode_t mask = [] {
    auto text = base::ReadFileBounded("/proc/self/status", 1 << 16);
    if (text.ok()) {
      std::string_view s(reinterpret_cast<const char*>(text->data()), text->size());
      if (auto m = ParseUmask(s)) return *m;
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

mode_t DefaultFileMode() { return static_cast<mode_t>(0666 & ~ProcessUmask()); }
mode_t DefaultFolderMode() { return static_cast<mode_t>(0777 & ~ProcessUmask()); }

}  // namespace zelvane::platform
