// One LAN server found by DNS-SD or by broadcast discovery, and the merge
// by server id that both methods and the remote client's discovery use.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"

namespace zelvane::discovery {

struct DiscoveredServer {
  std::string ServerID;
  std::string FriendlyName;
  std::string Host;
  std::vector<std::string> Addresses;
  int Port = 0;
  int APIMajor = 0;
  base::WallTime LastSeen{};
  std::vector<std::string> Methods;
  bool Verified = false;

  // Keys "serverId", "friendlyName", "host", "addresses", "port",
  // "apiMajor", "lastSeen" (RFC 3339 in the local zone), "methods",
  // "verified".
  nlohmann::ordered_json toJson() const;
  bool operator==(const DiscoveredServer&) const = default;
};

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// local offset, as localtime_r gives it ("Z" where the offset is zero).
std::string formatRFC3339Local(base::WallTime t);

// Drops empty texts and repeats (the first wins), then sorts by bytes.
std::vector<std::string> uniqueStrings(std::vector<std::string> values);

// The merge of broadcast discovery and of the remote client: a new id is
// stored with its lists made unique; a known id takes the union of the
// addresses and methods, verified if either is, the later time, unless the
// port or API major differ (then the entry is ignored).
void mergeDiscoveredServer(std::map<std::string, DiscoveredServer>& table, const DiscoveredServer& entry);

}  // namespace zelvane::discovery
