// Discovery of Network Servers in phases, the probe batches it runs, and
// the relocation of a remembered server whose address changed.
#include "library/network_discovery.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "base/text.h"
#include "discovery/broadcast.h"
#include "discovery/dnssd.h"
#include "library/network_mode.h"
#include "library/server_mode.h"
#include "library/service.h"
#include "remoteclient/errors.h"
#include "remoteclient/probe.h"
#include "servermode/controller.h"
#include "servermode/identifiers.h"
#include "servermode/lan_interfaces.h"

namespace zelvane::library {

namespace {

using namespace std::chrono_literals;

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port: "fe80::1" and 43721 give "[fe80::1]:43721". The host must come without brackets, or it
// gets a second pair.
std::string joinHostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

base::Result<remoteclient::Endpoint> probeWith(const networkSources& sources, const base::Context& ctx,
                                               const std::string& address) {
  if (sources.Probe) return sources.Probe(ctx, address);
  return remoteclient::Probe(ctx, address);
}

// Time left before the context's deadline, or zero.
std::chrono::nanoseconds untilDeadline(const base::Context& ctx) {
  // Zero stands both for no deadline and for one already passed; the neighbour phase replaces
  // either with its minimum of 100 ms.
  if (!ctx.HasDeadline()) return 0ns;
  return std::max<std::chrono::nanoseconds>(0ns, ctx.Deadline() - std::chrono::steady_clock::now());
}

}  // namespace

// Each budget is a share of the total with a cap. A total of 4 s gives 650 ms, 1800 ms and 900 ms,
// all at their caps; 1 s gives 200 ms, 450 ms and 250 ms. The shares add up to 90 percent, so at
// least a tenth of the total is left for the neighbour phase if the earlier ones keep to their
// budgets.
discoveryBudgets budgetsFor(std::chrono::nanoseconds total) {
  return {std::min<std::chrono::nanoseconds>(total / 5, 650ms), std::min<std::chrono::nanoseconds>(total * 45 / 100, 1800ms),
          std::min<std::chrono::nanoseconds>(total / 4, 900ms)};
}

// Gives a probed endpoint the same form as a server found by announcement, so both can be merged
// by id. Verified is set because the data comes from an endpoint that answered a probe.
discovery::DiscoveredServer discoveryFromEndpoint(const std::string& method, const remoteclient::Endpoint& e,
                                                  base::WallTime now) {
  discovery::DiscoveredServer d;
  d.ServerID = e.ServerID;
  d.FriendlyName = e.FriendlyName;
  d.APIMajor = static_cast<int>(e.APIMajor);
  d.Host = e.ServerName;
  // The whole dial address and port 0 are the starting values, and they stand if the split writes
  // nothing, since its result is ignored.
  std::string host = e.DialAddress;
  std::uint16_t port = 0;
  (void)remoteclient::splitDialAddress(e.DialAddress, &host, &port);
  d.Addresses = {host};
  d.Port = port;
  d.LastSeen = now;
  d.Methods = {method};
  d.Verified = true;
  return d;
}

// Merges both lists by server id, so a server is probed once even when it is in both. The known
// record wins over the remembered one, and among known records with the same id the last wins. An
// empty target keeps every server.
std::vector<probeJob> knownProbeJobs(const std::vector<servermode::KnownServer>& known,
                                     const std::vector<servermode::RememberedServer>& remembered,
                                     const std::string& target) {
  std::map<std::string, servermode::KnownServer> byID;
  for (const auto& k : known) byID[k.ServerID] = k;
  for (const auto& r : remembered) {
    if (byID.count(r.ServerID) != 0) continue;
    // A remembered server has a single time, so UpdatedUnixMS is used twice here, and the sort
    // below can rank it among the known ones.
    byID[r.ServerID] = servermode::KnownServer{r.ServerID, r.FriendlyName, r.Address, r.SPKIFingerprint,
                                               kMethodKnownEndpoint, false, r.UpdatedUnixMS, r.UpdatedUnixMS};
  }
  std::vector<servermode::KnownServer> entries;
  for (auto& [id, k] : byID) {
    if (target.empty() || id == target) entries.push_back(k);
  }
  // Latest success first. Entries come out of the map in id order, and the stable sort keeps that
  // order for equal times.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.LastSuccessfulUnixMS > b.LastSuccessfulUnixMS; });
  // Cut only after sorting, so the 16 kept are those with the most recent success.
  if (entries.size() > 16) entries.resize(16);
  std::vector<probeJob> jobs;
  for (const auto& k : entries) jobs.push_back({k.Address, k.ServerID, k.SPKIFingerprint, kMethodKnownEndpoint});
  return jobs;
}

// Runs the jobs on up to workers threads, the calling thread among them, and blocks until all have
// finished. Outcomes are in order of completion, not of the jobs, and there are fewer of them than
// jobs when the context ends early.
std::vector<probeOutcome> probeBatch(const base::Context& ctx, const std::vector<probeJob>& jobs, int workers,
                                     const networkSources& sources) {
  if (jobs.empty()) return {};
  // No more workers than jobs, and at least one: 4 workers for 2 jobs become 2, which is one new
  // thread plus the caller.
  workers = std::max(1, std::min<int>(workers, static_cast<int>(jobs.size())));
  base::Mutex mu;
  std::size_t next = 0;
  std::vector<probeOutcome> outcomes;
  outcomes.reserve(jobs.size());
  auto work = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        base::MutexLock lock(mu);
        // The feeder's rule: nothing more is handed out once the context
        // has ended, and a job taken then gets no outcome.
        if (next == jobs.size() || ctx.Done()) return;
        // Taken under the lock, so no two workers get the same job; the probe itself runs after
        // the lock is released, which lets probes overlap.
        i = next++;
      }
      const probeJob& job = jobs[i];
      probeOutcome o;
      o.Source = job.Source;
      auto e = probeWith(sources, ctx, job.Address);
      if (!e.ok()) {
        // An empty expected id or fingerprint turns that check off. A server that answers but
        // fails a check counts as an error, and its endpoint is dropped.
        o.Err = e.error();
      } else if ((!job.ExpectedServerID.empty() && e->ServerID != job.ExpectedServerID) ||
                 (!job.ExpectedFingerprint.empty() &&
                  !sameDisplayFingerprint(e->SPKIFingerprint, job.ExpectedFingerprint))) {
        o.Err = remoteclient::ErrServerIdentity;
      } else {
        o.Endpoint = *e;
      }
      base::MutexLock lock(mu);
      outcomes.push_back(std::move(o));
    }
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread does its own share through work() below.
  for (int w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  // The threads use this function's locals by reference, so all must be joined before it returns.
  for (auto& t : threads) t.join();
  return outcomes;
}

