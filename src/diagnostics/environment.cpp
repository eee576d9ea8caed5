/*
 * Joins the values of a Header with two found here: the system release, asked of uname on each
 * call, and the architecture, fixed when the code is compiled.
 */
#include "diagnostics/environment.h"

#include <sys/utsname.h>

namespace zelvane::diagnostics {

namespace {
std::string operatingSystemVersion() {
  struct utsname u;
  // A failed uname leaves out the release but still fills the field, so the caller has no error to
  // handle.
  if (::uname(&u) != 0) return "Linux";
  return std::string("Linux ") + u.release;
}

// The architecture under Go's names, which the exported records use.
constexpr const char* kArchitecture =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif
}  // namespace

Fields environmentFields(const Header& h) {
  return Fields{
      {"productVersion", h.ProductVersion},
      {"buildCommit", h.BuildCommit},
      {"catalogueSchema", h.CatalogueSchema},
      {"secureFormat", h.SecureFormat},
      {"fastPlanVersion", h.FastPlanVersion},
      {"windowsVersion", operatingSystemVersion()},
      {"architecture", kArchitecture},
      {"toolkitVersion", h.ToolkitVersion},
      {"webView2Version", h.WebView2Version},
      {"packaged", h.Packaged},
      {"warning", kSensitivityWarning},
  };
}

}  // namespace zelvane::diagnostics
