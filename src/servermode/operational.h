// Whether server mode works for another device on this LAN right now: the
// pure verdict over the server's status, the self-probe's result and the
// firewall check, and the classes of the direct TCP and discovery paths.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "diagnostics/value.h"
#include "servermode/firewall.h"

namespace zelvane::servermode {

// What the verdict reads of the server's status.
struct ServerFacts {
  std::string Lifecycle;  // "Off", "Starting", "Running", "Stopping", "Failed"
  int Port = 0;
  std::vector<std::string> Addresses{};
  bool HasLastError = false;
  std::vector<std::string> DiscoveryMethods{};
  std::int64_t LastPeerVerifiedUnixMS = 0;
};

struct ServerOperationalStatus {
  std::string State;
  bool ServerModeEnabled = false;
  std::string Lifecycle;
  bool ListenerBound = false;
  bool ApplicationHealthy = false;
  bool DiscoveryHealthy = false;
  std::vector<std::string> DiscoveryMethods;
  firewall::NetworkProfileStatus NetworkProfile;
  bool FirewallRulesCorrect = false;
  bool FirewallRulesApplicable = false;
  bool SelectedInterfaceValid = false;
  std::string BlockerCategory;
  std::string Blocker;
  std::string Remediation;
  std::int64_t CheckedUnixMS = 0;
  std::int64_t LastPeerVerifiedUnixMS = 0;
  std::string ProcessDetail;

  nlohmann::ordered_json toJson() const;
  // state + "|" + blocker category: what a recorded transition compares.
  std::string transitionKey() const { return State + "|" + BlockerCategory; }
};

ServerOperationalStatus evaluateServerOperational(bool healthy, const base::Error& firewallErr,
                                                  const ServerFacts& server, const firewall::Status& fw,
                                                  std::int64_t nowUnixMS);

// Records a status once per change of its state and blocker: the key is
// compared and replaced under the lock, the event written after it.
class OperationalTransitions {
public:
  using Recorder =
      std::function<void(const std::string& category, const std::string& name, const diagnostics::Fields& fields)>;
  // True when the key changed and the event was recorded.
  bool Record(const ServerOperationalStatus& status, const Recorder& record) EXCLUDES(mu_);

private:
  base::Mutex mu_;
  std::string last_ GUARDED_BY(mu_);
  bool any_ GUARDED_BY(mu_) = false;
};

// What a check reads, each hook run once: the server's facts, the
// firewall check, the self-probe (only while running).
struct OperationalChecks {
  std::function<ServerFacts()> Server;
  std::function<firewall::Outcome(const base::Context&)> Firewall;
  std::function<base::Status(const base::Context&)> Probe;
};
// Builds, records and returns the status; failures are folded into it.
ServerOperationalStatus CheckServerOperational(const base::Context& ctx, const OperationalChecks& checks,
                                               std::int64_t nowUnixMS, OperationalTransitions& transitions,
                                               const OperationalTransitions::Recorder& record);

// The direct TCP and discovery path classes of a firewall check for the
// server's state and listener addresses.
struct NetworkPaths {
  std::string DirectTCP;
  std::string Discovery;
};
NetworkPaths classifyNetworkPaths(const firewall::Status& fw, const std::string& serviceState,
                                  std::size_t listenerCount);

// At least one rule of the protocol ("TCP", "UDP") and every one of them
// correct (or applicable).
bool rulesCorrect(const firewall::Status& fw, const std::string& protocol);
bool rulesApplicable(const firewall::Status& fw, const std::string& protocol);

}  // namespace zelvane::servermode
