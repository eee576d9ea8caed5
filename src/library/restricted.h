// What devices that connect through the LAN server may see: the
// library-wide setting for restricted roots, as the desktop shows it.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace zelvane::library {

// "allowRestrictedContent".
struct ConnectedDeviceContentSettings {
  bool AllowRestrictedContent = false;
  bool operator==(const ConnectedDeviceContentSettings&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ConnectedDeviceContentSettings& s);

}  // namespace zelvane::library
