// A vault key as the desktop shell hands it to the page.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/vault_keys.h"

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

// One view per key record, in the records' order: the index counts the
// keys in role "legacy" or "retired" (-1 for the others), the dependants
// come from the counts by key id, and a key among fastDependent (a Fast
// Mode sidecar only it opens) is not Fast Mode independent.
std::vector<VaultKeyView> vaultKeyViews(const std::vector<catalogue::VaultKeyRecord>& records,
                                        const std::map<std::string, std::int64_t, std::less<>>& dependents,
                                        std::string_view countState,
                                        const std::set<std::string, std::less<>>& fastDependent = {});

}  // namespace zelvane::library
