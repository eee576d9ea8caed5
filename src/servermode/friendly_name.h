// The one rule for display names that the server stores, shows or sends:
// its own name, device, receiver and peer names, remembered servers.
#pragma once

#include <string>
#include <string_view>

namespace zelvane::servermode {

// The trimmed name, or "" when it is not acceptable: it holds a control
// character (anywhere, before trimming, so a trailing tab or line break
// counts), DEL, or one of " / : \ < > * ? |; is longer than 64 bytes after
// trimming; or is not 1 to 64 ASCII letters, digits, spaces, ".", "_" and
// "-" beginning and ending with a letter or digit. A text is in clean form
// when it equals its own cleaned form; "" is in clean form.
std::string CleanFriendlyName(std::string_view name);

}  // namespace zelvane::servermode
