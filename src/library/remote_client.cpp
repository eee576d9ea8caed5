// The Network Server connection: probing a server, signing in to it by
// password or by a remembered trust credential, signing out, forgetting
// it, the status the window shows, and the calls forwarded to the
// connected server. Every change of the connection is a network
// transition: a lock, a shutdown or a session lock that comes meanwhile
// makes its result be dropped.
#include <arpa/inet.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "library/network_discovery.h"
#include "library/network_mode.h"
#include "library/service.h"
#include "remoteclient/client.h"
#include "remoteclient/errors.h"
#include "remoteclient/probe.h"
#include "servermode/controller.h"
#include "servermode/lan_interfaces.h"

namespace zelvane::library {

namespace {

using json = nlohmann::ordered_json;

// Order of preference when a server was found in several ways: pickDiscoveryMethod returns the
// first of these that is in the list it is given.
const std::vector<std::string> kMethodOrder = {kMethodKnownEndpoint, kMethodMDNS, kMethodBroadcast, kMethodNeighbour};

std::string lowerName(const std::string& s) { return base::SimpleLower(s); }

// Stricter than the ServerModeOn flag of the status: a state other than "Off", "Starting"
// included, counts as not off.
bool serverModeOff(servermode::Controller& c) { return c.Status().State == "Off"; }

// Maps a label that is not in this list to "unknown", so ConnectRemoteServer stores a value from a
// fixed set in the known-server entry.
std::string knownSource(const std::string& s) {
  for (const char* known : {kMethodKnownEndpoint, kMethodMDNS, kMethodBroadcast, kMethodNeighbour, "manual"}) {
    if (s == known) return s;
  }
  return "unknown";
}

// A Probe set in the sources replaces the real one. The context bounds the call in either case.
base::Result<remoteclient::Endpoint> probeWith(const networkSources& sources, const base::Context& ctx,
                                               const std::string& address) {
  if (sources.Probe) return sources.Probe(ctx, address);
  return remoteclient::Probe(ctx, address);
}

remoteclient::ClientOptions clientOptions(const networkSources& sources) {
  return sources.ClientOptions ? sources.ClientOptions() : remoteclient::ClientOptions{};
}

}  // namespace

// The order of the given list does not matter: {"neighbor-cache", "mdns"} gives "mdns", because
// kMethodOrder is what is walked. An empty list, or one with no known method, gives "unknown".
std::string pickDiscoveryMethod(const std::vector<std::string>& methods) {
  for (const auto& m : kMethodOrder) {
    if (std::find(methods.begin(), methods.end(), m) != methods.end()) return m;
  }
  return "unknown";
}

// Compares fingerprints as a person may have pasted them: blanks around them are trimmed and the
// case of letters does not count. The length check makes two equal strings of 94 characters fail,
// and two empty ones as well.
bool sameDisplayFingerprint(std::string_view first, std::string_view second) {
  const std::string_view a = base::TrimSpace(first);
  const std::string_view b = base::TrimSpace(second);
  return a.size() == 95 && remoteclient::sameFingerprint(a, b);
}

// Finds the name and kind of the local interface that owns the host part of an address, for the
// diagnostics. Whatever cannot be matched comes back as the pair "unknown", "unknown", so callers
// need no error path.
std::pair<std::string, std::string> routeInterface(const std::string& address,
                                                   const std::function<servermode::LANInspection()>& inspect) {
  std::string host = address;
  if (const auto colon = address.rfind(':'); colon != std::string::npos && address.find(':') == colon) {
    host = address.substr(0, colon);
  } else if (!address.empty() && address.front() == '[') {
    // "[fe80::1]:4000" gives "fe80::1": the closing bracket is at index 8, so 7 characters are
    // taken from index 1.
    host = address.substr(1, address.find(']') - 1);
  }
  std::string dotted;
  in_addr a{};
  // Host must be a dotted IPv4 address. Testing it before the inspection spares listing the
  // interfaces for a host that could not match.
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return {"unknown", "unknown"};
  const servermode::LANInspection seen = inspect ? inspect() : servermode::inspectLANInterfaces();
  for (const auto& o : seen.Observations) {
    for (const auto& withPrefix : o.Addresses) {
      if (withPrefix.substr(0, withPrefix.find('/')) == host) return {o.Name, o.Kind};
    }
  }
  return {"unknown", "unknown"};
}

// The JSON the window reads. "endpoint" is left out when there is none, while "remembered" and
// "known" are always present: null when the list was not set, an array when it was, even an empty
// one. The remembered entries have no field for the trust credential, so it does not leave through
// here.
void to_json(json& j, const RemoteConnectionStatus& s) {
  j = json::object();
  j["connected"] = s.Connected;
  if (s.Endpoint) j["endpoint"] = *s.Endpoint;
  if (s.Remembered) {
    json list = json::array();
    for (const auto& r : *s.Remembered) {
      list.push_back(json{{"serverId", r.ServerID},
                          {"friendlyName", r.FriendlyName},
                          {"address", r.Address},
                          {"serverIdentityFingerprint", r.SPKIFingerprint},
                          {"deviceName", r.DeviceName},
                          {"updatedUnixMs", r.UpdatedUnixMS}});
    }
    j["remembered"] = std::move(list);
  } else {
    j["remembered"] = nullptr;
  }
  if (s.Known) {
    json list = json::array();
    for (const auto& k : *s.Known) {
      list.push_back(json{{"serverId", k.ServerID},
                          {"friendlyName", k.FriendlyName},
                          {"address", k.Address},
                          {"discoveryMethod", k.DiscoveryMethod},
                          {"manual", k.Manual},
                          {"lastSeenUnixMs", k.LastSeenUnixMS},
                          {"lastSuccessfulUnixMs", k.LastSuccessfulUnixMS}});
    }
    j["known"] = std::move(list);
  } else {
    j["known"] = nullptr;
  }
  j["serverModeOn"] = s.ServerModeOn;
  j["transitioning"] = s.Transitioning;
}

// The admission test for starting a probe or a sign-in; networkModeMu must be held. A client that
// is held but no longer connected still counts as busy until remoteConnectionStatusLocked drops
// it.
bool Service::networkIdleLocked() {
  return !networkMode->networkTransition && !networkMode->remoteClient && serverModeOff(*remote);
}

// Probe, connect and reconnect copy the sources under the lock when they are admitted, so one that
// is already running keeps the set it began with.
void Service::SetNetworkSources(networkSources sources) {
  base::MutexLock nl(networkModeMu);
  networkMode->sources = std::move(sources);
}

// Builds the status with networkModeMu held. It is more than a read: a held client that has lost
// its connection is dropped here, which makes the network idle again. The methods below return
// this status with many of their refusals too, so a refused call can also do that clearing.
library::RemoteConnectionStatus Service::remoteConnectionStatusLocked() {
  library::RemoteConnectionStatus s;
  s.Transitioning = networkMode->networkTransition;
  const std::string state = remote->Status().State;
  s.ServerModeOn = state == "Running" || state == "Starting";
  // Taken by reference, so that clearing c below clears the member itself.
  if (auto& c = networkMode->remoteClient) {
    if (c->IsConnected()) {
      s.Connected = true;
      s.Endpoint = c->Endpoint();
    } else {
      // Dropped with the lock held: its authority is already gone, so the
      // clearing only finds what is left.
      auto dropped = std::move(c);
      c = nullptr;
      dropped->clearAuthority();
    }
  }
  // Set before the list is read: when the controller cannot give it, the status holds an empty
  // list and the JSON has [] instead of null.
  s.Remembered.emplace();
  if (auto list = remote->RememberedServers(); list.ok()) {
    for (const auto& r : *list) {
      s.Remembered->push_back({r.ServerID, r.FriendlyName, r.Address, r.SPKIFingerprint, r.DeviceName, r.UpdatedUnixMS});
    }
  }
  s.Known.emplace();
  if (auto list = remote->KnownServers(); list.ok()) {
    for (const auto& k : *list) {
      s.Known->push_back({k.ServerID, k.FriendlyName, k.Address, k.DiscoveryMethod, k.Manual, k.LastSeenUnixMS,
                          k.LastSuccessfulUnixMS});
    }
  }
  // Sorted by name without regard to case. The sort is stable, so entries with equal names keep
  // the order in which the controller listed them.
  std::stable_sort(s.Remembered->begin(), s.Remembered->end(),
                   [](const auto& a, const auto& b) { return lowerName(a.FriendlyName) < lowerName(b.FriendlyName); });
  // The latest successful connection comes first: 2000 goes before 1000 whatever the names are.
  // Names decide between equal times.
  std::stable_sort(s.Known->begin(), s.Known->end(), [](const auto& a, const auto& b) {
    if (a.LastSuccessfulUnixMS != b.LastSuccessfulUnixMS) return a.LastSuccessfulUnixMS > b.LastSuccessfulUnixMS;
    return lowerName(a.FriendlyName) < lowerName(b.FriendlyName);
  });
  return s;
}

library::RemoteConnectionStatus Service::RemoteConnectionStatus() {
  base::MutexLock nl(networkModeMu);
  return remoteConnectionStatusLocked();
}

// Hands out a shared reference, so the forwarded calls run without networkModeMu and a slow server
// does not hold up status reads. The client object outlives a disconnect that happens during such
// a call.
std::shared_ptr<remoteclient::Client> Service::heldClient() {
  base::MutexLock nl(networkModeMu);
  return networkMode->remoteClient;
}

// Works in three steps: admission under networkModeMu, the probe itself without it, then the
// result checked and recorded under it again. The record left in remoteProbes is what
// ConnectRemoteServer requires before it signs in.
base::Result<remoteclient::Endpoint> Service::ProbeRemoteServer(const base::Context& ctx, std::string_view address) {
  // Tested before the network role, so a locked profile answers ErrProfileLocked whatever the
  // connection is doing.
  if (!IsUnlocked(securityEpoch.load())) return ErrProfileLocked;
  base::Context transition;
  std::uint64_t sequence = 0;
  std::uint64_t epoch = 0;
  networkDiscoveryRun last;
  networkSources sources;
  {
    base::MutexLock nl(networkModeMu);
    if (!networkIdleLocked()) return ErrOneNetworkRole;
    // The returned context is the one to pass to the network call, and the sequence tells
    // finishNetworkTransitionLocked which transition is ending. Both must be taken under the same
    // lock as the idle test, or two callers could be admitted together.
    std::tie(transition, sequence) = beginNetworkTransitionLocked(*networkMode, ctx);
    // Kept for comparison after the probe: a different value then means that the security state
    // changed while the lock was not held.
    epoch = securityEpoch.load();
    last = networkMode->lastNetworkDiscovery;
    sources = networkMode->sources;
  }
  // Steady time, so a change of the wall clock does not distort the reported duration.
  const auto started = clock->SteadyNow();
  auto probed = probeWith(sources, transition, std::string(address));
  remoteProbeRecord record;
  {
    base::MutexLock nl(networkModeMu);
    // Finished before the first return below, so a failed probe does not leave the network marked
    // as in transition. The probe's own error is answered ahead of the check for being overtaken.
    const bool current = finishNetworkTransitionLocked(*networkMode, sequence);
    if (!probed.ok()) return probed.error();
    // What was true at admission may have changed while networkModeMu was free, so each condition
    // is tested again before anything is recorded.
    if (!current || securityEpoch.load() != epoch || networkMode->remoteClient || !serverModeOff(*remote)) {
      return ErrProfileLocked;
    }
    record.Endpoint = *probed;
    // The label stays "manual" unless a recent discovery run lists this server.
    record.Source = "manual";
    const std::int64_t now = clock->NowUnixMilli();
    // A run counts for 300000 ms, five minutes, after it completed: one completed at 1000000 still
    // counts at 1299999 and no longer at 1300000.
    if (!last.SessionID.empty() && now - last.CompletedUnixMS < 300000) {
      record.DiscoverySessionID = last.SessionID;
      // A run that did not list this server still leaves its session and result count in the
      // record. ConnectRemoteServer uses them to notice a server that discovery missed.
      if (auto it = last.ResultMethods.find(probed->ServerID); it != last.ResultMethods.end()) {
        record.Source = pickDiscoveryMethod(it->second);
      }
      record.DiscoveryMethods = last.Methods;
      record.DiscoveryResults = last.ResultCount;
    }
    // A direct probe replaces all earlier records, so a server probed before this one must be
    // probed again before connecting to it.
    networkMode->remoteProbes.clear();
    networkMode->remoteProbes[probed->ServerID] = record;
  }
  // The lock is already released: listing the interfaces and recording the diagnostic do not delay
  // other network calls.
  const auto [iface, kind] = routeInterface(probed->LocalAddress, sources.InspectLANInterfaces);
  RecordRemoteDiagnostic("Discovery", "DirectProbeSucceeded",
                         {{"source", record.Source},
                          {"durationMs", clock->MillisSince(started)},
                          {"serverId", probed->ServerID},
                          {"localRoute", probed->LocalAddress},
                          {"remoteEndpoint", probed->RemoteAddress},
                          {"routeInterface", iface},
                          {"routeInterfaceKind", kind},
                          {"discoverySessionId", record.DiscoverySessionID}});
  return *probed;
}

// Signs in to a server that was probed before, with the endpoint taken from that probe and not
// from the caller. The given fingerprint must match the probed one. The client is installed only
// after the known entry, and with remember the trust credential too, has been stored.
RemoteConnectionAnswer Service::ConnectRemoteServer(const base::Context& ctx, std::string_view serverID,
                                                    std::string_view fingerprint, std::string_view deviceName,
                                                    base::ByteView password, bool remember) {
  base::Context transition;
  std::uint64_t sequence = 0;
  std::uint64_t epoch = 0;
  remoteProbeRecord record;
  std::string deviceID;
  networkSources sources;
  {
    base::MutexLock nl(networkModeMu);
    if (!IsUnlocked(securityEpoch.load())) return {{}, ErrProfileLocked};
    if (!networkIdleLocked()) return {remoteConnectionStatusLocked(), ErrStopNetworkModeFirst};
    auto it = networkMode->remoteProbes.find(std::string(serverID));
    // A server without a probe record and one with another fingerprint get the same answer. No
    // request has gone out at this point, so the password is not sent.
    if (it == networkMode->remoteProbes.end() || !sameDisplayFingerprint(it->second.Endpoint.SPKIFingerprint, fingerprint)) {
      return {remoteConnectionStatusLocked(), remoteclient::ErrServerIdentity};
    }
    // Copied, because the map may change once the lock is released.
    record = it->second;
    auto id = remote->LocalDeviceID();
    if (!id.ok()) return {remoteConnectionStatusLocked(), id.error()};
    deviceID = *id;
    std::tie(transition, sequence) = beginNetworkTransitionLocked(*networkMode, ctx);
    epoch = securityEpoch.load();
    sources = networkMode->sources;
  }
  // Runs without networkModeMu but on the transition's context, so ending the transition cuts a
  // sign-in that hangs.
  auto signedIn = remoteclient::Client::ConnectPassword(transition, record.Endpoint, deviceID, deviceName, password,
                                                        remember, clientOptions(sources));
  std::shared_ptr<remoteclient::Client> client;
  if (signedIn.ok()) client = std::move(signedIn->client);
  const std::string source = knownSource(record.Source);
  // Read from the raw label: an unlisted label becomes "unknown" in source and is not manual.
  const bool manual = record.Source == "manual";
  library::RemoteConnectionStatus status;
  {
    base::MutexLock nl(networkModeMu);
    const bool current = finishNetworkTransitionLocked(*networkMode, sequence);
    // An overtaken sign-in may still have succeeded. Its client is then not installed, and its
    // authority is cleared after the mutex is released. The status in the answer stays empty.
    if (!current || securityEpoch.load() != epoch || networkMode->remoteClient || !serverModeOff(*remote)) {
      nl.Unlock();
      if (client) client->clearAuthority();
      return {{}, ErrProfileLocked};
    }
    // Returns ahead of the erase below, so a refused password does not use up the probe record
    // here.
    if (!signedIn.ok()) return {remoteConnectionStatusLocked(), signedIn.error()};
    const std::int64_t now = clock->NowUnixMilli();
    const auto& e = record.Endpoint;
    // The two times are the last sighting and the last success, which are the same moment for a
    // fresh sign-in.
    servermode::KnownServer known{e.ServerID, e.FriendlyName, e.BaseURL, e.SPKIFingerprint, source, manual, now, now};
    base::Error stored = remote->RememberKnownServer(known).error();
    // Attempted only when the known entry was stored, so stored keeps the first error.
    if (!stored && remember) {
      servermode::RememberedServer r;
      r.ServerID = e.ServerID;
      r.FriendlyName = e.FriendlyName;
      r.Address = e.BaseURL;
      r.SPKIFingerprint = e.SPKIFingerprint;
      r.DeviceID = deviceID;
      r.DeviceName = std::string(deviceName);
      // Cloned, so the remembered entry owns its own copy of the credential.
      r.TrustCredential = servermode::SecretBytes(signedIn->info.TrustCredential.Clone());
      r.UpdatedUnixMS = now;
      stored = remote->RememberServer(r).error();
    }
    // A sign-in that could not be stored is not kept. The client is logged out on the caller's
    // context stripped of its cancellation, so a caller who has given up does not stop the logout,
    // and the local authority is cleared whatever the server answers.
    if (stored) {
      nl.Unlock();
      (void)client->Logout(base::WithoutCancel(ctx));
      client->clearAuthority();
      return {{}, stored};
    }
    // Installed before the status is built, so the answer already shows the connection. The used
    // probe record goes with it: another connect needs a new probe.
    networkMode->remoteClient = client;
    networkMode->remoteProbes.erase(e.ServerID);
    status = remoteConnectionStatusLocked();
  }
  RecordRemoteDiagnostic("Discovery", "KnownServerLearned",
                         {{"serverId", record.Endpoint.ServerID},
                          {"source", source},
                          {"manual", manual},
                          {"rememberedTrust", remember}});
  // All three must hold: the address did not come from discovery, a recent run exists, and that
  // run found no server at all. With one result for some other server, nothing is recorded.
  if (manual && !record.DiscoverySessionID.empty() && record.DiscoveryResults == 0) {
    const auto [iface, kind] = routeInterface(record.Endpoint.LocalAddress, sources.InspectLANInterfaces);
    RecordRemoteDiagnostic("Discovery", "ManualConnectionMismatch",
                           {{"discoverySessionId", record.DiscoverySessionID},
                            {"classification", "confirmed"},
                            {"finding", "authenticated-direct-connection-after-discovery-miss"},
                            {"methodsAttempted", record.DiscoveryMethods},
                            {"routeInterface", iface},
                            {"routeInterfaceKind", kind},
                            {"likelyCause", "multicast-or-broadcast-filtered-or-no-response"}});
  }
  return {std::move(status), {}};
}

// Signs in with the stored trust credential, so neither a probe record nor a password is needed.
// The endpoint is looked up first, its identity is compared with the remembered one, and only then
// is the credential used.
RemoteConnectionAnswer Service::ReconnectRemoteServer(const base::Context& ctx, std::string_view serverID) {
  base::Context transition;
  std::uint64_t sequence = 0;
  std::uint64_t epoch = 0;
  servermode::RememberedServer remembered;
  networkSources sources;
  {
    base::MutexLock nl(networkModeMu);
    if (!IsUnlocked(securityEpoch.load())) return {{}, ErrProfileLocked};
    if (!networkIdleLocked()) return {remoteConnectionStatusLocked(), ErrStopNetworkModeFirst};
    auto list = remote->RememberedServers();
    bool found = false;
    if (list.ok()) {
      for (const auto& r : *list) {
        if (r.ServerID == serverID) {
          // The whole entry is copied, credential included, because it is used long after the lock
          // is released.
          remembered = r;
          found = true;
          break;
        }
      }
    }
    // A list that could not be read ends here as well, with the same answer as a server that is
    // not in it.
    if (!found) return {remoteConnectionStatusLocked(), remoteclient::ErrRemoteServerUnavailable};
    std::tie(transition, sequence) = beginNetworkTransitionLocked(*networkMode, ctx);
    epoch = securityEpoch.load();
    sources = networkMode->sources;
  }
  // The remembered address first; when it does not answer, discovery
  // looks for the server elsewhere.
  base::Result<remoteclient::Endpoint> endpoint = remoteclient::ErrRemoteServerUnavailable;
  {
    // The direct attempt gets 1.2 seconds and the search below 5 seconds. Both are derived from
    // the transition's context, so together they take about 6.2 seconds at most and end early with
    // the transition.
    auto [direct, cancel] = base::WithTimeout(transition, std::chrono::nanoseconds(1200000000));
    endpoint = probeWith(sources, direct, remembered.Address);
    cancel();
  }
  networkDiscoveryRun run;
  bool relocated = false;
  if (!endpoint.ok()) {
    auto [bounded, cancel] = base::WithTimeout(transition, std::chrono::nanoseconds(5000000000));
    endpoint = relocateRememberedServer(bounded, remembered, sources, endpoint.error(), run);
    cancel();
    // A session ID in the run is the sign that a discovery took place. It decides below which
    // method is stored and whether the run is kept.
    relocated = !run.SessionID.empty();
  }
  // This early return must finish the transition too. The run is kept even though it failed, so
  // that a probe in the next five minutes can be related to it.
  if (!endpoint.ok()) {
    base::MutexLock nl(networkModeMu);
    (void)finishNetworkTransitionLocked(*networkMode, sequence);
    if (!run.SessionID.empty()) networkMode->lastNetworkDiscovery = run;
    return {remoteConnectionStatusLocked(), endpoint.error()};
  }
  // Must stay ahead of Reconnect: another server may answer at the old address or be found by the
  // search, and the credential must not be offered to it.
  if (endpoint->ServerID != remembered.ServerID ||
      !sameDisplayFingerprint(endpoint->SPKIFingerprint, remembered.SPKIFingerprint)) {
    base::MutexLock nl(networkModeMu);
    (void)finishNetworkTransitionLocked(*networkMode, sequence);
    return {remoteConnectionStatusLocked(), remoteclient::ErrServerIdentity};
  }
  auto signedIn = remoteclient::Client::Reconnect(transition, *endpoint, remembered.DeviceID, remembered.DeviceName,
                                                  remembered.TrustCredential.view(), clientOptions(sources));
  std::shared_ptr<remoteclient::Client> client;
  if (signedIn.ok()) client = std::move(signedIn->client);
  // A direct answer is labelled as the known endpoint. After a search the label comes from the
  // methods the run lists for this server, or is "unknown" when it lists none.
  std::string method = kMethodKnownEndpoint;
  if (relocated) {
    auto it = run.ResultMethods.find(remembered.ServerID);
    method = it == run.ResultMethods.end() ? "unknown" : pickDiscoveryMethod(it->second);
  }
  library::RemoteConnectionStatus status;
  {
    base::MutexLock nl(networkModeMu);
    const bool current = finishNetworkTransitionLocked(*networkMode, sequence);
    if (!current || securityEpoch.load() != epoch || networkMode->remoteClient || !serverModeOff(*remote)) {
      nl.Unlock();
      if (client) client->clearAuthority();
      return {{}, ErrProfileLocked};
    }
    if (!signedIn.ok()) return {remoteConnectionStatusLocked(), signedIn.error()};
    const std::int64_t now = clock->NowUnixMilli();
    // Starts from the old entry, so the device, the credential and the fingerprint stay as they
    // were. The new address is the one the next reconnect tries first.
    servermode::RememberedServer updated = remembered;
    updated.FriendlyName = endpoint->FriendlyName;
    updated.Address = endpoint->BaseURL;
    updated.UpdatedUnixMS = now;
    base::Error stored = remote->RememberServer(updated).error();
    if (!stored) {
      servermode::KnownServer known{endpoint->ServerID, endpoint->FriendlyName, endpoint->BaseURL,
                                    endpoint->SPKIFingerprint, method, false, now, now};
      stored = remote->RememberKnownServer(known).error();
    }
    if (stored) {
      nl.Unlock();
      client->clearAuthority();
      return {{}, stored};
    }
    // Installed only after both entries are stored. The status that follows therefore shows the
    // connection and the refreshed lists.
    networkMode->remoteClient = client;
    if (relocated) networkMode->lastNetworkDiscovery = run;
    status = remoteConnectionStatusLocked();
  }
  if (relocated) {
    RecordRemoteDiagnostic("Discovery", "RememberedEndpointRelocated",
                           {{"discoverySessionId", run.SessionID}, {"serverId", remembered.ServerID}, {"method", method}});
  }
  return {std::move(status), {}};
}

// Asking to disconnect when nothing is connected succeeds, so the call can be repeated. An open
// transition is refused first, since its outcome is not settled yet.
RemoteConnectionAnswer Service::DisconnectRemoteServer(const base::Context& ctx) {
  base::Context transition;
  std::uint64_t sequence = 0;
  std::shared_ptr<remoteclient::Client> client;
  {
    base::MutexLock nl(networkModeMu);
    if (networkMode->networkTransition) return {remoteConnectionStatusLocked(), ErrNetworkTransitionRunning};
    if (!networkMode->remoteClient) return {remoteConnectionStatusLocked(), {}};
    std::tie(transition, sequence) = beginNetworkTransitionLocked(*networkMode, ctx);
    // Taken out of the member before the lock is released: calls that arrive during the logout
    // find no client and answer ErrNotConnected, while the open transition keeps new connections
    // out.
    client = std::move(networkMode->remoteClient);
    networkMode->remoteClient = nullptr;
  }
  // The result is kept, not acted on: the authority is cleared even when the server cannot be
  // reached, so the desktop ends up disconnected and the caller still sees the error.
  base::Error err = client->Logout(transition).error();
  client->clearAuthority();
  base::MutexLock nl(networkModeMu);
  (void)finishNetworkTransitionLocked(*networkMode, sequence);
  return {remoteConnectionStatusLocked(), err};
}

// Only the server of the held client is refused; others can be forgotten during a connection. The
// lock is kept throughout, so no connection to this server can be installed between the test and
// the removal.
RemoteConnectionAnswer Service::ForgetRemoteServer(std::string_view serverID) {
  base::MutexLock nl(networkModeMu);
  if (networkMode->remoteClient && networkMode->remoteClient->Endpoint().ServerID == serverID) {
    return {remoteConnectionStatusLocked(), ErrDisconnectBeforeForgetting};
  }
  base::Error err = remote->ForgetServer(serverID).error();
  return {remoteConnectionStatusLocked(), err};
}

// Like the other forwarded calls below, it answers ErrNotConnected without a client and otherwise
// passes on what the client returns, errors included.
base::Result<servermode::CataloguePage> Service::BrowseRemoteCatalogue(const base::Context& ctx,
                                                                      std::string_view query, std::int64_t offset,
                                                                      std::int64_t limit) {
  auto c = heldClient();
  if (!c) return remoteclient::ErrNotConnected;
  return c->Catalogue(ctx, query, offset, limit);
}

base::Result<servermode::RemoteMedia> Service::RemoteMediaDetail(const base::Context& ctx, std::string_view mediaID) {
  auto c = heldClient();
  if (!c) return remoteclient::ErrNotConnected;
  return c->Media(ctx, mediaID);
}

// The returned Playback belongs to the client that started it; stopping and heartbeats go through
// whichever client is held when they are called.
base::Result<remoteclient::Playback> Service::StartRemotePlayback(const base::Context& ctx, std::string_view mediaID) {
  auto c = heldClient();
  if (!c) return remoteclient::ErrNotConnected;
  return c->StartPlayback(ctx, mediaID);
}

base::Status Service::StopRemotePlayback(const base::Context& ctx, std::string_view playbackID) {
  auto c = heldClient();
  if (!c) return remoteclient::ErrNotConnected;
  return c->StopPlayback(ctx, playbackID);
}

base::Status Service::HeartbeatRemotePlayback(const base::Context& ctx, std::string_view playbackID) {
  auto c = heldClient();
  if (!c) return remoteclient::ErrNotConnected;
  return c->HeartbeatPlayback(ctx, playbackID);
}

}  // namespace zelvane::library
