// The LAN server's firewall rules and network profile over firewalld.
//
// The three managed rules (the API port over TCP, mDNS and the discovery
// port over UDP) are one firewalld service, "zelvane", accepted only from
// the selected network's subnet in the zone that decides for it, both in
// the runtime and in the permanent configuration. firewalld is never
// reloaded (a reload drops the user's runtime-only changes), so the runtime
// side carries one rich rule per port, since a new permanent service does
// not exist in the runtime; after the user's own reload the runtime holds
// the service rule instead, and the check accepts either form.
//
// The zone that decides is the one bound to the subnet as a source, else
// the interface's zone, else the default zone. "public", "external",
// "drop" and "block" read as a Public network, every other zone as
// Private. The facts about the network itself come from the LAN interface
// inspection; firewalld and NetworkManager only add the zone and the
// connection's name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/firewalld.h"
#include "servermode/lan_interfaces.h"

namespace zelvane::servermode::firewall {

using ProfileCategory = std::string;
inline constexpr std::string_view kCategoryPrivate = "private";
inline constexpr std::string_view kCategoryPublic = "public";
inline constexpr std::string_view kCategoryDomainAuthenticated = "domain_authenticated";
inline constexpr std::string_view kCategoryUnavailable = "unavailable";
inline constexpr std::string_view kCategoryAmbiguous = "ambiguous";

inline constexpr std::string_view kServiceName = "zelvane";
inline constexpr std::string_view kTrustedZone = "home";
inline constexpr int kMDNSPort = 5353;

extern const base::Error ErrInvalidPort;             // "firewall: invalid application port"
extern const base::Error ErrRepairRefused;           // approval cancelled for the rules
extern const base::Error ErrInvalidTarget;           // "firewall: invalid trusted network target"
extern const base::Error ErrTargetNotEligible;       // "...trusted network target is no longer eligible"
extern const base::Error ErrTargetChanged;           // "...trusted network target changed before approval"
extern const base::Error ErrSwitchRefused;           // approval cancelled for the switch
extern const base::Error ErrNotVerifiedPrivate;      // the network is not Private after the switch
extern const base::Error ErrNoSelectedNetwork;       // repair without one selected network
extern const base::Error ErrFirewalldNotRunning;     // "firewall: firewalld is not running"

struct NetworkProfileStatus {
  ProfileCategory Category = std::string(kCategoryUnavailable);
  int InterfaceIndex = 0;
  std::string NetworkName;
  std::string AdapterName;
  std::string AdapterType;
  bool Eligible = false;
  bool CanChange = false;
  int CandidateCount = 0;

  nlohmann::ordered_json toJson() const;
};

struct RuleSpec {
  std::string Name;
  std::string Protocol;
  int LocalPort = 0;
  std::string Direction;
  std::string Profile;
  std::string RemoteScope;
};

struct RuleStatus : RuleSpec {
  bool Present = false;
  bool Correct = false;
  bool Applicable = false;

  nlohmann::ordered_json toJson() const;
};

struct Status {
  bool Supported = false;
  bool NeedsRepair = false;
  bool RequiresElevation = false;
  bool VPNDetected = false;
  std::vector<std::string> VPNAdapters;
  bool PrivateProfileActive = false;
  bool PublicProfileActive = false;
  bool RulesApplicable = false;
  NetworkProfileStatus Profile;
  std::int64_t CheckedUnixMS = 0;
  std::vector<RuleStatus> Rules;
  std::string ServiceState;
  std::vector<std::string> ListenerAddresses;
  std::string DirectTCPStatus;
  std::string DiscoveryStatus;
  std::string Message;

  nlohmann::ordered_json toJson() const;
};

// Every operation gives a status and an error, both meaningful at once.
struct Outcome {
  Status status;
  base::Error err;
};

// The three rules for the API port, in their order.
std::vector<RuleSpec> ManagedRules(int apiPort);

// What filters incoming traffic where firewalld does not run.
struct FallbackProbe {
  // The nftables ruleset as `nft list ruleset` prints it.
  std::function<base::Result<std::string>(const base::Context&)> NftRuleset;
  // ufw is enabled.
  std::function<bool()> UfwEnabled;
};
// The system's: /usr/sbin/nft (read only) and /etc/ufw/ufw.conf.
FallbackProbe SystemFallbackProbe();

// The firewall a fallback check names: "nftables" (a ruleset whose input
// hook drops by default), "ufw", "none", or "unreadable".
std::string DetectFallbackFirewall(const base::Context& ctx, const FallbackProbe& probe);
// An input hook chain with a drop policy, or a final drop or reject.
bool NftRulesetDropsInput(std::string_view ruleset);

struct Environment {
  platform::FirewallBus* Bus = nullptr;
  FallbackProbe Fallback;
  // The process may change the firewall without asking (euid 0).
  std::function<bool()> Elevated;
  const base::Clock* Clock = nullptr;
};
// The system bus, the system's fallback probe, euid 0 and the system clock.
Environment SystemEnvironment(platform::FirewallBus* bus);

// The indices of the selected Ethernet and Wi-Fi interfaces (above 0,
// ascending) and the names of every VPN interface (sorted).
void summariseNetworkInterfaces(const std::vector<InterfaceObservation>& observations, std::vector<int>& indices,
                                std::vector<std::string>& vpnNames);

// Picks the one selected physical network among the inspection's
// observations; its category is left "unavailable" for the caller to set
// from the zone.
struct Selection {
  NetworkProfileStatus Profile;
  std::string Interface;
  IPv4Network Subnet;
  bool Single = false;
};
Selection selectNetwork(const LANInspection& inspection);

// A zone read as a profile category.
ProfileCategory zoneCategory(std::string_view zone);

// Trims, keeps the first 128 bytes and drops control characters.
std::string cleanProfileLabel(std::string_view label);

Outcome Check(const base::Context& ctx, const Environment& env, int apiPort, const LANInspection& inspection);
// Check, then the rules made as they should be: every new rule exists and
// is read back before any old one goes; then a second Check.
Outcome Repair(const base::Context& ctx, const Environment& env, int apiPort, const LANInspection& inspection);
// Moves the selected Public network to the zone "home".
Outcome SetTrustedNetworkPrivate(const base::Context& ctx, const Environment& env, int apiPort, int interfaceIndex,
                                 const LANInspection& inspection);

// What the switch would change, for the page to show before it asks.
struct SwitchPreview {
  std::string CurrentZone;
  std::string TargetZone = std::string(kTrustedZone);
  // The services the target zone opens besides ours, sorted.
  std::vector<std::string> OtherServices;
  // The current zone refuses every other connection ("drop", "block"),
  // which stops after the switch.
  bool StopsRefusingOthers = false;

  nlohmann::ordered_json toJson() const;
};
base::Result<SwitchPreview> PreviewTrustedNetworkSwitch(const base::Context& ctx, const Environment& env,
                                                        int interfaceIndex, const LANInspection& inspection);

// The rich rules in firewalld's own normalised text.
std::string portRule(const IPv4Network& subnet, int port, std::string_view protocol);
std::string serviceRule(const IPv4Network& subnet);

}  // namespace zelvane::servermode::firewall
