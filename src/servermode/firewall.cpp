/*
 * Keeps the API's TCP port and the mDNS and discovery UDP ports open to the local subnet through
 * firewalld, and reports how far that holds. Check picks the one physical network, finds the zone
 * that decides for it, and compares our runtime and permanent rules with the wanted set. Repair
 * and SetTrustedNetworkPrivate begin with a Check, change firewalld over the bus, and take their
 * result from a second Check. The permanent side goes through a service definition and one service
 * rule, while the runtime side may also use a rule per port. Without firewalld, Check names
 * another filter if it finds one and tells which ports to open by hand.
 */
#include "servermode/firewall.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "childproc/childproc.h"

namespace zelvane::servermode::firewall {

const base::Error ErrInvalidPort = base::NewError("firewall: invalid application port");
// Replaces the bus error when authorisation was refused, so callers can test for this value
// instead of reading a message.
const base::Error ErrRepairRefused = base::NewError(
    "firewall: administrator approval was cancelled or the system rejected the permanent Private-network rule "
    "update");
const base::Error ErrInvalidTarget = base::NewError("firewall: invalid trusted network target");
const base::Error ErrTargetNotEligible = base::NewError("firewall: trusted network target is no longer eligible");
const base::Error ErrTargetChanged = base::NewError("firewall: trusted network target changed before approval");
const base::Error ErrSwitchRefused = base::NewError(
    "firewall: administrator approval was cancelled or the system policy denied the trusted network change");
const base::Error ErrNotVerifiedPrivate =
    base::NewError("firewall: firewalld did not verify the selected network as Private");
const base::Error ErrNoSelectedNetwork =
    base::NewError("firewall: no single physical Ethernet or Wi-Fi network is selected for the rules");
// Check returns this together with a filled status, whose message explains what to do. Callers
// should still show that status and not drop it because of the error.
const base::Error ErrFirewalldNotRunning = base::NewError("firewall: firewalld is not running");

namespace {

constexpr const char* kDescription =
    "Zelvane LAN access on Private and Public profiles. Inbound from LocalSubnet only; no Internet-wide exposure.";
constexpr const char* kShortName = "Zelvane (Managed)";

// Ports below 1024 are refused because binding them normally needs extra privileges: 1023 fails
// and 1024 passes.
bool validPort(int port) { return port >= 1024 && port <= 65535; }

// One spelling, address/prefix, serves for building rules, comparing the source of parsed rules
// and asking for the zone of a source. All three have to agree, or our own rules would look
// foreign.
std::string subnetText(const IPv4Network& n) { return ipText(n.IP) + "/" + std::to_string(n.PrefixLength); }

using Port = platform::ServicePort;

// The order must match ManagedRules: Check pairs the facts for the i-th port here with the i-th
// rule status there.
std::vector<Port> wantedPorts(int apiPort) {
  return {{std::to_string(apiPort), "tcp"}, {std::to_string(kMDNSPort), "udp"}, {std::to_string(kDiscoveryPort), "udp"}};
}

// One of our rich rules, read back from firewalld's text.
struct OurRule {
  bool service = false;  // the service rule, else a port rule
  std::string source;
  // Stays empty for a service rule, whose ports are in the service definition.
  Port port;
};

// Splits `rule family="ipv4" source address="..." ...` into words, a
// key="value" pair being one word "key=value".
std::vector<std::string> ruleWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    // Quotes switch the state and are dropped, so a space inside a quoted value does not split the
    // word.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      // Several spaces in a row produce no empty words, which keeps the fixed positions in
      // parseOurRule valid.
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

// Accepts exactly the two shapes that serviceRule and portRule write. A service rule splits into
// seven words and a port rule into eight: rule, family=ipv4, source, address=..., port, port=...,
// protocol=..., accept. A rule with anything added, such as a log clause, has another word count
// and gives nothing, so the cleanup leaves it alone.
std::optional<OurRule> parseOurRule(std::string_view text) {
  auto w = ruleWords(text);
  auto value = [](const std::string& word, std::string_view key) -> std::optional<std::string> {
    if (word.size() > key.size() && word.compare(0, key.size(), key) == 0 && word[key.size()] == '=') {
      return word.substr(key.size() + 1);
    }
    return std::nullopt;
  };
  // The length test has to come first, as it makes the fixed indexes up to w[6] valid.
  if (w.size() < 7 || w[0] != "rule" || w[1] != "family=ipv4" || w[2] != "source" || w.back() != "accept") {
    return std::nullopt;
  }
  auto source = value(w[3], "address");
  if (!source) return std::nullopt;
  OurRule r;
  r.source = *source;
  if (w.size() == 7 && w[4] == "service") {
    auto name = value(w[5], "name");
    if (!name || *name != kServiceName) return std::nullopt;
    r.service = true;
    return r;
  }
  // A port rule carries no name that marks it as ours, so the caller must still compare its port
  // with the known ones.
  if (w.size() == 8 && w[4] == "port") {
    auto port = value(w[5], "port");
    auto proto = value(w[6], "protocol");
    if (!port || !proto) return std::nullopt;
    r.port = {*port, *proto};
    return r;
  }
  return std::nullopt;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
bool containsPort(const std::vector<Port>& v, const Port& p) { return std::find(v.begin(), v.end(), p) != v.end(); }

// What firewalld holds of ours, read once per check.
struct Observed {
  // Empty when firewalld has no such service, which is different from a service defined without
  // ports: the repair creates the first and adds ports to the second.
  std::optional<std::vector<Port>> definition;
  std::map<std::string, std::vector<std::string>> runtimeRules, permanentRules;
  // Zones where the service is enabled directly and not through a rich rule, and so without a
  // limit to the subnet.
  std::set<std::string> runtimePlainService, permanentPlainService;
};

// Reads both configurations for every zone. The first bus error ends the reading, because half a
// picture would make rules that exist look missing.
base::Result<Observed> observe(platform::FirewallBus& bus) {
  Observed o;
  ZV_ASSIGN_OR_RETURN(o.definition, bus.ServicePorts(std::string(kServiceName)));
  for (bool permanent : {false, true}) {
    // The zones are listed once for each configuration, since a zone can exist in one and not in
    // the other.
    ZV_ASSIGN_OR_RETURN(auto zones, permanent ? bus.PermanentZones() : bus.Zones());
    for (const auto& zone : zones) {
      ZV_ASSIGN_OR_RETURN(auto rules, bus.RichRules(zone, permanent));
      ZV_ASSIGN_OR_RETURN(auto services, bus.Services(zone, permanent));
      (permanent ? o.permanentRules : o.runtimeRules)[zone] = std::move(rules);
      if (contains(services, std::string(kServiceName))) {
        (permanent ? o.permanentPlainService : o.runtimePlainService).insert(zone);
      }
    }
  }
  return o;
}

// Which rule of ours is in place, per managed rule.
struct RuleFacts {
  // Something of ours touches this port, rightly scoped or not.
  bool present = false;
  // In the permanent configuration, so it survives a reload or restart.
  bool permanent = false;
  // In force now.
  bool runtime = false;
};

// Returns one entry for each wanted port, in the same order. It looks only at rules for this zone
// and subnet, apart from the broader test behind present.
std::vector<RuleFacts> ruleFacts(const Observed& o, const std::string& zone, const IPv4Network& subnet,
                                 const std::vector<Port>& wanted) {
  std::vector<RuleFacts> out;
  auto at = [](const std::map<std::string, std::vector<std::string>>& m, const std::string& z) {
    auto it = m.find(z);
    // A zone that was not read gives an empty list, so it counts as having no rules of ours.
    return it == m.end() ? std::vector<std::string>{} : it->second;
  };
  auto runtime = at(o.runtimeRules, zone);
  auto permanent = at(o.permanentRules, zone);
  std::string sr = serviceRule(subnet);
  for (const auto& port : wanted) {
    RuleFacts f;
    // The service rule opens only what the definition lists, so it covers a port only if the
    // definition holds that port too.
    bool defined = o.definition && containsPort(*o.definition, port);
    f.permanent = defined && contains(permanent, sr);
    // At runtime either form will do: a rule for the port itself, or the service rule with the
    // port defined. The port text comes from wantedPorts, so stoi always gets a number.
    f.runtime = contains(runtime, portRule(subnet, std::stoi(port.first), port.second)) ||
                (defined && contains(runtime, sr));
    // A rule of ours for this port anywhere, even a wrong one, counts as
    // present: for the API rule any TCP port of the definition does.
    bool anyDefined = o.definition && std::any_of(o.definition->begin(), o.definition->end(), [&](const Port& p) {
                        return port.second == "tcp" ? p.second == "tcp" : p == port;
                      });
    // For example, after the API port changes from 8080 to 9090 the definition still lists
    // 8080/tcp. The API rule is then present but not correct, which tells the user that it is
    // outdated and not absent.
    f.present = f.permanent || f.runtime || anyDefined;
    out.push_back(f);
  }
  return out;
}

// Everything of ours that the wanted state does not hold.
struct Extras {
  // Ports the service still lists but no longer needs, such as an earlier API port.
  std::vector<Port> definitionPorts;
  std::vector<std::pair<std::string, std::string>> runtimeRules, permanentRules;  // zone, rule
  std::set<std::string> runtimePlainService, permanentPlainService;
  bool any() const {
    return !definitionPorts.empty() || !runtimeRules.empty() || !permanentRules.empty() ||
           !runtimePlainService.empty() || !permanentPlainService.empty();
  }
};

// Finds leftovers in all zones, not just the deciding one, so rules from an earlier network, zone
// or port turn up as well. Check uses the result to ask for a repair, and applyRepair uses it as
// the list of things to remove.
Extras extras(const Observed& o, const std::string& zone, const IPv4Network& subnet,
              const std::vector<Port>& wanted) {
  Extras e;
  // Known ports are the wanted ones plus those in the definition. With 8080 still defined and 9090
  // wanted, an old runtime rule for 8080 is recognised as ours, while a rule for a port in neither
  // list is left to its owner.
  std::vector<Port> known = wanted;
  if (o.definition) {
    for (const auto& p : *o.definition) {
      if (!containsPort(wanted, p)) e.definitionPorts.push_back(p);
      if (!containsPort(known, p)) known.push_back(p);
    }
  }
  std::string sr = serviceRule(subnet);
  for (bool permanent : {false, true}) {
    for (const auto& [z, rules] : permanent ? o.permanentRules : o.runtimeRules) {
      for (const auto& text : rules) {
        auto r = parseOurRule(text);
        if (!r) continue;
        if (!r->service && !containsPort(known, r->port)) continue;  // not a port of ours
        // A rule stays only in the deciding zone and for the current subnet. Port rules stay at
        // runtime alone, because the permanent side is carried by the service rule, so a permanent
        // port rule for a known port is always surplus.
        bool want = z == zone && r->source == subnetText(subnet) &&
                    (r->service || (!permanent && containsPort(wanted, r->port)));
        if (!want) (permanent ? e.permanentRules : e.runtimeRules).emplace_back(z, text);
      }
    }
  }
  (void)sr;
  // Directly enabled services are surplus in every zone, the deciding one included, since they
  // would open the ports beyond the subnet.
  e.runtimePlainService = o.runtimePlainService;
  e.permanentPlainService = o.permanentPlainService;
  return e;
}

// The zone that decides for the selected network, and whether it is bound
// to the subnet as a source.
struct Decision {
  std::string zone;
  bool bySource = false;
};

// Asks in the order in which firewalld itself decides: a zone bound to the source subnet wins over
// the interface's zone, and the default zone takes what is left. Rules put in another zone would
// have no effect on this network.
base::Result<Decision> decidingZone(platform::FirewallBus& bus, const Selection& sel) {
  ZV_ASSIGN_OR_RETURN(auto z, bus.ZoneOfSource(subnetText(sel.Subnet)));
  if (!z.empty()) return Decision{z, true};
  ZV_ASSIGN_OR_RETURN(z, bus.ZoneOfInterface(sel.Interface));
  if (z.empty()) {
    ZV_ASSIGN_OR_RETURN(z, bus.DefaultZone());
  }
  return Decision{z, false};
}

// A failed inspection's status: empty apart from the check time.
Status failedAt(std::int64_t ms) {
  Status s;
  s.CheckedUnixMS = ms;
  return s;
}

std::int64_t nowMS(const Environment& env) {
  // An environment without a clock falls back to the system clock.
  return (env.Clock ? *env.Clock : base::SystemClock()).NowUnixMilli();
}

std::string portsToOpen(int apiPort) {
  return base::Sprintf("Open TCP port %d and UDP ports %d and %d to the local subnet.", apiPort, kMDNSPort,
                       kDiscoveryPort);
}

// The status passed in already holds the profile and the rule list; only the message is added.
// Each variant ends so that the sentence about the ports can follow directly.
Outcome fallbackCheck(const base::Context& ctx, const Environment& env, int apiPort, Status st) {
  std::string seen = DetectFallbackFirewall(ctx, env.Fallback);
  if (seen == "nftables") {
    st.Message = "firewalld is not running, and an nftables ruleset drops incoming traffic by default; Zelvane does "
                 "not manage it. ";
  } else if (seen == "ufw") {
    // For ufw and nftables the text says that Zelvane does not manage them, since nothing here
    // writes to either.
    st.Message = "firewalld is not running, and ufw filters incoming traffic; Zelvane does not manage it. ";
  } else if (seen == "unreadable") {
    st.Message = "firewalld is not running, and the nftables ruleset could not be read, so whether incoming "
                 "traffic is filtered is unknown. ";
  } else {
    st.Message = "firewalld is not running, and no firewall that filters incoming traffic was found. Should one "
                 "be added: ";
  }
  st.Message += portsToOpen(apiPort);
  return {std::move(st), ErrFirewalldNotRunning};
}

// The order of the tests matters. A cancelled context can surface as some other bus error, so it
// is checked first and reported as a stop; then comes a refused authorisation, and whatever is
// left is wrapped as a failure. Both formats need one %w, which keeps the cause testable.
base::Error changeError(const base::Context& ctx, const base::Error& err, const char* stoppedFormat,
                        const base::Error& refused, const char* failedFormat) {
  if (ctx.Done()) return base::Errorf(stoppedFormat, ctx.Err());
  if (base::Is(err, platform::ErrAuthorisationRefused)) return refused;
  return base::Errorf(failedFormat, err);
}

// Each sentence starts with a space because Check appends it to a finished message. A Private
// network needs no remark and gives an empty string.
std::string profileSentence(const NetworkProfileStatus& p, const std::string& zone) {
  if (p.Category == kCategoryPublic) {
    return " The verified physical network is Public (firewalld zone " + zone +
           "); the managed rules remain limited to its local subnet.";
  }
  if (p.Category == kCategoryAmbiguous) {
    return " More than one eligible physical network is active, so Zelvane cannot select one safely.";
  }
  if (p.Category == kCategoryUnavailable) {
    return " No unambiguous active physical Ethernet or Wi-Fi network could be verified.";
  }
  return "";
}

}  // namespace

// Describes the rules for display; nothing is installed from these values. The order must stay
// that of wantedPorts, API first, then mDNS, then discovery.
std::vector<RuleSpec> ManagedRules(int apiPort) {
  auto spec = [](const char* name, const char* proto, int port) {
    return RuleSpec{name, proto, port, "Inbound", "Private,Public", "LocalSubnet"};
  };
  return {spec("Zelvane - Private LAN API (Managed)", "TCP", apiPort),
          spec("Zelvane - Private LAN mDNS (Managed)", "UDP", kMDNSPort),
          spec("Zelvane - Private LAN Discovery (Managed)", "UDP", kDiscoveryPort)};
}

// The text is compared character by character with what firewalld lists, so the order of the keys
// and the quotes must match its own form. Otherwise a rule just added would not be found again and
// the repair's read-back would fail.
std::string portRule(const IPv4Network& subnet, int port, std::string_view protocol) {
  return base::Sprintf("rule family=\"ipv4\" source address=\"%s\" port port=\"%d\" protocol=\"%s\" accept",
                       subnetText(subnet), port, std::string(protocol));
}

// Names the service and no ports, so a changed API port needs a new definition but leaves this
// rule as it is. It is also compared as exact text.
std::string serviceRule(const IPv4Network& subnet) {
  return base::Sprintf("rule family=\"ipv4\" source address=\"%s\" service name=\"%s\" accept", subnetText(subnet),
                       std::string(kServiceName));
}

// Only these four built-in zones count as Public. All other names, custom zones included, count as
// Private.
ProfileCategory zoneCategory(std::string_view zone) {
  if (zone == "public" || zone == "external" || zone == "drop" || zone == "block") {
    return std::string(kCategoryPublic);
  }
  return std::string(kCategoryPrivate);
}

std::string cleanProfileLabel(std::string_view label) {
  std::string t(base::TrimSpace(label));
  // The cut to 128 bytes comes before control characters are removed, so the result can be shorter
  // still.
  if (t.size() > 128) t.resize(128);
  std::string out;
  for (char c : t) {
    // The cast is needed because plain char may be signed: bytes above 127 would then be negative,
    // count as below 32 and be dropped from UTF-8 names.
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) continue;
    out += c;
  }
  return out;
}

// Clears both outputs before filling them and sorts them, so the result does not depend on the
// order of the observations. VPN adapters are listed whether or not they are selected.
void summariseNetworkInterfaces(const std::vector<InterfaceObservation>& observations, std::vector<int>& indices,
                                std::vector<std::string>& vpnNames) {
  indices.clear();
  vpnNames.clear();
  for (const auto& o : observations) {
    if (o.Selected && (o.Kind == kKindEthernet || o.Kind == kKindWiFi) && o.Index > 0) indices.push_back(o.Index);
    if (o.Kind == kKindVPN) vpnNames.push_back(o.Name);
  }
  std::sort(indices.begin(), indices.end());
  std::sort(vpnNames.begin(), vpnNames.end());
}

// Chooses a network only when exactly one candidate exists. With several, the profile becomes
// ambiguous and Single stays unset, so nothing is changed on a guess. CandidateCount is set before
// the early returns, so the caller learns how many there were.
Selection selectNetwork(const LANInspection& inspection) {
  Selection sel;
  std::vector<const InterfaceObservation*> candidates;
  for (const auto& o : inspection.Observations) {
    // Selected means up and running, and an Ethernet or Wi-Fi kind means a
    // device entry: connected hardware that is not virtual.
    if (o.Selected && o.Index > 0 && (o.Kind == kKindEthernet || o.Kind == kKindWiFi)) candidates.push_back(&o);
  }
  sel.Profile.CandidateCount = static_cast<int>(candidates.size());
  if (candidates.size() > 1) {
    sel.Profile.Category = std::string(kCategoryAmbiguous);
    return sel;
  }
  if (candidates.empty()) return sel;
  const auto& c = *candidates.front();
  // Takes the first address listed for the interface; its network becomes the subnet that all
  // rules are limited to.
  auto addr = std::find_if(inspection.Addresses.begin(), inspection.Addresses.end(),
                           [&](const LANAddress& a) { return a.Index == c.Index; });
  if (addr == inspection.Addresses.end()) {
    // Without an address there is no subnet to limit the rules to, so the interface is treated as
    // if it had not been found.
    sel.Profile.CandidateCount = 0;
    return sel;
  }
  sel.Single = true;
  sel.Interface = c.Name;
  sel.Subnet = addr->Network;
  sel.Profile.InterfaceIndex = c.Index;
  sel.Profile.AdapterName = cleanProfileLabel(c.Name);
  sel.Profile.AdapterType = c.Kind == kKindWiFi ? "802.11" : "802.3";
  return sel;
}

std::string DetectFallbackFirewall(const base::Context& ctx, const FallbackProbe& probe) {
  // An enabled ufw is named before the ruleset is read, so a dropping ruleset is not reported as
  // plain nftables while ufw is on.
  if (probe.UfwEnabled && probe.UfwEnabled()) return "ufw";
  // A missing probe or a failed read gives "unreadable" and not "none", so that ignorance is not
  // shown as an open machine.
  if (!probe.NftRuleset) return "unreadable";
  auto ruleset = probe.NftRuleset(ctx);
  if (!ruleset.ok()) return "unreadable";
  return NftRulesetDropsInput(*ruleset) ? "nftables" : "none";
}

bool NftRulesetDropsInput(std::string_view ruleset) {
  // Chains are split at each "chain " keyword; a chain body that hooks
  // input and either has the drop policy or ends in a bare drop or reject
  // refuses what no rule accepts.
  std::size_t pos = 0;
  while ((pos = ruleset.find("chain ", pos)) != std::string_view::npos) {
    std::size_t end = ruleset.find("chain ", pos + 6);
    std::string_view body = ruleset.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Moves past the six characters of the keyword, so that the next search finds the following
    // chain and the loop comes to an end.
    pos += 6;
    // Only chains hooked to input matter: a forward chain with a drop policy says nothing about
    // traffic to this machine.
    if (body.find("hook input") == std::string_view::npos) continue;
    if (body.find("policy drop") != std::string_view::npos) return true;
    std::istringstream lines{std::string(body)};
    std::string line, last;
    while (std::getline(lines, line)) {
      std::string t(base::TrimSpace(line));
      // Blank lines and closing braces are skipped, so a body that ends in "tcp dport 22 accept",
      // "drop" and "}" leaves "drop" as its last rule.
      if (!t.empty() && t != "}") last = t;
    }
    // A reject may carry a reason, as in "reject with tcp reset", so only its start is compared,
    // while drop has to stand alone.
    if (last == "drop" || last.rfind("reject", 0) == 0) return true;
  }
  return false;
}

FallbackProbe SystemFallbackProbe() {
  FallbackProbe p;
  // An error from here is not passed on: DetectFallbackFirewall turns it into "unreadable".
  p.NftRuleset = [](const base::Context& ctx) -> base::Result<std::string> {
    ZV_ASSIGN_OR_RETURN(auto exe, childproc::LookPath("/usr/sbin/nft"));
    childproc::Spec spec;
    spec.executable = exe;
    spec.args = {"list", "ruleset"};
    spec.env = childproc::MinimalEnvironment(exe);
    // Keeps a hanging nft from holding up the whole check.
    spec.timeout = std::chrono::seconds(10);
    auto r = childproc::Run(ctx, spec);
    if (r.err) return r.err;
    return std::string(r.stdoutData.begin(), r.stdoutData.end());
  };
  p.UfwEnabled = [] {
    std::ifstream in("/etc/ufw/ufw.conf");
    std::string line;
    // If the file is missing or can't be read, the loop does not run and ufw counts as off.
    while (std::getline(in, line)) {
      if (base::EqualFoldASCII(base::TrimSpace(line), "enabled=yes")) return true;
    }
    return false;
  };
  return p;
}

// The bus is only borrowed and may be null, in which case Check behaves as if firewalld were not
// running.
Environment SystemEnvironment(platform::FirewallBus* bus) {
  Environment env;
  env.Bus = bus;
  env.Fallback = SystemFallbackProbe();
  // Tests the effective user, so a process raised to root by other means counts as elevated too.
  env.Elevated = [] { return ::geteuid() == 0; };
  env.Clock = &base::SystemClock();
  return env;
}

// Reads and never changes anything. An error from the bus gives a status with just the check time,
// so that half-read facts are not shown, while a stopped firewalld gives its error with a full
// status.
Outcome Check(const base::Context& ctx, const Environment& env, int apiPort, const LANInspection& inspection) {
  if (!validPort(apiPort)) return {Status{}, ErrInvalidPort};
  Status st;
  st.CheckedUnixMS = nowMS(env);
  Selection sel = selectNetwork(inspection);
  std::vector<int> indices;
  summariseNetworkInterfaces(inspection.Observations, indices, st.VPNAdapters);
  st.VPNAdapters.clear();  // the library layer fills the VPN fields
  auto specs = ManagedRules(apiPort);
  // The three rules are listed before firewalld is asked, so they also appear, with all findings
  // false, when it is not running.
  for (const auto& s : specs) st.Rules.push_back(RuleStatus{s, false, false, false});
  if (!env.Bus || !env.Bus->FirewalldRunning()) {
    st.Profile = sel.Profile;
    // No zone can be asked for without firewalld, so even a single network can't be called Public
    // or Private.
    if (sel.Single) st.Profile.Category = std::string(kCategoryUnavailable);
    return fallbackCheck(ctx, env, apiPort, std::move(st));
  }
  std::string zone;
  std::optional<Observed> observed;
  if (sel.Single) {
    auto d = decidingZone(*env.Bus, sel);
    if (!d.ok()) return {failedAt(st.CheckedUnixMS), base::Errorf("firewall: inspect managed rules: %w", d.error())};
    zone = d->zone;
    sel.Profile.Category = zoneCategory(zone);
    sel.Profile.Eligible = true;
    // Only a Public network can be switched. SetTrustedNetworkPrivate tests this flag again before
    // it acts.
    sel.Profile.CanChange = sel.Profile.Category == kCategoryPublic;
    auto mc = env.Bus->ManagedConnectionOf(sel.Interface);
    // The connection's name is only a label, so a failed lookup is tolerated here and the zone's
    // name is shown instead.
    std::string name = mc.ok() && *mc && !(*mc)->ID.empty() ? (*mc)->ID : zone;
    sel.Profile.NetworkName = cleanProfileLabel(name);
  }
  auto o = observe(*env.Bus);
  if (!o.ok()) return {failedAt(st.CheckedUnixMS), base::Errorf("firewall: inspect managed rules: %w", o.error())};
  st.Profile = sel.Profile;
  bool profileBit = sel.Profile.Category == kCategoryPublic || sel.Profile.Category == kCategoryPrivate;
  if (sel.Single) {
    auto wanted = wantedPorts(apiPort);
    auto facts = ruleFacts(*o, zone, sel.Subnet, wanted);
    // Starts from the profile and is narrowed by each rule, so one rule that is not in force makes
    // the whole set not applicable.
    st.RulesApplicable = profileBit;
    for (std::size_t i = 0; i < facts.size(); ++i) {
      auto& r = st.Rules[i];
      r.Present = facts[i].present;
      // Both sides are required: a runtime rule alone is lost at the next reload, and a permanent
      // one alone is not in force yet.
      r.Correct = facts[i].permanent && facts[i].runtime;
      r.Applicable = profileBit && facts[i].runtime;
      st.NeedsRepair = st.NeedsRepair || !r.Correct;
      st.RulesApplicable = st.RulesApplicable && r.Applicable;
    }
    // Leftovers ask for a repair even when all three rules are correct, for instance an old port
    // still in the definition.
    st.NeedsRepair = st.NeedsRepair || extras(*o, zone, sel.Subnet, wanted).any();
  }
  st.Supported = true;
  // Without a way to ask, the process is taken as not elevated, so the user is told that approval
  // will be needed.
  st.RequiresElevation = st.NeedsRepair && !(env.Elevated && env.Elevated());
  st.PrivateProfileActive = sel.Profile.Category == kCategoryPrivate;
  st.PublicProfileActive = sel.Profile.Category == kCategoryPublic;
  st.Message = st.NeedsRepair ? "The permanent local-subnet-only firewall rules are missing, duplicated, or "
                                "incorrectly scoped. Repair is optional and does not prevent the server listener "
                                "from starting."
                              : (sel.Single ? "All three permanent Private/Public local-subnet-only firewall rules "
                                              "are ready."
                                            : "The managed firewall rules follow the selected network, and none is "
                                              "selected.");
  st.Message += profileSentence(sel.Profile, zone);
  return {std::move(st), {}};
}

namespace {

// Adds first, verifies, then removes. A failure before the last step leaves the old rules
// standing, and since each addition is skipped when already there, running it again continues from
// where it stopped.
base::Status applyRepair(platform::FirewallBus& bus, const std::string& zone, const IPv4Network& subnet, int apiPort) {
  auto wanted = wantedPorts(apiPort);
  ZV_ASSIGN_OR_RETURN(auto before, observe(bus));
  auto facts = ruleFacts(before, zone, subnet, wanted);
  // 1. The new rules: the definition's ports, the permanent service rule
  // and the runtime port rules.
  if (!before.definition) {
    // A new definition is created with all wanted ports at once; an existing one is only given
    // those it lacks.
    ZV_TRY(bus.AddServiceDefinition(std::string(kServiceName), kShortName, kDescription, wanted));
  } else {
    for (const auto& p : wanted) {
      if (!containsPort(*before.definition, p)) ZV_TRY(bus.AddServicePort(std::string(kServiceName), p));
    }
  }
  std::string sr = serviceRule(subnet);
  // The brackets add an empty list for a zone without rules. That touches only this local reading,
  // not firewalld.
  if (!contains(before.permanentRules[zone], sr)) ZV_TRY(bus.AddRichRule(zone, sr, true));
  // Judges the definition as it was before this repair. Ports added a moment ago don't count, so
  // the runtime gets its own port rules instead of relying on a service rule that was loaded with
  // the old ports.
  bool definitionWasRight = before.definition && std::all_of(wanted.begin(), wanted.end(), [&](const Port& p) {
                              return containsPort(*before.definition, p);
                            });
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    std::string pr = portRule(subnet, std::stoi(wanted[i].first), wanted[i].second);
    bool byService = definitionWasRight && contains(before.runtimeRules[zone], sr);
    if (!byService && !contains(before.runtimeRules[zone], pr)) ZV_TRY(bus.AddRichRule(zone, pr, false));
  }
  (void)facts;
  // 2. Read back: every rule in place before anything old goes.
  ZV_ASSIGN_OR_RETURN(auto after, observe(bus));
  for (const auto& f : ruleFacts(after, zone, subnet, wanted)) {
    // A call that succeeded is not taken as proof. If a rule can't be read back on both sides, the
    // repair ends here, before anything is removed.
    if (!f.permanent || !f.runtime) return base::NewError("replacement verification failed");
  }
  // 3. Retire what is ours and no longer wanted.
  auto e = extras(after, zone, subnet, wanted);
  for (const auto& [z, rule] : e.runtimeRules) ZV_TRY(bus.RemoveRichRule(z, rule, false));
  for (const auto& [z, rule] : e.permanentRules) ZV_TRY(bus.RemoveRichRule(z, rule, true));
  for (const auto& z : e.runtimePlainService) ZV_TRY(bus.RemoveService(z, std::string(kServiceName), false));
  for (const auto& z : e.permanentPlainService) ZV_TRY(bus.RemoveService(z, std::string(kServiceName), true));
  // Old definition ports go last. As long as they are listed, extras still recognises port rules
  // for them as ours, so if an earlier removal fails, the next repair can find and finish it.
  for (const auto& p : e.definitionPorts) ZV_TRY(bus.RemoveServicePort(std::string(kServiceName), p));
  return base::Ok();
}

}  // namespace

