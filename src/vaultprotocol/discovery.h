// Which libraries on the network can take part in a Shared Vault ceremony,
// from the probes of the servers that discovery found.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaultprotocol/join.h"

namespace zelvane::vaultprotocol {

struct VaultDiscoveredLibraryView {
  std::string ServerID;
  std::string FriendlyName;
  std::string Address;  // the probed base URL without "https://"
  bool ProtocolCompatible = false;
  bool AcceptingDevice = false;
  std::int64_t OfferExpiresUnixMs = 0;  // left out when 0
  bool operator==(const VaultDiscoveredLibraryView&) const = default;
};
void to_json(nlohmann::ordered_json& j, const VaultDiscoveredLibraryView& v);

// The budget the window asks for: 1 to 30 s as given, anything else 4 s.
std::chrono::seconds discoveryBudget(int seconds);

// One address of a discovered server to probe: "address:port", the
// address in brackets when it holds a ":".
std::string probeAddress(const std::string& address, int port);

// The entries from the successful probes: those with the Shared Vault
// capability that are not this library (localID; empty: none excluded),
// one per server id (a later accepting probe replaces one that is not),
// accepting first, then by friendly name without regard to case.
std::vector<VaultDiscoveredLibraryView> vaultDiscoveryEntries(const std::vector<ProbedHost>& probes,
                                                              const std::string& localID, std::int64_t nowUnixMs);

}  // namespace zelvane::vaultprotocol