namespace {

// One probing phase's results merged into the run.
void takeOutcomes(const std::vector<probeOutcome>& outcomes, const std::string& method, const std::string& sessionID,
                  base::WallTime now, std::map<std::string, discovery::DiscoveredServer>& results,
                  std::map<std::string, remoteProbeRecord>& probes, std::int64_t& failures) {
  for (const auto& o : outcomes) {
    if (o.Err) {
      ++failures;
      continue;
    }
    // A success is stored twice: merged into the server list, and as a probe record carrying the
    // full endpoint.
    discovery::mergeDiscoveredServer(results, discoveryFromEndpoint(method, o.Endpoint, now));
    remoteProbeRecord r;
    r.Endpoint = o.Endpoint;
    r.Source = method;
    r.DiscoverySessionID = sessionID;
    // When one server answers at two addresses, the server entries are merged, but here the
    // outcome that comes later replaces the earlier record.
    probes[o.Endpoint.ServerID] = r;
  }
}

}  // namespace

// Runs up to four phases in turn, all adding to one results map, and stops after the first phase
// that leaves a match in it. Only the known-endpoint and neighbour phases probe, so only they fill
// out.probes; servers found by DNS-SD or broadcast alone have no probe record. Each exit goes
// through finish.
networkDiscoveryResult Service::runNetworkDiscovery(const base::Context& caller, std::chrono::nanoseconds total,
                                                    bool includeKnown, const std::string& target,
                                                    const networkSources& sources) {
  // A total outside 1 to 30 s is replaced, not clamped: 500 ms becomes 4 s, not 1 s.
  if (total < 1s || total > 30s) total = 4s;
  // Named, not bound, so the lambdas below may capture them.
  auto overallTimeout = base::WithTimeout(caller, total);
  const base::Context& overall = overallTimeout.first;
  const base::CancelFunc& cancelOverall = overallTimeout.second;
  networkDiscoveryResult out;
  // Without an id the run goes on with an empty session id.
  if (auto id = servermode::GenerateOpaqueID(nullptr); id.ok()) out.run.SessionID = *id;
  const std::string& session = out.run.SessionID;

  {
    // The interfaces are read for the diagnostic record only; their error is recorded as well and
    // does not stop the run.
    const servermode::LANInspection seen =
        sources.InspectLANInterfaces ? sources.InspectLANInterfaces() : servermode::inspectLANInterfaces();
    diagnostics::List interfaces;
    for (const auto& o : seen.Observations) {
      interfaces.push_back(diagnostics::Fields{{"interfaceIndex", o.Index},
                                               {"interfaceName", o.Name},
                                               {"interfaceKind", o.Kind},
                                               {"selected", o.Selected},
                                               {"reason", o.Reason},
                                               {"addresses", o.Addresses},
                                               {"discoveryDestinations", o.DiscoveryDestinations}});
    }
    RecordRemoteDiagnostic("Discovery", "Started",
                           {{"discoverySessionId", session},
                            {"timeoutMs", std::chrono::duration_cast<std::chrono::milliseconds>(total).count()},
                            {"interfaces", std::move(interfaces)},
                            {"interfaceErrorCategory", networkErrorCategory(seen.Err)}});
  }

  std::map<std::string, discovery::DiscoveredServer> results;
  // Without a target any server ends the search; with one, only that id does, though other servers
  // found on the way stay in results.
  auto found = [&] { return target.empty() ? !results.empty() : results.count(target) != 0; };
  auto ms = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  };
  const discoveryBudgets budgets = budgetsFor(total);

  // Must be the last thing called, and once only, as it moves out away, including the string
  // session refers to. Servers leave in id order, the order of the map.
  auto finish = [&]() -> networkDiscoveryResult {
    for (auto& [id, d] : results) {
      d.Addresses = discovery::uniqueStrings(d.Addresses);
      d.Methods = discovery::uniqueStrings(d.Methods);
      out.servers.push_back(d);
      out.run.ResultMethods[id] = d.Methods;
    }
    out.run.ResultCount = static_cast<std::int64_t>(out.servers.size());
    out.run.CompletedUnixMS = clock->NowUnixMilli();
    cancelOverall();
    // out is captured by reference, so without the explicit move the return would copy it.
    return std::move(out);
  };

  // Phase 1: the servers this library knows.
  std::vector<probeJob> jobs;
  if (includeKnown) {
    std::vector<servermode::KnownServer> known;
    std::vector<servermode::RememberedServer> remembered;
    // A list that cannot be read counts as empty, and the later phases still run.
    if (auto k = remote->KnownServers(); k.ok()) known = std::move(*k);
    if (auto r = remote->RememberedServers(); r.ok()) remembered = std::move(*r);
    jobs = knownProbeJobs(known, remembered, target);
  }
  if (!jobs.empty()) {
    out.run.Methods.push_back(kMethodKnownEndpoint);
    const auto started = std::chrono::steady_clock::now();
    // Nested in overall, so the phase ends at its own budget or the overall deadline, whichever
    // comes first.
    auto [phase, cancelPhase] = base::WithTimeout(overall, budgets.known);
    auto outcomes = probeBatch(phase, jobs, 4, sources);
    cancelPhase();
    std::int64_t failures = 0;
    takeOutcomes(outcomes, kMethodKnownEndpoint, session, clock->WallNow(), results, out.probes, failures);
    RecordRemoteDiagnostic("Discovery", "PhaseCompleted",
                           {{"discoverySessionId", session},
                            {"method", kMethodKnownEndpoint},
                            {"attemptCount", static_cast<std::int64_t>(jobs.size())},
                            {"failureCount", failures},
                            {"resultCount", static_cast<std::int64_t>(results.size())},
                            {"durationMs", ms(started)}});
    if (found()) return finish();
  }
  // Asks the caller's context, not overall: running out of the run's own time is a normal end,
  // while the caller's cancellation or deadline is an error. Servers found so far are returned
  // with it.
  if (auto err = caller.Err()) {
    out.err = err;
    return finish();
  }

  // Phases 2 and 3: DNS-SD, then directed broadcast, each within its
  // budget.
  struct listed {
    const char* method;
    std::chrono::nanoseconds budget;
    // Points to the replaceable source; when that function is empty, the fallback is called with
    // the same arguments.
    const std::function<base::Status(const base::Context&, std::chrono::nanoseconds,
                                     const std::function<void(const discovery::DiscoveredServer&)>&)>* source;
    base::Status (*fallback)(const base::Context&, std::chrono::nanoseconds,
                             const std::function<void(const discovery::DiscoveredServer&)>&);
  };
  const listed phases[] = {{kMethodMDNS, budgets.mdns, &sources.Discover, &discovery::Discover},
                           {kMethodBroadcast, budgets.broadcast, &sources.DiscoverBroadcast, &discovery::DiscoverBroadcast}};
  for (const auto& p : phases) {
    out.run.Methods.push_back(p.method);
    const auto started = std::chrono::steady_clock::now();
    // Guards the merge if a source calls back from several threads. The reads of results after the
    // source returns take no lock, and callback refers to locals of this loop, so a source must
    // make no calls after returning.
    base::Mutex mergeMu;
    auto callback = [&](const discovery::DiscoveredServer& d) {
      discovery::DiscoveredServer entry = d;
      if (entry.Methods.empty()) entry.Methods = {p.method};
      base::MutexLock lock(mergeMu);
      discovery::mergeDiscoveredServer(results, entry);
    };
    // A phase's error goes into the diagnostic record only; the next phase still runs unless the
    // caller's context has ended.
    base::Error err = *p.source ? (*p.source)(overall, p.budget, callback).error()
                                : p.fallback(overall, p.budget, callback).error();
    RecordRemoteDiagnostic("Discovery", "PhaseCompleted",
                           {{"discoverySessionId", session},
                            {"method", p.method},
                            {"resultCount", static_cast<std::int64_t>(results.size())},
                            {"durationMs", ms(started)},
                            {"errorCategory", networkErrorCategory(err)}});
    if (found()) return finish();
    if (auto cerr = caller.Err()) {
      out.err = cerr;
      return finish();
    }
  }

  // Phase 4: the neighbour cache, on the default port, in what is left.
  out.run.Methods.push_back(kMethodNeighbour);
  {
    const auto started = std::chrono::steady_clock::now();
    std::chrono::nanoseconds budget = untilDeadline(overall);
    if (budget < 1ns) budget = 100ms;
    // Derived from the caller so an overall deadline already passed still
    // leaves the phase its 100 ms.
    auto [phase, cancelPhase] = base::WithTimeout(caller, budget);
    auto candidates = sources.NeighborCandidates ? sources.NeighborCandidates(phase, 32)
                                                 : servermode::NeighborCandidates(phase, 32);
    std::vector<probeJob> neighbours;
    if (candidates.ok()) {
      // With a target, a neighbour with another id counts as a failure; without one, any server
      // that answers is accepted. The fingerprint is left empty and so goes unchecked here;
      // relocateRememberedServer compares it afterwards.
      for (const auto& a : *candidates) neighbours.push_back({joinHostPort(a, 43721), target, "", kMethodNeighbour});
    }
    auto outcomes = probeBatch(phase, neighbours, 4, sources);
    cancelPhase();
    std::int64_t failures = 0;
    takeOutcomes(outcomes, kMethodNeighbour, session, clock->WallNow(), results, out.probes, failures);
    RecordRemoteDiagnostic("Discovery", "PhaseCompleted",
                           {{"discoverySessionId", session},
                            {"method", kMethodNeighbour},
                            {"candidateCount", static_cast<std::int64_t>(neighbours.size())},
                            {"failureCount", failures},
                            {"resultCount", static_cast<std::int64_t>(results.size())},
                            {"durationMs", ms(started)},
                            {"errorCategory", networkErrorCategory(candidates.ok() ? base::Error() : candidates.error())}});
  }
  out.err = caller.Err();
  return finish();
}

