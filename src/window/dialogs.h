// What a native file dialog filters on. The system's filters name Windows
// programs ("*.exe", "ffmpeg.exe"); on Linux those become the types and the
// names that programs have here.
#pragma once

#include <string>
#include <vector>

#include "app/window_host.h"

namespace zelvane::window {

struct FilterRule {
  std::vector<std::string> patterns;   // glob patterns of file names
  std::vector<std::string> mimeTypes;  // or any of these types
};

// "*.exe" -> the types of executables and shared objects; "ffmpeg.exe" ->
// the name "ffmpeg"; any other pattern stays as it is.
FilterRule LinuxFilterRule(const app::FileDialogFilter& filter);

}  // namespace zelvane::window
