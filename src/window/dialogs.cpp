/*
 * Splits one dialog filter's patterns, in their order, into file-name globs and MIME types.
 */
#include "window/dialogs.h"

namespace zelvane::window {

FilterRule LinuxFilterRule(const app::FileDialogFilter& filter) {
  FilterRule rule;
  for (const std::string& p : filter.patterns) {
    // The comparison is exact and case-sensitive, so "*.EXE" or "setup.exe" stays a glob.
    if (p == "*.exe") {
      for (const char* type : {"application/x-executable", "application/x-pie-executable", "application/x-sharedlib"}) {
        rule.mimeTypes.emplace_back(type);
      }
    } else if (p == "ffmpeg.exe") {
      rule.patterns.emplace_back("ffmpeg");
    } else {
      rule.patterns.push_back(p);
    }
  }
  return rule;
}

}  // namespace zelvane::window
