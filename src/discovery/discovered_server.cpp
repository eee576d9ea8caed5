/*
 * Turns one found server into JSON and merges repeated sightings of it into a table keyed by
 * server id. Text lists pass through one helper that makes them unique and sorted, so merged
 * entries compare equal whatever order the sightings came in.
 */
#include "discovery/discovered_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

namespace zelvane::discovery {

std::string formatRFC3339Local(base::WallTime t) {
  using namespace std::chrono;
  const auto ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction. One
  // nanosecond before the epoch gives 0 and -1, corrected here to second -1 and fraction
  // 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000" and then ".005".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken off first so that quotient and remainder are both positive: -12600 gives
    // "-03:30".
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

nlohmann::ordered_json DiscoveredServer::toJson() const {
  nlohmann::ordered_json j;
  j["serverId"] = ServerID;
  j["friendlyName"] = FriendlyName;
  j["host"] = Host;
  j["addresses"] = Addresses;
  j["port"] = Port;
  j["apiMajor"] = APIMajor;
  j["lastSeen"] = formatRFC3339Local(LastSeen);
  j["methods"] = Methods;
  j["verified"] = Verified;
  return j;
}

std::vector<std::string> uniqueStrings(std::vector<std::string> values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string& v : values) {
    // The set takes a copy of the text, so moving the original out afterwards is harmless.
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void mergeDiscoveredServer(std::map<std::string, DiscoveredServer>& table, const DiscoveredServer& entry) {
  auto it = table.find(entry.ServerID);
  if (it == table.end()) {
    DiscoveredServer s = entry;
    s.Addresses = uniqueStrings(s.Addresses);
    s.Methods = uniqueStrings(s.Methods);
    table.emplace(entry.ServerID, std::move(s));
    return;
  }
  DiscoveredServer& s = it->second;
  // Past this check, FriendlyName and Host still keep the values of the entry stored first.
  if (s.Port != entry.Port || s.APIMajor != entry.APIMajor) return;
  std::vector<std::string> addrs = s.Addresses;
  addrs.insert(addrs.end(), entry.Addresses.begin(), entry.Addresses.end());
  s.Addresses = uniqueStrings(std::move(addrs));
  std::vector<std::string> methods = s.Methods;
  methods.insert(methods.end(), entry.Methods.begin(), entry.Methods.end());
  s.Methods = uniqueStrings(std::move(methods));
  s.Verified = s.Verified || entry.Verified;
  if (entry.LastSeen > s.LastSeen) s.LastSeen = entry.LastSeen;
}

}  // namespace zelvane::discovery
