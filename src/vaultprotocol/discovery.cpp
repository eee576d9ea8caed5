/*
 * Turns the probe results of discovered servers into the list a window shows, and holds the small
 * helpers around it for the time budget, the address to probe and the JSON form. The list is built
 * in one pass that filters, judges and merges the probes by server id, and is sorted only at the
 * end.
 */
#include "vaultprotocol/discovery.h"

#include <algorithm>

#include "base/text.h"
#include "vaultprotocol/labels.h"

namespace zelvane::vaultprotocol {

void to_json(nlohmann::ordered_json& j, const VaultDiscoveredLibraryView& v) {
  j = nlohmann::ordered_json::object();
  j["serverId"] = v.ServerID;
  j["friendlyName"] = v.FriendlyName;
  j["address"] = v.Address;
  j["protocolCompatible"] = v.ProtocolCompatible;
  j["acceptingDevice"] = v.AcceptingDevice;
  if (v.OfferExpiresUnixMs != 0) j["offerExpiresUnixMs"] = v.OfferExpiresUnixMs;
}

std::chrono::seconds discoveryBudget(int seconds) {
  return (seconds >= 1 && seconds <= 30) ? std::chrono::seconds(seconds) : std::chrono::seconds(4);
}

std::string probeAddress(const std::string& address, int port) {
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return host + ":" + std::to_string(port);
}

std::vector<VaultDiscoveredLibraryView> vaultDiscoveryEntries(const std::vector<ProbedHost>& probes,
                                                              const std::string& localID, std::int64_t nowUnixMs) {
  std::vector<VaultDiscoveredLibraryView> out;
  for (const ProbedHost& p : probes) {
    if (!p.SharedVault || (!localID.empty() && p.ServerID == localID)) continue;
    VaultDiscoveredLibraryView v;
    v.ServerID = p.ServerID;
    v.FriendlyName = p.FriendlyName;
    v.Address = p.BaseURL.starts_with("https://") ? p.BaseURL.substr(8) : p.BaseURL;
    // The protocol label is compared only for a host that is accepting; one that is not counts as
    // compatible whatever label it carries.
    v.ProtocolCompatible = !p.SharedVaultAccepting || p.SharedVaultProtocol == kProtocolLabel;
    // An offer that expires exactly now is already over.
    v.AcceptingDevice = v.ProtocolCompatible && p.SharedVaultAccepting && p.SharedVaultExpiresMS > nowUnixMs;
    v.OfferExpiresUnixMs = p.SharedVaultExpiresMS;
    // The search is linear, and a replacement keeps the place of the entry it replaces. Between
    // equals the first probe stays.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.ServerID == v.ServerID; });
    if (same == out.end()) {
      out.push_back(std::move(v));
    } else if (!same->AcceptingDevice && v.AcceptingDevice) {
      *same = std::move(v);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // The sort is stable, so entries with the same state and the same lowered name keep their
    // probe order.
    if (a.AcceptingDevice != b.AcceptingDevice) return a.AcceptingDevice;
    return base::SimpleLower(a.FriendlyName) < base::SimpleLower(b.FriendlyName);
  });
  return out;
}

}  // namespace zelvane::vaultprotocol