// Holds the lock only at the start and the end, not during the search, which can take many
// seconds. The transition begun in the first section marks the run, and the second stores the
// results only if it is still current.
NetworkDiscoveryAnswer Service::DiscoverRemoteServers(const base::Context& ctx, int seconds) {
  if (!IsUnlocked(securityEpoch.load())) return {{}, ErrProfileLocked};
  base::Context transition;
  std::uint64_t sequence = 0;
  std::uint64_t epoch = 0;
  networkSources sources;
  {
    base::MutexLock nl(networkModeMu);
    // Tested under the same lock that begins the transition, so no other holder of the lock can
    // start one in between.
    if (!networkIdleLocked()) return {{}, ErrStopNetworkModeFirst};
    std::tie(transition, sequence) = beginNetworkTransitionLocked(*networkMode, ctx);
    // Compared again after the search; if the epoch has changed by then, the results are dropped
    // and the profile is reported as locked.
    epoch = securityEpoch.load();
    // Copied so that the search can use the sources without the lock.
    sources = networkMode->sources;
  }
  const std::chrono::nanoseconds total = (seconds >= 1 && seconds <= 30) ? std::chrono::seconds(seconds) : 4s;
  networkDiscoveryResult r = runNetworkDiscovery(transition, total, true, "", sources);
  {
    base::MutexLock nl(networkModeMu);
    // The finish call stands first so that it runs even when the epoch has changed; the other way
    // round, && would skip it.
    const bool committed = finishNetworkTransitionLocked(*networkMode, sequence) && securityEpoch.load() == epoch;
    if (!committed) return {{}, ErrProfileLocked};
    networkMode->lastNetworkDiscovery = r.run;
    // Replaces the whole table, so probe records from an earlier discovery are gone.
    networkMode->remoteProbes = r.probes;
  }
  // A cancelled or timed-out search still returns the servers it found, together with the error;
  // any other error returns an empty list.
  const bool cancelled = base::Is(r.err, base::ErrCanceled) || base::Is(r.err, base::ErrDeadlineExceeded);
  RecordRemoteDiagnostic("Discovery", "BrowseCompleted",
                         {{"discoverySessionId", r.run.SessionID},
                          {"resultCount", static_cast<std::int64_t>(r.servers.size())},
                          {"methodsAttempted", r.run.Methods},
                          {"cancelled", cancelled}});
  if (r.err && !cancelled) return {{}, r.err};
  // Names that differ only in letter case compare as equal and keep the id order finish gave them.
  std::stable_sort(r.servers.begin(), r.servers.end(), [](const auto& a, const auto& b) {
    return base::SimpleLower(a.FriendlyName) < base::SimpleLower(b.FriendlyName);
  });
  return {std::move(r.servers), r.err};
}

