/*
 * Announces this server on the LAN and looks for others there, both over DNS-SD. To announce, it
 * matches the given private addresses to interfaces, starts a responder per interface plus a
 * broadcast responder, and puts them in one set that shuts them down together. To search, it runs
 * one thread per eligible interface; their answers go through a shared queue, are checked strictly
 * and merged by server id, and reach the callback after the threads have been joined. System
 * access comes in through option structs, so both paths also run with substitutes.
 */
#include "discovery/dnssd.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "discovery/broadcast.h"
#include "discovery/task_queue.h"
#include "servermode/errors.h"
#include "servermode/friendly_name.h"

namespace zelvane::discovery {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Takes four bytes as they are, or sixteen that start with the IPv4-mapped prefix: ten zeros, FF
// FF, 192 168 1 5 gives 192.168.1.5. Any other content gives nullopt, which lets callers skip real
// IPv6 addresses.
std::optional<IPv4> asIPv4(const std::vector<std::uint8_t>& ip) {
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 4) return IPv4{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() == 16 && std::memcmp(ip.data(), mapped, 12) == 0) return IPv4{ip[12], ip[13], ip[14], ip[15]};
  return std::nullopt;
}

// A sixteen-byte mask has its last four bytes taken without a prefix check, since a mask need not
// carry the mapped prefix. A missing mask, or one of another length, becomes 0.0.0.0.
IPv4 maskOf(const InterfaceAddress& a) {
  if (a.Mask.size() == 4) return IPv4{a.Mask[0], a.Mask[1], a.Mask[2], a.Mask[3]};
  if (a.Mask.size() == 16) return IPv4{a.Mask[12], a.Mask[13], a.Mask[14], a.Mask[15]};
  return IPv4{};
}

bool usableAddress(const IPv4& ip) {
  const bool loopback = ip[0] == 127;
  const bool unspecified = ip == IPv4{};
  return servermode::isPrivateIPv4(ip) && !loopback && !unspecified;
}

// A DNS-SD responder as one of the set's advertisers.
class dnssdServer final : public advertiser {
public:
  // Takes over the responder, which then lives as long as this wrapper.
  explicit dnssdServer(std::unique_ptr<mdns::Responder> r) : r_(std::move(r)) {}
  base::Status Shutdown() override { return r_->Shutdown(); }

private:
  std::unique_ptr<mdns::Responder> r_;
};

base::Result<std::string> systemHostName() {
  char buf[256] = {};
  // The buffer is zeroed and one byte is held back, so the text ends in a null even if a long name
  // was cut without one.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return base::SyscallErr("gethostname", errno);
  return std::string(buf);
}

}  // namespace

// Multicast has to work on the interface while it is up, and loopback reaches no other machine, so
// all three flags count.
bool InterfaceRecord::usable() const {
  return (Flags & IFF_UP) != 0 && (Flags & IFF_MULTICAST) != 0 && (Flags & IFF_LOOPBACK) == 0;
}

// getifaddrs gives a separate entry for each address, so entries are gathered into one record per
// interface index. Flags come from the first entry seen for that index.
base::Result<std::vector<InterfaceRecord>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::SyscallErr("getifaddrs", errno);
  std::vector<InterfaceRecord> out;
  // Holds positions in out rather than pointers, because push_back may move the records.
  std::map<int, std::size_t> byIndex;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // An address label ("eth0:1") belongs to its device.
    const std::string device = std::string(a->ifa_name).substr(0, std::string_view(a->ifa_name).find(':'));
    const int index = static_cast<int>(::if_nametoindex(device.c_str()));
    // Index 0 means the system knows no such interface, for instance because it went away after
    // the list was taken.
    if (index == 0) continue;
    // out.size() is the position a new record is about to get; for a known index emplace changes
    // nothing and it points at the earlier position.
    auto [it, fresh] = byIndex.emplace(index, out.size());
    if (fresh) {
      InterfaceRecord r;
      r.Index = index;
      char name[IF_NAMESIZE] = {};
      r.Name = ::if_indextoname(static_cast<unsigned>(index), name) != nullptr ? std::string(name) : device;
      r.Flags = a->ifa_flags;
      out.push_back(std::move(r));
    }
    // This comes after the record is made, so an interface without IPv4 still appears, with no
    // addresses.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress addr;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    addr.IP.resize(4);
    std::memcpy(addr.IP.data(), &in->sin_addr, 4);
    if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
      addr.Mask.resize(4);
      std::memcpy(addr.Mask.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
    }
    out[it->second].Addresses.push_back(std::move(addr));
  }
  ::freeifaddrs(list);
  // Sorting must wait until the loop is done, since it makes the positions in byIndex stale.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return out;
}

