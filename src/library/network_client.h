// The desktop as a client of another instance's LAN server (the "Network
// Server"): the records the connection and discovery keep, the status the
// window is shown, and the sources discovery and probing go through, which
// tests and the test switch replace so nothing reaches a real network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/result.h"
#include "discovery/discovered_server.h"
#include "remoteclient/endpoint.h"

namespace zelvane::servermode {
struct LANInspection;
}

namespace zelvane::remoteclient {
struct ClientOptions;
}

namespace zelvane::library {

// A probed server kept until the user confirms its fingerprint and
// connects; keyed by its server id.
struct remoteProbeRecord {
  remoteclient::Endpoint Endpoint;
  std::string Source;
  std::string DiscoverySessionID;
  std::vector<std::string> DiscoveryMethods;
  std::int64_t DiscoveryResults = 0;
};

// One discovery run.
struct networkDiscoveryRun {
  std::string SessionID;
  std::int64_t CompletedUnixMS = 0;
  std::vector<std::string> Methods;
  std::map<std::string, std::vector<std::string>> ResultMethods;
  std::int64_t ResultCount = 0;
};

inline constexpr char kMethodKnownEndpoint[] = "known-endpoint";
inline constexpr char kMethodMDNS[] = "mdns";
inline constexpr char kMethodBroadcast[] = "directed-broadcast";
inline constexpr char kMethodNeighbour[] = "neighbor-cache";

// The first of the four method names, in their fixed order, that methods
// holds; "unknown" when none.
std::string pickDiscoveryMethod(const std::vector<std::string>& methods);
// The first text trimmed is exactly 95 characters and equals the second
// trimmed, ignoring letter case.
bool sameDisplayFingerprint(std::string_view first, std::string_view second);

struct RememberedServerView {
  std::string ServerID;
  std::string FriendlyName;
  std::string Address;
  std::string SPKIFingerprint;
  std::string DeviceName;
  std::int64_t UpdatedUnixMS = 0;
};

struct KnownServerView {
  std::string ServerID;
  std::string FriendlyName;
  std::string Address;
  std::string DiscoveryMethod;
  bool Manual = false;
  std::int64_t LastSeenUnixMS = 0;
  std::int64_t LastSuccessfulUnixMS = 0;
};

struct RemoteConnectionStatus {
  bool Connected = false;
  std::optional<remoteclient::Endpoint> Endpoint;  // omitted when none
  std::optional<std::vector<RememberedServerView>> Remembered;  // null only in the empty status
  std::optional<std::vector<KnownServerView>> Known;
  bool ServerModeOn = false;
  bool Transitioning = false;
};
void to_json(nlohmann::ordered_json& j, const RemoteConnectionStatus& s);

struct RemoteConnectionAnswer {
  RemoteConnectionStatus status;
  base::Error err;
};

struct NetworkDiscoveryAnswer {
  std::vector<discovery::DiscoveredServer> servers;
  base::Error err;
};

// Where probes and discovery go. Each member left empty uses the system's
// own (the real probe, DNS-SD, broadcast, the neighbour table, the
// interfaces).
struct networkSources {
  std::function<base::Result<remoteclient::Endpoint>(const base::Context&, const std::string& address)> Probe;
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds,
                             const std::function<void(const discovery::DiscoveredServer&)>&)>
      Discover;
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds,
                             const std::function<void(const discovery::DiscoveredServer&)>&)>
      DiscoverBroadcast;
  std::function<base::Result<std::vector<std::string>>(const base::Context&, int limit)> NeighborCandidates;
  std::function<servermode::LANInspection()> InspectLANInterfaces;
  // The bridge's and client's settings for a new connection (tests).
  std::function<remoteclient::ClientOptions()> ClientOptions;
};

// The interface an address ("host:port" or a bare IP) is on, and its kind;
// "unknown" twice when it is on none or is no IP.
std::pair<std::string, std::string> routeInterface(const std::string& address,
                                                   const std::function<servermode::LANInspection()>& inspect);

}  // namespace zelvane::library

namespace zelvane::library {

// The admission table's refusals.
inline const base::Error ErrStopNetworkModeFirst = base::NewError("library: stop the current network mode first");
inline const base::Error ErrOneNetworkRole =
    base::NewError("library: one Network Server connection or host mode may be active");
inline const base::Error ErrNetworkTransitionRunning =
    base::NewError("library: a network transition is already running");
inline const base::Error ErrDisconnectBeforeServerMode =
    base::NewError("library: disconnect from the Network Server before starting Server Mode");
inline const base::Error ErrDisconnectBeforeForgetting =
    base::NewError("library: disconnect before forgetting this server");

}  // namespace zelvane::library
