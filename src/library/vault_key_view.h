// A vault key as the desktop shell hands it to the page.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zelvane::library {

// One key of the vault key ring as the desktop user sees it: "index",
// "role", "originName", "createdUnixMs", "importedUnixMs",
// "dependentAssets", "countState", "retired", "fastModeIndependent".
struct VaultKeyView {
  int Index = -1;
  std::string Role;
  std::string OriginName;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t ImportedUnixMS = 0;
  std::int64_t DependentAssets = 0;
  std::string CountState;
  bool Retired = false;
  bool FastModeIndependent = true;
  bool operator==(const VaultKeyView&) const = default;
};
void to_json(nlohmann::ordered_json& j, const VaultKeyView& v);

}  // namespace zelvane::library