// Builds the host name to announce: " Media-PC. " becomes "media-pc.local.". Dots inside the name
// stay. Whitespace is trimmed before dots, so ". nas" still holds a space and ends in the
// fallback, as do a failed lookup, an empty name and one of 64 bytes or more.
std::string announcementHostName(const base::Result<std::string>& systemName) {
  if (!systemName.ok()) return kFallbackHostName;
  std::string_view s = trimSpace(*systemName);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  const std::string name = base::LowerASCII(s);
  if (name.empty() || name.size() >= 64 || name.find_first_of("/\\:@ ") != std::string::npos) {
    return kFallbackHostName;
  }
  return name + ".local.";
}

// A dot separates labels in a DNS name, so "Den 2.0" is announced as "Den 2-0" to remain a single
// label.
std::string instanceName(std::string_view friendlyName) {
  std::string out(friendlyName);
  std::replace(out.begin(), out.end(), '.', '-');
  return out;
}

// parseDiscoveryEntry accepts exactly these four keys and, apart from the id, compares their
// values, so a change here needs the same change there.
std::vector<std::string> txtStrings(std::string_view serverID) {
  return {"id=" + std::string(serverID), "api=1", "tls=spki-sha256", "mode=direct-play"};
}

// Addresses and Masks are filled in step, so the same position in both belongs together;
// selectAdvertisementTargets relies on that. An interface with no IPv4 address still gives a
// snapshot, with empty lists.
std::vector<multicastInterfaceSnapshot> multicastInterfaceSnapshots(const std::vector<InterfaceRecord>& interfaces) {
  std::vector<multicastInterfaceSnapshot> out;
  for (const InterfaceRecord& iface : interfaces) {
    if (iface.AddressesFailed) continue;
    multicastInterfaceSnapshot snap;
    snap.Interface = iface;
    for (const InterfaceAddress& a : iface.Addresses) {
      auto ip = asIPv4(a.IP);
      if (!ip) continue;
      snap.Addresses.push_back(*ip);
      snap.Masks.push_back(maskOf(a));
    }
    out.push_back(std::move(snap));
  }
  return out;
}

base::Result<std::vector<advertisementTarget>> selectAdvertisementTargets(
    const std::vector<multicastInterfaceSnapshot>& snapshots, const std::vector<LANAddress>& addresses) {
  std::map<std::string, bool> kept;  // dotted text -> covered
  for (const LANAddress& a : addresses) {
    // Unusable addresses are dropped quietly, and duplicates fall together because the text is the
    // key.
    if (usableAddress(a.IP)) kept.emplace(servermode::ipText(a.IP), false);
  }
  if (kept.empty()) return base::NewError("server mode: no private address to advertise");
  std::vector<advertisementTarget> targets;
  for (const multicastInterfaceSnapshot& snap : snapshots) {
    if (!snap.Interface.usable()) continue;
    advertisementTarget t;
    t.Interface = snap.Interface;
    for (std::size_t i = 0; i < snap.Addresses.size(); ++i) {
      auto k = kept.find(servermode::ipText(snap.Addresses[i]));
      if (k == kept.end()) continue;
      // An address found on two interfaces is marked covered once, yet both interfaces become
      // targets.
      k->second = true;
      t.Addresses.push_back(snap.Addresses[i]);
      t.Subnets.push_back(mdns::Subnet{snap.Addresses[i], snap.Masks[i]});
    }
    if (!t.Addresses.empty()) targets.push_back(std::move(t));
  }
  const bool allCovered = std::all_of(kept.begin(), kept.end(), [](const auto& k) { return k.second; });
  if (!allCovered || targets.empty() || targets.size() > kMaxTargets) {
    return base::NewError("server mode: private multicast interface changed");
  }
  // A fixed order makes the result independent of the order in which the snapshots came.
  std::sort(targets.begin(), targets.end(), [](const advertisementTarget& a, const advertisementTarget& b) {
    if (a.Interface.Index != b.Interface.Index) return a.Interface.Index < b.Interface.Index;
    return a.Interface.Name < b.Interface.Name;
  });
  return targets;
}