// Failures return the status from before the change; success returns a fresh one. A stopped
// firewalld ends it at the first Check, so env.Bus is known to be set below.
Outcome Repair(const base::Context& ctx, const Environment& env, int apiPort, const LANInspection& inspection) {
  auto first = Check(ctx, env, apiPort, inspection);
  if (first.err) return first;
  Selection sel = selectNetwork(inspection);
  // Check also succeeds with no network or several, but then there is no zone or subnet to write
  // rules for.
  if (!sel.Single) return {std::move(first.status), ErrNoSelectedNetwork};
  auto d = decidingZone(*env.Bus, sel);
  if (!d.ok()) return {std::move(first.status), base::Errorf("firewall: inspect managed rules: %w", d.error())};
  auto done = applyRepair(*env.Bus, d->zone, sel.Subnet, apiPort);
  if (!done.ok()) {
    return {std::move(first.status), changeError(ctx, done.error(), "firewall: administrator setup stopped: %w",
                                                 ErrRepairRefused, "firewall: repair managed rules: %w")};
  }
  // The result is what firewalld holds now, not what was asked for, so the status can still say
  // that a repair is needed.
  return Check(ctx, env, apiPort, inspection);
}

// Moves the chosen network to the trusted zone. The managed rules belong to a zone, so the status
// returned afterwards may ask for a repair, because the deciding zone is now another one.
Outcome SetTrustedNetworkPrivate(const base::Context& ctx, const Environment& env, int apiPort, int interfaceIndex,
                                 const LANInspection& inspection) {
  if (!validPort(apiPort) || interfaceIndex < 1) return {Status{}, ErrInvalidTarget};
  std::vector<int> indices;
  std::vector<std::string> vpn;
  summariseNetworkInterfaces(inspection.Observations, indices, vpn);
  // Rejects an interface that is not an active physical one before the bus is asked anything.
  if (std::find(indices.begin(), indices.end(), interfaceIndex) == indices.end()) {
    return {Status{}, ErrTargetNotEligible};
  }
  auto first = Check(ctx, env, apiPort, inspection);
  if (first.err) return first;
  const auto& p = first.status.Profile;
  // Makes sure that what the user approved is still what would be changed. It also fails when the
  // network is already Private, or when a second eligible network has made the choice ambiguous.
  if (p.Category != kCategoryPublic || !p.CanChange || p.InterfaceIndex != interfaceIndex) {
    return {std::move(first.status), ErrTargetChanged};
  }
  Selection sel = selectNetwork(inspection);
  auto switched = [&]() -> base::Status {
    ZV_ASSIGN_OR_RETURN(auto d, decidingZone(*env.Bus, sel));
    // A zone bound to the subnet wins over the interface's, so that
    // binding is what must change.
    if (d.bySource) return env.Bus->MoveSourceToZone(subnetText(sel.Subnet), std::string(kTrustedZone));
    // The zone is set on the managed connection if there is one, and only otherwise on the
    // interface. Unlike in Check, a failed lookup stops here, since it decides what gets changed.
    ZV_ASSIGN_OR_RETURN(auto mc, env.Bus->ManagedConnectionOf(sel.Interface));
    if (mc) return env.Bus->SetConnectionZone(*mc, std::string(kTrustedZone));
    return env.Bus->MoveInterfaceToZone(sel.Interface, std::string(kTrustedZone));
  }();
  if (!switched.ok()) {
    return {std::move(first.status), changeError(ctx, switched.error(), "firewall: trusted network change stopped: %w",
                                                 ErrSwitchRefused, "firewall: trusted network change failed: %w")};
  }
  auto second = Check(ctx, env, apiPort, inspection);
  if (second.err) return second;
  // The bus may accept the change while another binding still decides, so the zone is looked up
  // again and must be Private on the same interface.
  if (second.status.Profile.Category != kCategoryPrivate || second.status.Profile.InterfaceIndex != interfaceIndex) {
    return {std::move(second.status), ErrNotVerifiedPrivate};
  }
  return second;
}

