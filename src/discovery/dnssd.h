// DNS-SD advertisement of a running server, one responder per private
// multicast interface, with the broadcast responder beside them in one
// advertiser set; and the DNS-SD side of discovery (Discover). The system
// parts (interface list, host name, responders, queries, clocks) are
// options, so every rule is tested on injected values without sockets.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "discovery/discovered_server.h"
#include "discovery/lan.h"
#include "mdns/querier.h"
#include "mdns/responder.h"
#include "servermode/advertiser.h"
#include "servermode/state.h"

namespace zelvane::discovery {

using servermode::advertiser;
using servermode::IPv4;
using servermode::LANAddress;
using servermode::ServerIdentity;

inline constexpr char kServiceType[] = "_zelvane._tcp";
inline constexpr char kAnnounceDomain[] = "local.";
inline constexpr char kQueryDomain[] = "local";
inline constexpr char kInstanceSuffix[] = "._zelvane._tcp.local.";
inline constexpr char kFallbackHostName[] = "zelvane.local.";
inline constexpr char kFallbackFriendlyName[] = "Zelvane";
inline constexpr std::size_t kMaxTargets = 16;

inline constexpr char kMethodMDNS[] = "mdns";
inline constexpr char kMethodBroadcast[] = "directed-broadcast";
inline constexpr char kWarnInterface[] = "mdns-interface-unavailable";
inline constexpr char kWarnService[] = "mdns-service-unavailable";
inline constexpr char kWarnListener[] = "mdns-listener-unavailable";
inline constexpr char kWarnBroadcast[] = "directed-broadcast-unavailable";

// One interface as the system lists it, with its flags (IFF_UP,
// IFF_MULTICAST, IFF_LOOPBACK) and addresses with masks.
struct InterfaceAddress {
  std::vector<std::uint8_t> IP;    // 4 bytes, or 16
  std::vector<std::uint8_t> Mask;  // as long as IP; empty when unknown
};
struct InterfaceRecord {
  int Index = 0;
  std::string Name;
  unsigned Flags = 0;
  std::vector<InterfaceAddress> Addresses;
  bool AddressesFailed = false;  // its address list could not be read
  bool usable() const;           // up, multicast-capable, not loopback
};
using InterfaceLister = std::function<base::Result<std::vector<InterfaceRecord>>()>;
// getifaddrs, grouped by index in the system's order.
base::Result<std::vector<InterfaceRecord>> SystemInterfaces();

struct multicastInterfaceSnapshot {
  InterfaceRecord Interface;
  std::vector<IPv4> Addresses;
  std::vector<IPv4> Masks;  // beside each address; 0.0.0.0 when unknown
};
struct advertisementTarget {
  InterfaceRecord Interface;
  std::vector<IPv4> Addresses;
  std::vector<mdns::Subnet> Subnets;  // the same addresses with their masks
};

// The host name announced: the system's name trimmed of white space and
// dots, lower-cased, with ".local."; "zelvane.local." when the lookup
// failed or the name is empty, 64 characters or more, or holds "/", "\",
// ":", "@" or a space.
std::string announcementHostName(const base::Result<std::string>& systemName);
// The friendly name with every "." replaced by "-".
std::string instanceName(std::string_view friendlyName);

std::vector<multicastInterfaceSnapshot> multicastInterfaceSnapshots(const std::vector<InterfaceRecord>& interfaces);
base::Result<std::vector<advertisementTarget>> selectAdvertisementTargets(
    const std::vector<multicastInterfaceSnapshot>& snapshots, const std::vector<LANAddress>& addresses);
base::Result<std::vector<advertisementTarget>> advertisementTargets(const InterfaceLister& lister,
                                                                    const std::vector<LANAddress>& addresses);

// The four TXT strings: "id=<id>", "api=1", "tls=spki-sha256",
// "mode=direct-play".
std::vector<std::string> txtStrings(std::string_view serverID);

using StartResponder = std::function<base::Result<std::unique_ptr<advertiser>>(mdns::ResponderConfig)>;
using StartBroadcast = std::function<base::Result<std::unique_ptr<advertiser>>(
    const ServerIdentity&, int port, const std::vector<LANAddress>&)>;

struct AdvertiserOptions {
  std::function<base::Result<std::string>()> hostName;
  InterfaceLister interfaces;
  StartResponder startResponder;
  StartBroadcast startBroadcast;
};
// The system's host name, interfaces, mDNS responder and broadcast
// responder.
AdvertiserOptions DefaultAdvertiserOptions();

class advertiserSet final : public advertiser, public servermode::discoveryStatusReporter {
public:
  advertiserSet(std::vector<std::unique_ptr<advertiser>> values, std::vector<std::string> methods,
                std::vector<std::string> warnings);
  ~advertiserSet() override;
  // Shuts every advertiser down in start order, once; every call returns
  // the first error met.
  base::Status Shutdown() override;
  void discoveryStatus(std::vector<std::string>& methods, std::vector<std::string>& warnings) const override;

private:
  std::vector<std::unique_ptr<advertiser>> values_;
  const std::vector<std::string> methods_;
  const std::vector<std::string> warnings_;
  std::once_flag once_;
  base::Error err_;
};

// Always an advertiserSet and never an error: whatever could not start is
// a warning in the set. The controller's default advertise hook.
base::Result<std::unique_ptr<advertiser>> startAdvertiser(const ServerIdentity& identity, std::uint16_t port,
                                                          const std::vector<LANAddress>& addresses);
base::Result<std::unique_ptr<advertiser>> startAdvertiser(const ServerIdentity& identity, std::uint16_t port,
                                                          const std::vector<LANAddress>& addresses,
                                                          const AdvertiserOptions& options);

// startAdvertiser with the system's parts, as the controller's advertise
// hook takes it.
servermode::advertiseHook AdvertiseHook();

// An interface Discover queries on, with the eligible address its query
// socket binds to.
struct DiscoveryInterface {
  int Index = 0;
  std::string Name;
  IPv4 Address{};
  bool operator==(const DiscoveryInterface&) const = default;
};

using QueryOperation = std::function<base::Status(const base::Context&, const mdns::QueryParams&,
                                                  const std::function<bool(const mdns::ServiceEntry&)>&)>;

struct DiscoverOptions {
  std::function<base::Result<std::vector<DiscoveryInterface>>()> interfaces;
  QueryOperation query;
  base::Clock* clock = nullptr;
};
// eligibleDiscoveryInterfaces over the LAN inspection and the system's
// interfaces, mdns::Query, the system clock.
DiscoverOptions DefaultDiscoverOptions();

// The distinct interface names of the eligible addresses, sorted, the
// first 16, kept when the interface exists, is up, multicast-capable and
// not loopback. None: "server mode: no eligible private multicast
// interface".
base::Result<std::vector<DiscoveryInterface>> eligibleDiscoveryInterfaces(
    const std::function<base::Result<std::vector<LANAddress>>()>& inspect, const InterfaceLister& lister);

// The acceptance rules for one resolved entry; nullopt when it breaks one.
std::optional<DiscoveredServer> parseDiscoveryEntry(const mdns::ServiceEntry* entry, base::WallTime now);

// The per-call merge of DNS-SD answers: the first entry stays, a later one
// with the same port and API major adds its addresses and its time.
void mergeMDNSEntry(std::map<std::string, DiscoveredServer>& table, const DiscoveredServer& entry);

// Queries every eligible interface three times within the timeout (0 or
// less, or over 30 s, is 3 s) and calls callback once per server, in
// ascending order of server id, after every query ended. No callback is
// made when the context ends first; its error is returned.
base::Status Discover(const base::Context& ctx, std::chrono::nanoseconds timeout,
                      const std::function<void(const DiscoveredServer&)>& callback);
base::Status Discover(const base::Context& ctx, std::chrono::nanoseconds timeout,
                      const std::function<void(const DiscoveredServer&)>& callback, const DiscoverOptions& options);

}  // namespace zelvane::discovery