base::Result<std::vector<advertisementTarget>> advertisementTargets(const InterfaceLister& lister,
                                                                    const std::vector<LANAddress>& addresses) {
  auto list = lister();
  if (!list.ok()) return list.error();
  return selectAdvertisementTargets(multicastInterfaceSnapshots(*list), addresses);
}

AdvertiserOptions DefaultAdvertiserOptions() {
  AdvertiserOptions o;
  o.hostName = systemHostName;
  o.interfaces = SystemInterfaces;
  // Wraps the responder in dnssdServer so the set can hold it beside the broadcast one through the
  // common advertiser type.
  o.startResponder = [](mdns::ResponderConfig config) -> base::Result<std::unique_ptr<advertiser>> {
    auto r = mdns::Responder::Start(std::move(config));
    if (!r.ok()) return r.error();
    return std::unique_ptr<advertiser>(std::make_unique<dnssdServer>(std::move(*r)));
  };
  o.startBroadcast = [](const ServerIdentity& id, int port,
                        const std::vector<LANAddress>& addrs) -> base::Result<std::unique_ptr<advertiser>> {
    return startBroadcastResponder(id, port, addrs);
  };
  return o;
}

advertiserSet::advertiserSet(std::vector<std::unique_ptr<advertiser>> values, std::vector<std::string> methods,
                             std::vector<std::string> warnings)
    : values_(std::move(values)), methods_(std::move(methods)), warnings_(std::move(warnings)) {}

// A destructor has no way to return the status, so it is dropped. After an explicit Shutdown this
// call does no further work.
advertiserSet::~advertiserSet() { (void)Shutdown(); }

// Stops every member even when an earlier one fails, and keeps the first error. Later calls return
// that same result, and a concurrent caller waits in call_once until the first has finished, so
// err_ is complete when read.
base::Status advertiserSet::Shutdown() {
  std::call_once(once_, [this] {
    for (auto& a : values_) {
      base::Status s = a->Shutdown();
      if (!s.ok() && !err_) err_ = s.error();
    }
  });
  return err_;
}

void advertiserSet::discoveryStatus(std::vector<std::string>& methods, std::vector<std::string>& warnings) const {
  methods = methods_;
  warnings = warnings_;
}

base::Result<std::unique_ptr<advertiser>> startAdvertiser(const ServerIdentity& identity, std::uint16_t port,
                                                          const std::vector<LANAddress>& addresses) {
  return startAdvertiser(identity, port, addresses, DefaultAdvertiserOptions());
}

