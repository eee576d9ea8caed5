// The environment facts every session starts with and every export header
// carries.
#pragma once

#include <cstdint>
#include <string>

#include "diagnostics/value.h"

namespace zelvane::diagnostics {

inline constexpr const char* kSensitivityWarning =
    "Sensitive: Developer diagnostics may record sensitive test filenames and paths. Use copied or synthetic "
    "media, clear logs after testing, and review exported logs before sharing them.";

// Filled by the library service; the store only copies it.
struct Header {
  std::string ProductVersion;
  std::string BuildCommit;
  std::int64_t CatalogueSchema = 0;
  std::int64_t SecureFormat = 0;
  std::int64_t FastPlanVersion = 0;
  std::string ToolkitVersion;
  std::string WebView2Version;
  bool Packaged = false;
};

// Built afresh from the header each time it is needed. The key
// "windowsVersion" is kept and carries the operating system here: "Linux "
// and the kernel release.
Fields environmentFields(const Header& h);

}  // namespace zelvane::diagnostics
