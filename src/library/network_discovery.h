// The phased discovery of Network Servers: the known endpoints, DNS-SD,
// directed broadcast and the neighbour cache, in that order, stopping at
// the first phase that found what was asked for.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "library/network_client.h"

namespace zelvane::servermode {
struct KnownServer;
struct RememberedServer;
}  // namespace zelvane::servermode

namespace zelvane::library {

struct probeJob {
  std::string Address;
  std::string ExpectedServerID;
  std::string ExpectedFingerprint;
  std::string Source;
};

struct probeOutcome {
  remoteclient::Endpoint Endpoint;
  std::string Source;
  base::Error Err;
};

// Probes the jobs on up to workers threads; an ended context stops handing
// out jobs, so fewer outcomes than jobs come back. Outcomes in the order
// they were delivered.
std::vector<probeOutcome> probeBatch(const base::Context& ctx, const std::vector<probeJob>& jobs, int workers,
                                     const networkSources& sources);

// The jobs for the known and remembered servers (at most 16, the most
// recently successful first), only the target's when one is given.
std::vector<probeJob> knownProbeJobs(const std::vector<servermode::KnownServer>& known,
                                     const std::vector<servermode::RememberedServer>& remembered,
                                     const std::string& target);

discovery::DiscoveredServer discoveryFromEndpoint(const std::string& method, const remoteclient::Endpoint& e,
                                                  base::WallTime now);

// The phase budgets of a run of this total.
struct discoveryBudgets {
  std::chrono::nanoseconds known;
  std::chrono::nanoseconds mdns;
  std::chrono::nanoseconds broadcast;
};
discoveryBudgets budgetsFor(std::chrono::nanoseconds total);

}  // namespace zelvane::library

namespace zelvane::library {

struct networkDiscoveryResult {
  std::vector<discovery::DiscoveredServer> servers;
  std::map<std::string, remoteProbeRecord> probes;
  networkDiscoveryRun run;
  base::Error err;  // only ever the caller's context's own error
};

}  // namespace zelvane::library