// Failures to start become warnings, not an error, so the caller gets a set even when nothing
// could be started. In that case the methods reported by discoveryStatus are empty.
base::Result<std::unique_ptr<advertiser>> startAdvertiser(const ServerIdentity& identity, std::uint16_t port,
                                                          const std::vector<LANAddress>& addresses,
                                                          const AdvertiserOptions& options) {
  const std::string host = announcementHostName(options.hostName());
  const std::string instance = instanceName(identity.FriendlyName);
  std::vector<std::unique_ptr<advertiser>> values;
  std::vector<std::string> methods;
  std::vector<std::string> warnings;

  auto targets = advertisementTargets(options.interfaces, addresses);
  if (!targets.ok()) {
    warnings.push_back(kWarnInterface);
  } else {
    for (const advertisementTarget& t : *targets) {
      // Each interface gets its own records, holding just the addresses found on it, so a
      // responder doesn't hand out an address that belongs to another network.
      mdns::ServiceSpec spec{instance, kServiceType, kAnnounceDomain, host, port, txtStrings(identity.ID),
                             t.Addresses};
      auto records = mdns::BuildServiceRecords(spec);
      if (!records.ok()) {
        warnings.push_back(kWarnService);
        continue;
      }
      mdns::ResponderConfig config;
      config.ifindex = t.Interface.Index;
      config.subnets = t.Subnets;
      config.records = std::move(*records);
      auto server = options.startResponder(std::move(config));
      if (!server.ok()) {
        warnings.push_back(kWarnListener);
        continue;
      }
      values.push_back(std::move(*server));
    }
    // Listed once, however many responders run. With two interfaces and one failed listener, the
    // method is present together with one kWarnListener.
    if (!values.empty()) methods.push_back(kMethodMDNS);
  }

  // Broadcast is tried whatever became of DNS-SD, and with the full address list rather than the
  // selected targets.
  auto broadcast = options.startBroadcast(identity, port, addresses);
  if (!broadcast.ok()) {
    warnings.push_back(kWarnBroadcast);
  } else {
    values.push_back(std::move(*broadcast));
    methods.push_back(kMethodBroadcast);
  }
  return std::unique_ptr<advertiser>(
      std::make_unique<advertiserSet>(std::move(values), std::move(methods), std::move(warnings)));
}

servermode::advertiseHook AdvertiseHook() {
  return [](const ServerIdentity& identity, std::uint16_t port, const std::vector<LANAddress>& addresses) {
    return startAdvertiser(identity, port, addresses);
  };
}

// Joins two sources by interface name: inspect supplies the private addresses, lister the index
// and flags. Names missing from the listing or not usable are skipped; if none remain, the result
// is an error.
base::Result<std::vector<DiscoveryInterface>> eligibleDiscoveryInterfaces(
    const std::function<base::Result<std::vector<LANAddress>>()>& inspect, const InterfaceLister& lister) {
  auto eligible = inspect();
  if (!eligible.ok()) return eligible.error();
  std::map<std::string, IPv4> firstAddress;
  for (const LANAddress& a : *eligible) {
    // emplace keeps the first address seen for a name, so an interface with several is queried
    // from that one.
    if (!a.Interface.empty()) firstAddress.emplace(a.Interface, a.IP);
  }
  std::vector<DiscoveryInterface> out;
  if (!firstAddress.empty()) {
    auto list = lister();
    std::size_t taken = 0;
    for (const auto& named : firstAddress) {
      const std::string& name = named.first;
      // Counts names tried, not names accepted: an unusable interface uses up a place too. The map
      // decides the order, so names that sort first win.
      if (taken++ == kMaxTargets) break;
      // A failed listing leaves out empty and so ends in the general error below, not in the
      // lister's own.
      if (!list.ok()) break;
      auto it = std::find_if(list->begin(), list->end(), [&](const InterfaceRecord& r) { return r.Name == name; });
      if (it == list->end() || !it->usable()) continue;
      out.push_back(DiscoveryInterface{it->Index, name, named.second});
    }
  }
  if (out.empty()) return base::NewError("server mode: no eligible private multicast interface");
  return out;
}

DiscoverOptions DefaultDiscoverOptions() {
  DiscoverOptions o;
  o.interfaces = [] { return eligibleDiscoveryInterfaces([] { return servermode::EligibleLANAddresses(); }, SystemInterfaces); };
  o.query = mdns::Query;
  o.clock = &base::SystemClock();
  return o;
}