// Looks for a remembered server by id and returns an endpoint only if its fingerprint matches too.
// The known servers are left out of the search, so the stored address is not tried again by that
// phase. run is filled in whatever the result.
base::Result<remoteclient::Endpoint> Service::relocateRememberedServer(const base::Context& ctx,
                                                                      const servermode::RememberedServer& remembered,
                                                                      const networkSources& sources,
                                                                      const base::Error& directErr,
                                                                      networkDiscoveryRun& run) {
  networkDiscoveryResult r = runNetworkDiscovery(ctx, 5s, false, remembered.ServerID, sources);
  run = r.run;
  // With the known servers left out, a probe record can only come from the neighbour phase; if its
  // fingerprint matches, no second probe is needed.
  if (auto it = r.probes.find(remembered.ServerID);
      it != r.probes.end() && sameDisplayFingerprint(it->second.Endpoint.SPKIFingerprint, remembered.SPKIFingerprint)) {
    return it->second.Endpoint;
  }
  // This error comes from the caller's context, and directErr is returned in its place.
  if (r.err) return directErr;
  // Resolving: every address discovery gave for the remembered id.
  std::vector<probeJob> jobs;
  for (const auto& d : r.servers) {
    if (d.ServerID != remembered.ServerID) continue;
    for (const auto& a : d.Addresses) {
      // Announced addresses are probed with both the id and the fingerprint expected, so another
      // server answering there is refused.
      jobs.push_back({joinHostPort(a, d.Port), remembered.ServerID, remembered.SPKIFingerprint,
                      pickDiscoveryMethod(d.Methods)});
    }
  }
  // The batch waits for every probe, then the first success in order of completion is taken. No
  // phase budget applies here, only ctx.
  for (const auto& o : probeBatch(ctx, jobs, 4, sources)) {
    if (!o.Err) return o.Endpoint;
  }
  return remoteclient::ErrRemoteServerUnavailable;
}

}  // namespace zelvane::library
