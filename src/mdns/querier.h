// The one-shot DNS-SD querier: asks for the instances of a service on one
// interface from an ephemeral port bound to that interface's own address,
// with the unicast-response bit set, so answers come back to this socket
// and not to whichever socket holds 5353. IPv4 only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "mdns/records.h"

namespace zelvane::mdns {

// One resolved instance at one address.
struct ServiceEntry {
  std::string fullName;  // "<instance>.<service>.<domain>.", labels' raw bytes
  std::string host;      // the SRV target, with its trailing dot
  IPv4 address{};
  int port = 0;
  std::vector<std::string> txt;
  bool operator==(const ServiceEntry&) const = default;
};

// What the answers so far say. Pure, so the resolution rules are tested on
// messages without sockets.
class QueryState {
public:
  // Names (and addresses per host) one query remembers at most.
  static constexpr std::size_t kMaxRemembered = 256;

  explicit QueryState(Name service) : service_(std::move(service)) {}
  void Add(const Message& response);
  // The entries that have become complete (PTR, SRV, TXT and an A for the
  // SRV's host) and were not handed out before: one per address.
  std::vector<ServiceEntry> TakeComplete();
  // Questions for what the instances seen still lack: SRV and TXT of an
  // instance, A of an SRV's host.
  std::vector<Question> Missing() const;

private:
  struct Instance {
    bool haveSrv = false;
    bool haveTxt = false;
    Name host;
    int port = 0;
    std::vector<std::string> txt;
  };
  static std::string key(const Name& n);

  Name service_;
  std::map<std::string, Name> instances_;  // by lower-cased name
  std::map<std::string, Instance> data_;
  std::map<std::string, std::vector<IPv4>> hosts_;
  std::set<std::string> delivered_;
};

struct QueryParams {
  std::string service = "_zelvane._tcp";
  std::string domain = "local";
  int ifindex = 0;
  IPv4 interfaceAddress{};
  std::chrono::milliseconds timeout{1000};
  // How long to wait before asking again for what is missing.
  std::chrono::milliseconds reaskAfter{200};
};

// Runs one query until the timeout or the context ends, handing each
// complete entry to deliver as it resolves; deliver returns false to stop.
// A context that ends is not an error here: the caller checks it.
base::Status Query(const base::Context& ctx, const QueryParams& params,
                   const std::function<bool(const ServiceEntry&)>& deliver);

}  // namespace zelvane::mdns