// Turns an answer into a server record, or nullopt if a required part is off. A bad port, TXT set
// or address refuses the entry, whereas a bad friendly name or host is merely replaced or emptied.
std::optional<DiscoveredServer> parseDiscoveryEntry(const mdns::ServiceEntry* entry, base::WallTime now) {
  if (entry == nullptr || entry->port < 1 || entry->port > 65535 || entry->txt.size() != 4) return std::nullopt;
  std::map<std::string, std::string> values;
  for (const std::string& s : entry->txt) {
    if (s.size() > 128) return std::nullopt;
    // Splits at the first '=', so a value may contain more of them. An empty key or an empty value
    // refuses the entry.
    const std::size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == s.size()) return std::nullopt;
    const std::string key = s.substr(0, eq);
    if (key != "id" && key != "api" && key != "tls" && key != "mode") return std::nullopt;
    // Four strings, four allowed keys and no repeats together mean that each key is present, so
    // the lookups below find real values.
    if (!values.emplace(key, s.substr(eq + 1)).second) return std::nullopt;
  }
  const std::string& api = values["api"];
  // The digit and length checks come before std::stoi so that it can neither throw nor overflow.
  // The comparison is numeric, so "01" passes as well.
  if (api.find_first_not_of("0123456789") != std::string::npos || api.size() > 9 || std::stoi(api) != 1) {
    return std::nullopt;
  }
  const std::string& id = values["id"];
  if (id.size() != 32 || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
  if (values["tls"] != "spki-sha256" || values["mode"] != "direct-play") return std::nullopt;
  if (!usableAddress(entry->address)) return std::nullopt;

  std::string_view full = trimSpace(entry->fullName);
  const std::string_view suffix = kInstanceSuffix;
  // Cuts "instance plus service suffix" down to the instance. A name without the suffix is used
  // whole.
  if (full.size() >= suffix.size() && full.substr(full.size() - suffix.size()) == suffix) {
    full.remove_suffix(suffix.size());
  }
  std::string friendly = servermode::CleanFriendlyName(full);
  if (friendly.empty()) friendly = kFallbackFriendlyName;

  std::string_view host = trimSpace(entry->host);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // An unfit host is emptied instead of refusing the entry, which still has its address. 253 is
  // the longest a DNS name may be in text form.
  if (host.size() > 253 || host.find_first_of("\r\n\t /\\:@") != std::string_view::npos) host = {};

  DiscoveredServer s;
  s.ServerID = id;
  s.FriendlyName = std::move(friendly);
  s.Host = std::string(host);
  s.Addresses = {servermode::ipText(entry->address)};
  s.Port = entry->port;
  s.APIMajor = 1;
  s.LastSeen = now;
  s.Methods = {kMethodMDNS};
  // Nothing here has contacted the server; the fields are just what the announcement said.
  s.Verified = false;
  return s;
}

// Unlike mergeDiscoveredServer, this takes the newer entry's time without comparing and leaves
// Methods and Verified alone, as parseDiscoveryEntry sets both the same for every entry. The set
// keeps the addresses unique and sorted.
void mergeMDNSEntry(std::map<std::string, DiscoveredServer>& table, const DiscoveredServer& entry) {
  auto it = table.find(entry.ServerID);
  if (it == table.end()) {
    table.emplace(entry.ServerID, entry);
    return;
  }
  DiscoveredServer& s = it->second;
  if (s.Port != entry.Port || s.APIMajor != entry.APIMajor) return;
  std::set<std::string> addrs(s.Addresses.begin(), s.Addresses.end());
  addrs.insert(entry.Addresses.begin(), entry.Addresses.end());
  s.Addresses.assign(addrs.begin(), addrs.end());
  s.LastSeen = entry.LastSeen;
}

base::Status Discover(const base::Context& ctx, std::chrono::nanoseconds timeout,
                      const std::function<void(const DiscoveredServer&)>& callback) {
  return Discover(ctx, timeout, callback, DefaultDiscoverOptions());
}