// Shows what a switch would mean and changes nothing. The interface is compared with the current
// selection, so a preview is never given for a network that is no longer the chosen one.
base::Result<SwitchPreview> PreviewTrustedNetworkSwitch(const base::Context&, const Environment& env,
                                                        int interfaceIndex, const LANInspection& inspection) {
  Selection sel = selectNetwork(inspection);
  if (!sel.Single || sel.Profile.InterfaceIndex != interfaceIndex) return ErrTargetChanged;
  if (!env.Bus || !env.Bus->FirewalldRunning()) return ErrFirewalldNotRunning;
  ZV_ASSIGN_OR_RETURN(auto d, decidingZone(*env.Bus, sel));
  SwitchPreview pv;
  pv.CurrentZone = d.zone;
  // These two zones refuse what they don't explicitly allow, so leaving them exposes more than
  // leaving another Public zone would.
  pv.StopsRefusingOthers = d.zone == "drop" || d.zone == "block";
  // Reads the target zone's runtime services, the ones that would become reachable from this
  // network at once. Our own service is left out below because the list is meant for the others.
  ZV_ASSIGN_OR_RETURN(auto services, env.Bus->Services(pv.TargetZone, false));
  for (auto& s : services) {
    if (s != kServiceName) pv.OtherServices.push_back(std::move(s));
  }
  std::sort(pv.OtherServices.begin(), pv.OtherServices.end());
  return pv;
}