// Queries all interfaces in parallel and blocks until they are done. The callback runs on the
// calling thread, after the search, so it sees merged servers and not single answers. If the
// context ends before the threads are joined, it isn't called at all.
base::Status Discover(const base::Context& ctx, std::chrono::nanoseconds timeout,
                      const std::function<void(const DiscoveredServer&)>& callback, const DiscoverOptions& options) {
  using namespace std::chrono;
  if (!callback) return servermode::ErrInvalidRequest;
  if (ctx.Done()) return ctx.Err();
  // An out-of-range timeout is replaced, not clamped: 45 seconds becomes 3, not 30.
  if (timeout <= nanoseconds::zero() || timeout > seconds(30)) timeout = seconds(3);
  auto interfaces = options.interfaces();
  if (!interfaces.ok()) return interfaces.error();
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock();

  // The time is shared by three rounds, so 3 s gives 1000 ms each. For 2 ms the third truncates to
  // 0, and each round then gets the full 2 ms.
  milliseconds each = duration_cast<milliseconds>(timeout / 3);
  if (each <= milliseconds::zero()) each = duration_cast<milliseconds>(timeout);
  const int n = static_cast<int>(interfaces->size());
  TaskQueue<mdns::ServiceEntry> queue(32 * static_cast<std::size_t>(n), n);
  // Declared after the queue, so on every way out the threads are joined before the queue they use
  // is destroyed.
  std::vector<std::jthread> tasks;
  for (const DiscoveryInterface& iface : *interfaces) {
    // The interface is copied; the rest is captured by reference, which holds because the threads
    // end before this function returns.
    tasks.emplace_back([&, iface] {
      base::Error first;
      bool anyOk = false;
      for (int i = 0; i < 3; ++i) {
        mdns::QueryParams params;
        params.service = kServiceType;
        params.domain = kQueryDomain;
        params.ifindex = iface.Index;
        params.interfaceAddress = iface.Address;
        params.timeout = each;
        base::Status s = options.query(ctx, params, [&](const mdns::ServiceEntry& e) { return queue.Push(ctx, e); });
        if (s.ok()) {
          anyOk = true;
        } else if (!first) {
          first = s.error();
        }
        // Checked after each round, so a cancelled search skips the remaining ones and reports the
        // context's error even if an earlier round succeeded. Either way a task reports exactly
        // once, and the queue was built with that number of tasks.
        if (ctx.Done()) {
          queue.Report(ctx.Err());
          return;
        }
      }
      // One good round out of three makes the interface a success; otherwise its first error
      // counts.
      queue.Report(anyOk ? base::Error() : first);
    });
  }

  std::map<std::string, DiscoveredServer> found;
  auto accept = [&](mdns::ServiceEntry& e) {
    if (auto s = parseDiscoveryEntry(&e, clock.WallNow())) mergeMDNSEntry(found, *s);
  };
  const bool allReported = queue.Gather(ctx, accept);
  tasks.clear();  // joins; each ends promptly once the context has ended
  if (!allReported || ctx.Done()) return ctx.Err();
  // With the threads joined no more entries can arrive, so this picks up the ones still waiting.
  queue.Drain(accept);
  // Called once per server id, in id order.
  for (const auto& [id, server] : found) callback(server);
  // Finding nobody is still a success if a query worked: with two interfaces, one failed and one
  // silent, the result is Ok without a callback.
  if (queue.successes() > 0 || !found.empty()) return base::Ok();
  base::Error first = queue.firstError();
  // The context may have ended since the check above; its own error then replaces the cancellation
  // error passed on by a query.
  const bool cancelled = base::Is(first, base::ErrCanceled) || base::Is(first, base::ErrDeadlineExceeded);
  if (cancelled && ctx.Err()) return ctx.Err();
  return first;
}

}  // namespace zelvane::discovery