// Fields that are zero or empty are left out, so readers must treat them as optional. The flags
// and the count are always written.
nlohmann::ordered_json NetworkProfileStatus::toJson() const {
  nlohmann::ordered_json j;
  j["category"] = Category;
  if (InterfaceIndex != 0) j["interfaceIndex"] = InterfaceIndex;
  if (!NetworkName.empty()) j["networkName"] = NetworkName;
  if (!AdapterName.empty()) j["adapterName"] = AdapterName;
  if (!AdapterType.empty()) j["adapterType"] = AdapterType;
  j["eligible"] = Eligible;
  j["canChange"] = CanChange;
  j["candidateCount"] = CandidateCount;
  return j;
}

nlohmann::ordered_json RuleStatus::toJson() const {
  return {{"name", Name},         {"protocol", Protocol}, {"localPort", LocalPort},
          {"direction", Direction}, {"profile", Profile},   {"remoteScope", RemoteScope},
          {"present", Present},   {"correct", Correct},   {"applicable", Applicable}};
}

// The keys keep the order in which they are added. The service state, listener addresses, TCP
// status and discovery status are not set by Check and appear only once a caller has filled them.
nlohmann::ordered_json Status::toJson() const {
  nlohmann::ordered_json j;
  j["supported"] = Supported;
  j["needsRepair"] = NeedsRepair;
  j["requiresElevation"] = RequiresElevation;
  j["vpnDetected"] = VPNDetected;
  j["vpnAdapters"] = VPNAdapters;
  j["privateProfileActive"] = PrivateProfileActive;
  j["publicProfileActive"] = PublicProfileActive;
  j["rulesApplicable"] = RulesApplicable;
  j["profile"] = Profile.toJson();
  j["checkedUnixMs"] = CheckedUnixMS;
  j["rules"] = nlohmann::ordered_json::array();
  for (const auto& r : Rules) j["rules"].push_back(r.toJson());
  if (!ServiceState.empty()) j["serviceState"] = ServiceState;
  if (!ListenerAddresses.empty()) j["listenerAddresses"] = ListenerAddresses;
  if (!DirectTCPStatus.empty()) j["directTcpStatus"] = DirectTCPStatus;
  if (!DiscoveryStatus.empty()) j["discoveryStatus"] = DiscoveryStatus;
  j["message"] = Message;
  return j;
}

nlohmann::ordered_json SwitchPreview::toJson() const {
  // Each inner pair starts with a string, which makes the library build an object here and not an
  // array of arrays.
  return {{"currentZone", CurrentZone},
          {"targetZone", TargetZone},
          {"otherServices", OtherServices},
          {"stopsRefusingOthers", StopsRefusingOthers}};
}

}  // namespace zelvane::servermode::firewall
