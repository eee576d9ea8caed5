/*
 * Exercises advertising and discovery entirely on injected parts, so no socket is opened and the
 * real interface list is never read. For advertising, a World says what exists and what fails,
 * fakes() turns it into AdvertiserOptions, and a Recorder collects what startAdvertiser started
 * and shut down. For discovery, ScriptedQueries answers by interface index, and Discover's
 * parsing, merging and ordering are judged by what reaches the callback. The fakes keep references
 * to these recorders and scripts, so a test must keep them alive as long as the options or the
 * advertiser set made from them. The last test changes the process's time zone and puts it back.
 */
#include "discovery/dnssd.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "servermode/errors.h"

namespace zelvane::discovery {
namespace {

using namespace std::chrono_literals;

// The flags that usable() asks for; cases drop one of them or add IFF_LOOPBACK to make an
// interface ineligible.
constexpr unsigned kUpMulticast = IFF_UP | IFF_MULTICAST;
const std::string kID = "00112233445566778899aabbccddeeff";

// Every address of the record gets the same mask, built from prefix, which must lie between 0 and
// 32 because the mask has four bytes.
InterfaceRecord iface(int index, std::string name, unsigned flags, std::vector<IPv4> addrs, int prefix = 24) {
  InterfaceRecord r{index, std::move(name), flags, {}, false};
  for (const IPv4& a : addrs) {
    std::vector<std::uint8_t> mask(4, 0);
    // Sets the mask from the top bit down: i = 9 falls in byte 1 as 0x80 >> 1 = 0x40. With prefix
    // 24 the first three bytes become 255 and the last stays 0.
    for (int i = 0; i < prefix; ++i) mask[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    r.Addresses.push_back({{a.begin(), a.end()}, mask});
  }
  return r;
}

// The planned address as the LAN inspection would give it. Its network is fixed at /24, which
// agrees with the default prefix of iface(); a test that passes another prefix there would have to
// change this too.
LANAddress lan(IPv4 ip, std::string name, int index) {
  LANAddress a;
  a.IP = ip;
  a.Network = {IPv4{ip[0], ip[1], ip[2], 0}, IPv4{255, 255, 255, 0}, 24};
  a.Interface = std::move(name);
  a.Index = index;
  a.Kind = "ethernet";
  return a;
}

TEST(AnnouncementNames, HostAndInstance) {
  struct Case {
    base::Result<std::string> system;
    std::string want;
  };
  // Trimming comes before the checks, so outer dots and white space are harmless while an inner
  // space forces the fallback, and "..." falls back because nothing is left. The pair of 63 and 64
  // letters pins the length limit from both sides.
  const Case cases[] = {
      {std::string("Den-PC"), "den-pc.local."},
      {std::string("  .Den-PC.. \n"), "den-pc.local."},
      {std::string("den pc"), "zelvane.local."},
      {std::string("den@pc"), "zelvane.local."},
      {std::string("den:pc"), "zelvane.local."},
      {std::string("den/pc"), "zelvane.local."},
      {std::string(64, 'a'), "zelvane.local."},
      {std::string(63, 'a'), std::string(63, 'a') + ".local."},
      {std::string("..."), "zelvane.local."},
      {base::NewError("gethostname failed"), "zelvane.local."},
  };
  for (const Case& c : cases) {
    // The system name is read only when the result holds one; the last case carries an error
    // instead.
    EXPECT_EQ(announcementHostName(c.system), c.want) << (c.system.ok() ? *c.system : "error");
  }
  // A dot would split the instance name into two DNS labels, so it is replaced. A space is kept
  // here, although the same space makes a host name fall back.
  EXPECT_EQ(instanceName("Lounge.Server"), "Lounge-Server");
  EXPECT_EQ(instanceName("Lounge Server"), "Lounge Server");
}

// What the fakes saw of the advertiser set's work.
struct Recorder {
  // Held while a started responder or a shutdown is recorded, since Shutdown is called from
  // several threads in one test.
  std::mutex mu;
  std::vector<mdns::ResponderConfig> responders;
  std::vector<std::string> shutdowns;
  int broadcastStarts = 0;
};

// Logs its name at each Shutdown and returns a fixed error, which makes both the order and the
// number of shutdowns visible. It refers to the Recorder, so the Recorder has to be declared
// before the advertiser set and thereby destroyed after it.
class fakeAdvertiser final : public advertiser {
public:
  fakeAdvertiser(Recorder& rec, std::string name, base::Error err) : rec_(rec), name_(std::move(name)), err_(err) {}
  base::Status Shutdown() override {
    std::lock_guard lock(rec_.mu);
    rec_.shutdowns.push_back(name_);
    return err_;
  }

private:
  Recorder& rec_;
  std::string name_;
  base::Error err_;
};

// Tests fill this by position, so the order of the fields matters: {list, false, true, true} means
// that the list works while the responder and the broadcast both fail.
struct World {
  std::vector<InterfaceRecord> interfaces;
  bool listFails = false;
  bool responderFails = false;
  bool broadcastFails = false;
  base::Error shutdownError{};
};

// Each function that needs the World keeps its own copy, so a change such as shutdownError must be
// made before this call. The Recorder is shared by reference.
AdvertiserOptions fakes(Recorder& rec, const World& w) {
  AdvertiserOptions o;
  o.hostName = [] { return base::Result<std::string>(std::string("Den-PC")); };
  o.interfaces = [w]() -> base::Result<std::vector<InterfaceRecord>> {
    if (w.listFails) return base::NewError("list failed");
    return w.interfaces;
  };
  o.startResponder = [&rec, w](mdns::ResponderConfig c) -> base::Result<std::unique_ptr<advertiser>> {
    // Returns before anything is recorded, so rec.responders holds only the responders that did
    // start.
    if (w.responderFails) return base::NewError("bind failed");
    std::lock_guard lock(rec.mu);
    // The name is made from the configuration before the next line moves it away. Interface 3
    // gives "mdns@3", which the shutdown test looks for.
    const std::string name = "mdns@" + std::to_string(c.ifindex);
    rec.responders.push_back(std::move(c));
    return std::unique_ptr<advertiser>(std::make_unique<fakeAdvertiser>(rec, name, w.shutdownError));
  };
  o.startBroadcast = [&rec, w](const ServerIdentity&, int, const std::vector<LANAddress>&)
      -> base::Result<std::unique_ptr<advertiser>> {
    // Counted before the failure check, so a refused start is still seen as one attempt.
    rec.broadcastStarts++;
    if (w.broadcastFails) return base::NewError("port in use");
    return std::unique_ptr<advertiser>(std::make_unique<fakeAdvertiser>(rec, "broadcast", base::Error()));
  };
  return o;
}

// Results come back through parameters because a gtest ASSERT can only be used in a function
// returning void. A failed ASSERT leaves this helper alone, and the calling test goes on.
void statusOf(advertiser& a, std::vector<std::string>& methods, std::vector<std::string>& warnings) {
  auto* reporter = dynamic_cast<servermode::discoveryStatusReporter*>(&a);
  ASSERT_NE(reporter, nullptr);
  reporter->discoveryStatus(methods, warnings);
}

TEST(StartAdvertiser, TargetsWarningsAndMethods) {
  const IPv4 a1{192, 168, 1, 10}, a2{192, 168, 1, 11}, b1{10, 0, 0, 5};
  std::vector<InterfaceRecord> seventeen;
  std::vector<LANAddress> seventeenAddrs;
  for (int i = 0; i < 17; ++i) {
    const IPv4 ip{10, static_cast<std::uint8_t>(i), 0, 1};
    seventeen.push_back(iface(10 + i, "eth" + std::to_string(i), kUpMulticast, {ip}));
    seventeenAddrs.push_back(lan(ip, "eth" + std::to_string(i), 10 + i));
  }
  struct Case {
    const char* what;
    World world;
    std::vector<LANAddress> addresses;
    std::string friendlyName;
    std::vector<int> responderIndexes;
    std::vector<std::string> methods;
    std::vector<std::string> warnings;
  };
  // The mDNS part is all or nothing: one planned address on an ineligible interface, or a 17th
  // target, starts no responder at all, not even for the good interfaces. The warning tells the
  // stage that failed: choosing the interfaces, building the service records, or starting a
  // responder. Broadcast is independent and stays listed as a method unless its own start fails.
  const std::vector<Case> cases = {
      {"two addresses on one interface give one target with both",
       {{iface(3, "eth0", kUpMulticast, {a1, a2})}},
       {lan(a1, "eth0", 3), lan(a2, "eth0", 3)},
       "Lounge",
       {3},
       {"mdns", "directed-broadcast"},
       {}},
      {"targets in interface index order",
       {{iface(7, "wlan0", kUpMulticast, {b1}), iface(3, "eth0", kUpMulticast, {a1})}},
       {lan(a1, "eth0", 3), lan(b1, "wlan0", 7)},
       "Lounge",
       {3, 7},
       {"mdns", "directed-broadcast"},
       {}},
      {"an interface that is not multicast-capable",
       {{iface(3, "eth0", IFF_UP, {a1})}},
       {lan(a1, "eth0", 3)},
       "Lounge",
       {},
       {"directed-broadcast"},
       {"mdns-interface-unavailable"}},
      {"an interface gone down since the plan",
       {{iface(3, "eth0", IFF_MULTICAST, {a1})}},
       {lan(a1, "eth0", 3)},
       "Lounge",
       {},
       {"directed-broadcast"},
       {"mdns-interface-unavailable"}},
      {"one planned address not on an eligible interface",
       {{iface(3, "eth0", kUpMulticast, {a1}), iface(4, "eth1", IFF_UP, {b1})}},
       {lan(a1, "eth0", 3), lan(b1, "eth1", 4)},
       "Lounge",
       {},
       {"directed-broadcast"},
       {"mdns-interface-unavailable"}},
      {"17 interfaces", {seventeen}, seventeenAddrs, "Lounge", {}, {"directed-broadcast"},
       {"mdns-interface-unavailable"}},
      {"no private address", {{iface(3, "eth0", kUpMulticast, {{8, 8, 8, 8}})}}, {lan({8, 8, 8, 8}, "eth0", 3)},
       "Lounge", {}, {"directed-broadcast"}, {"mdns-interface-unavailable"}},
      {"the interface list fails",
       {{}, true},
       {lan(a1, "eth0", 3)},
       "Lounge",
       {},
       {"directed-broadcast"},
       {"mdns-interface-unavailable"}},
      {"a 64-byte friendly name is one byte over a DNS label",
       {{iface(3, "eth0", kUpMulticast, {a1})}},
       {lan(a1, "eth0", 3)},
       std::string(64, 'L'),
       {},
       {"directed-broadcast"},
       {"mdns-service-unavailable"}},
      {"everything fails",
       {{iface(3, "eth0", kUpMulticast, {a1})}, false, true, true},
       {lan(a1, "eth0", 3)},
       "Lounge",
       {},
       {},
       {"mdns-listener-unavailable", "directed-broadcast-unavailable"}},
      {"no interface and no broadcast",
       {{}, true, false, true},
       {lan(a1, "eth0", 3)},
       "Lounge",
       {},
       {},
       {"mdns-interface-unavailable", "directed-broadcast-unavailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    ServerIdentity id;
    id.ID = kID;
    id.FriendlyName = c.friendlyName;
    auto set = startAdvertiser(id, 8443, c.addresses, fakes(rec, c.world));
    // Holds for the case where everything fails as well: failures show up as warnings in the set,
    // never as an error of the call.
    ASSERT_TRUE(set.ok());
    std::vector<int> indexes;
    for (const auto& r : rec.responders) indexes.push_back(r.ifindex);
    EXPECT_EQ(indexes, c.responderIndexes);
    // Broadcast is tried exactly once in each case, whatever became of mDNS.
    EXPECT_EQ(rec.broadcastStarts, 1);
    // The vectors start with a leftover value, so the comparisons below also prove that
    // discoveryStatus replaces their contents instead of appending to them.
    std::vector<std::string> methods{"stale"}, warnings{"stale"};
    statusOf(**set, methods, warnings);
    EXPECT_EQ(methods, c.methods);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(StartAdvertiser, TheResponderGetsTheTargetsRecordsAndSubnets) {
  Recorder rec;
  ServerIdentity id;
  id.ID = kID;
  id.FriendlyName = "Lounge.Server";
  const IPv4 a1{192, 168, 1, 10}, a2{192, 168, 1, 11};
  // The plan names a2 before a1 while the interface lists a1 before a2. The subnets must follow
  // the interface's order, which the check of subnets[0] relies on.
  auto set = startAdvertiser(id, 8443, {lan(a2, "eth0", 3), lan(a1, "eth0", 3)},
                             fakes(rec, {{iface(3, "eth0", kUpMulticast, {a1, a2})}}));
  ASSERT_TRUE(set.ok());
  ASSERT_EQ(rec.responders.size(), 1u);
  const mdns::ResponderConfig& c = rec.responders[0];
  ASSERT_EQ(c.subnets.size(), 2u);
  EXPECT_EQ(c.subnets[0].address, a1) << "snapshot order";
  EXPECT_EQ(c.subnets[0].mask, (IPv4{255, 255, 255, 0}));
  // "Lounge.Server" has to arrive as the single label "Lounge-Server", followed by the service
  // type and the domain as labels of their own.
  EXPECT_EQ(c.records.instanceName, (mdns::Name{"Lounge-Server", "_zelvane", "_tcp", "local"}));
  EXPECT_EQ(c.records.hostName, (mdns::Name{"den-pc", "local"}));
  ASSERT_EQ(c.records.records.size(), 5u);
  // Records are checked by position: index 1 carries the port and index 2 the TXT strings, so
  // reordering them breaks this test.
  EXPECT_EQ(c.records.records[1].port, 8443);
  EXPECT_EQ(c.records.records[2].txt, txtStrings(kID));
  EXPECT_EQ(txtStrings(kID),
            (std::vector<std::string>{"id=" + kID, "api=1", "tls=spki-sha256", "mode=direct-play"}));
}

TEST(StartAdvertiser, ShutdownRunsOnceInOrderAndKeepsTheFirstError) {
  Recorder rec;
  ServerIdentity id;
  id.ID = kID;
  id.FriendlyName = "Lounge";
  World w{{iface(3, "eth0", kUpMulticast, {{192, 168, 1, 10}}), iface(4, "eth1", kUpMulticast, {{10, 0, 0, 5}})}};
  const base::Error first = base::NewError("goodbye failed");
  // Both responders return this error while the broadcast fake returns none. The test therefore
  // shows that a failure does not stop the later shutdowns and that a later success does not clear
  // the error.
  w.shutdownError = first;
  auto set = startAdvertiser(id, 8443, {lan({192, 168, 1, 10}, "eth0", 3), lan({10, 0, 0, 5}, "eth1", 4)},
                             fakes(rec, w));
  ASSERT_TRUE(set.ok());
  std::vector<std::thread> callers;
  // Sized before the threads start, so each thread writes to its own element and the vector never
  // reallocates under them.
  std::vector<base::Status> results(4);
  // Four callers race for one shutdown. Those that lose must still wait for it to finish and get
  // its error, otherwise the check on every result below would fail. The index is captured by
  // value because the loop changes it.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { results[i] = (*set)->Shutdown(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(rec.shutdowns, (std::vector<std::string>{"mdns@3", "mdns@4", "broadcast"}));
  for (const auto& r : results) EXPECT_EQ(r.error(), first);
  // Destroys the set while the Recorder is still alive, so a second round of shutdowns would be
  // logged and counted.
  set->reset();
  EXPECT_EQ(rec.shutdowns.size(), 3u) << "destruction after Shutdown shuts nothing down again";
}

// An entry that passes every rule, which tests then alter in one place. They address the TXT
// strings by position: 0 is id, 1 is api, 2 is tls and 3 is mode.
mdns::ServiceEntry entry(std::string id = kID) {
  return mdns::ServiceEntry{"Lounge._zelvane._tcp.local.",
                            "den-pc.local.",
                            {192, 168, 1, 10},
                            8443,
                            {"id=" + id, "api=1", "tls=spki-sha256", "mode=direct-play"}};
}

TEST(ParseDiscoveryEntry, AcceptsOnlyWhatTheRulesAllow) {
  const base::WallTime now(std::chrono::seconds(1700000000));
  struct Case {
    const char* what;
    std::function<void(mdns::ServiceEntry&)> change;
  };
  // Each change is applied to a fresh valid entry, so cases do not affect one another. Where a TXT
  // string is replaced the count stays at four, so the refusal has to come from the content: the
  // repeated key, for instance, leaves four strings but no mode. In the 129-byte case "mode="
  // gives 5 bytes and the value 124.
  const Case rejected[] = {
      {"a fifth TXT string", [](auto& e) { e.txt.push_back("x=y"); }},
      {"three TXT strings", [](auto& e) { e.txt.pop_back(); }},
      {"api=2", [](auto& e) { e.txt[1] = "api=2"; }},
      {"api=01x", [](auto& e) { e.txt[1] = "api=1x"; }},
      {"tls in upper case", [](auto& e) { e.txt[2] = "tls=SPKI-SHA256"; }},
      {"mode other", [](auto& e) { e.txt[3] = "mode=transcode"; }},
      {"TXT string of 129 bytes", [](auto& e) { e.txt[3] = "mode=" + std::string(124, 'd'); }},
      {"a repeated key", [](auto& e) { e.txt[3] = "api=1"; }},
      {"an unknown key", [](auto& e) { e.txt[3] = "tlsx=1"; }},
      {"no =", [](auto& e) { e.txt[3] = "mode"; }},
      {"empty key", [](auto& e) { e.txt[3] = "=direct-play"; }},
      {"empty value", [](auto& e) { e.txt[3] = "mode="; }},
      {"id of 30 digits", [](auto& e) { e.txt[0] = "id=" + std::string(30, 'a'); }},
      {"id not hex", [](auto& e) { e.txt[0] = "id=" + std::string(32, 'g'); }},
      {"port 0", [](auto& e) { e.port = 0; }},
      {"port 65536", [](auto& e) { e.port = 65536; }},
      {"address 127.0.0.1", [](auto& e) { e.address = {127, 0, 0, 1}; }},
      {"a public address", [](auto& e) { e.address = {8, 8, 8, 8}; }},
  };
  for (const Case& c : rejected) {
    mdns::ServiceEntry e = entry();
    c.change(e);
    EXPECT_FALSE(parseDiscoveryEntry(&e, now)) << c.what;
  }
  EXPECT_FALSE(parseDiscoveryEntry(nullptr, now));

  // Upper-case hex digits are accepted, and the id is kept in the case it came in, not folded to
  // lower case.
  mdns::ServiceEntry e = entry(std::string(32, 'A'));
  auto s = parseDiscoveryEntry(&e, now);
  ASSERT_TRUE(s);
  // The host loses its final dot, the address becomes text, and the server starts out unverified
  // with "mdns" as its only method.
  EXPECT_EQ(*s, (DiscoveredServer{std::string(32, 'A'), "Lounge", "den-pc.local", {"192.168.1.10"}, 8443, 1, now,
                                  {"mdns"}, false}));

  struct Name {
    std::string full;
    std::string host;
    std::string friendly;
    std::string wantHost;
  };
  // An unfit name never rejects the entry: the friendly name falls back to "Zelvane" and the host
  // becomes empty. White space around both is trimmed and a single final dot is taken off the
  // host, so "den-pc.local.." keeps one. The host's length is judged after that: 253 letters and a
  // dot pass, while 254 letters do not.
  const Name names[] = {
      {"Lounge Server._zelvane._tcp.local.", "den-pc.local.", "Lounge Server", "den-pc.local"},
      {" Lounge._zelvane._tcp.local. ", " den-pc.local ", "Lounge", "den-pc.local"},
      {"._zelvane._tcp.local.", "den pc.local.", "Zelvane", ""},
      {"Lounge*._zelvane._tcp.local.", "den:pc.", "Zelvane", ""},
      {"Other.example.", std::string(254, 'h'), "Zelvane", ""},
      {"Other.example", "den-pc.local..", "Other.example", "den-pc.local."},
      {"Lounge", std::string(253, 'h') + ".", "Lounge", std::string(253, 'h')},
  };
  for (const Name& n : names) {
    mdns::ServiceEntry x = entry();
    x.fullName = n.full;
    x.host = n.host;
    auto got = parseDiscoveryEntry(&x, now);
    ASSERT_TRUE(got) << n.full;
    EXPECT_EQ(got->FriendlyName, n.friendly) << n.full;
    EXPECT_EQ(got->Host, n.wantHost) << n.full;
  }
}

TEST(MergeMDNSEntry, KeepsTheFirstNameUnitesAddressesAndTakesTheLaterTime) {
  std::map<std::string, DiscoveredServer> table;
  const base::WallTime t1(std::chrono::seconds(100)), t2(std::chrono::seconds(105));
  mergeMDNSEntry(table, {kID, "First", "a", {"192.168.1.10"}, 8443, 1, t1, {"mdns"}, false});
  mergeMDNSEntry(table, {kID, "Second", "b", {"10.0.0.5"}, 8443, 1, t2, {"mdns"}, false});
  mergeMDNSEntry(table, {kID, "Third", "c", {"10.0.0.9"}, 9000, 1, t2, {"mdns"}, false});
  ASSERT_EQ(table.size(), 1u);
  const DiscoveredServer& s = table.at(kID);
  EXPECT_EQ(s.FriendlyName, "First");
  EXPECT_EQ(s.Host, "a");
  // The united addresses are sorted as text, so the one that came second stands first.
  EXPECT_EQ(s.Addresses, (std::vector<std::string>{"10.0.0.5", "192.168.1.10"}));
  EXPECT_EQ(s.LastSeen, t2);
  EXPECT_EQ(s.Port, 8443) << "another port is ignored";
}

// A query operation that answers from a script and records what it was
// asked.
struct ScriptedQueries {
  std::mutex mu;
  std::vector<mdns::QueryParams> asked;
  std::map<int, std::vector<mdns::ServiceEntry>> answers;  // by interface index
  std::map<int, base::Error> failures;

  // The returned function holds a pointer to this object, which must therefore outlive every
  // Discover call that uses it.
  QueryOperation op() {
    return [this](const base::Context&, const mdns::QueryParams& p,
                  const std::function<bool(const mdns::ServiceEntry&)>& deliver) -> base::Status {
      std::vector<mdns::ServiceEntry> mine;
      base::Error fail;
      {
        std::lock_guard lock(mu);
        asked.push_back(p);
        // Indexing adds an empty element for an interface without a script, which then gives no
        // answers and no error. Since even this lookup can change the map, it needs the lock.
        mine = answers[p.ifindex];
        fail = failures[p.ifindex];
      }
      // Delivery happens outside the lock, so a callback is free to take its time or reach back
      // into this object. The callback's result is ignored: the whole script is delivered each
      // time, and a scripted failure is returned only afterwards.
      for (const auto& e : mine) deliver(e);
      return fail;
    };
  }
};

// The interfaces are copied into the options, but the script and the clock are only pointed to and
// must stay alive during Discover.
DiscoverOptions discoverOptions(ScriptedQueries& q, std::vector<DiscoveryInterface> ifaces, base::Clock& clock) {
  DiscoverOptions o;
  o.interfaces = [ifaces] { return base::Result<std::vector<DiscoveryInterface>>(ifaces); };
  o.query = q.op();
  o.clock = &clock;
  return o;
}

TEST(Discover, TimeoutsGiveThreeQueriesPerInterface) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::chrono::milliseconds each;
  };
  // Zero, negative and over 30 s all become 3 s, giving 1000 ms for each of three queries. 30 s
  // itself is still accepted and gives 10000 ms. For 2 ns the division by three yields 0 in whole
  // nanoseconds.
  for (const Case& c : {Case{0s, 1000ms}, Case{-1s, 1000ms}, Case{45s, 1000ms}, Case{30s, 10000ms},
                        Case{2ns, 0ms}}) {
    ScriptedQueries q;
    base::FakeClock clock;
    auto st = Discover(base::Context::Background(), c.timeout, [](const DiscoveredServer&) {},
                       discoverOptions(q, {{3, "eth0", {192, 168, 1, 10}}, {4, "eth1", {10, 0, 0, 5}}}, clock));
    EXPECT_TRUE(st.ok());
    // Two interfaces with three queries each.
    ASSERT_EQ(q.asked.size(), 6u);
    for (const auto& p : q.asked) {
      EXPECT_EQ(p.service, "_zelvane._tcp");
      EXPECT_EQ(p.domain, "local");
      if (c.timeout == 2ns) {
        EXPECT_EQ(p.timeout, 0ms) << "a third of nothing is the whole, here below a millisecond";
      } else {
        EXPECT_EQ(p.timeout, c.each) << c.timeout.count();
      }
    }
  }
}

TEST(Discover, ReportsEachServerOnceInIdOrderAfterAllQueries) {
  ScriptedQueries q;
  base::FakeClock clock;
  const std::string idA = std::string(32, 'a'), idB = std::string(32, 'b');
  mdns::ServiceEntry onEth0 = entry(idB);
  mdns::ServiceEntry onEth1 = entry(idB);
  onEth1.address = {10, 0, 0, 5};
  mdns::ServiceEntry otherPort = entry(idB);
  otherPort.address = {10, 0, 0, 9};
  otherPort.port = 9000;
  mdns::ServiceEntry bad = entry(idA);
  // Has the same id as a good entry in the same script, so refusing this one must not keep that
  // server from being reported.
  bad.txt[1] = "api=2";
  // The larger id is delivered first, so the order seen by the callback can only come from
  // sorting. As each interface is queried three times, these answers also repeat, and the merge
  // has to reduce them to one report per server.
  q.answers[3] = {onEth0, bad, entry(idA)};
  q.answers[4] = {onEth1};
  q.failures[4] = base::NewError("no route");
  std::vector<DiscoveredServer> got;
  auto st = Discover(base::Context::Background(), 3s, [&](const DiscoveredServer& s) { got.push_back(s); },
                     discoverOptions(q, {{3, "eth0", {192, 168, 1, 10}}, {4, "eth1", {10, 0, 0, 5}}}, clock));
  EXPECT_TRUE(st.ok()) << "one interface succeeded";
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ServerID, idA);
  EXPECT_EQ(got[1].ServerID, idB);
  EXPECT_EQ(got[1].Addresses, (std::vector<std::string>{"10.0.0.5", "192.168.1.10"}));
}

TEST(Discover, Errors) {
  base::FakeClock clock;
  const std::vector<DiscoveryInterface> one{{3, "eth0", {192, 168, 1, 10}}};
  {
    ScriptedQueries q;
    // A missing callback is refused as an invalid request.
    EXPECT_EQ(Discover(base::Context::Background(), 1s, nullptr, discoverOptions(q, one, clock)).error(),
              servermode::ErrInvalidRequest);
  }
  {
    ScriptedQueries q;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    EXPECT_EQ(Discover(ctx, 1s, [](const DiscoveredServer&) {}, discoverOptions(q, one, clock)).error(),
              base::ErrCanceled);
    // A context that has already ended stops Discover before the first query.
    EXPECT_TRUE(q.asked.empty());
  }
  {
    ScriptedQueries q;
    DiscoverOptions o = discoverOptions(q, one, clock);
    const base::Error listErr = base::NewError("server mode: no eligible private multicast interface");
    o.interfaces = [&] { return base::Result<std::vector<DiscoveryInterface>>(listErr); };
    // The error from choosing the interfaces is handed on unchanged.
    EXPECT_EQ(Discover(base::Context::Background(), 1s, [](const DiscoveredServer&) {}, o).error(), listErr);
  }
  {
    ScriptedQueries q;
    const base::Error first = base::NewError("socket refused");
    // With a single interface there is no success to outweigh the failure, so the query's own
    // error is the result, unlike in the test above where another interface worked.
    q.failures[3] = first;
    EXPECT_EQ(Discover(base::Context::Background(), 1s, [](const DiscoveredServer&) {}, discoverOptions(q, one, clock))
                  .error(),
              first);
  }
  {
    // The context ends during the queries: its error, and no callback even
    // for a server already found.
    ScriptedQueries q;
    q.answers[3] = {entry()};
    DiscoverOptions o = discoverOptions(q, one, clock);
    auto cancellable = base::WithCancel(base::Context::Background());
    // Ordinary references can be captured by the lambda below, also on compilers that refuse to
    // capture structured bindings.
    const base::Context& ctx = cancellable.first;
    const base::CancelFunc& cancel = cancellable.second;
    // Wraps the scripted query so that the server is delivered first and the context is cancelled
    // right after. The query itself reports success, so ErrCanceled can come only from Discover
    // looking at the context.
    o.query = [&, inner = q.op()](const base::Context& c, const mdns::QueryParams& p,
                                  const std::function<bool(const mdns::ServiceEntry&)>& d) {
      base::Status s = inner(c, p, d);
      cancel();
      return s;
    };
    int calls = 0;
    EXPECT_EQ(Discover(ctx, 1s, [&](const DiscoveredServer&) { ++calls; }, o).error(), base::ErrCanceled);
    EXPECT_EQ(calls, 0);
  }
}

TEST(EligibleDiscoveryInterfaces, NamesOfEligibleAddressesThatAreUpAndMulticast) {
  // The records carry no addresses, so interfaces have to be matched by name and the address to
  // bind must come from the LAN inspection.
  const std::vector<InterfaceRecord> system = {
      iface(2, "eth0", kUpMulticast, {}), iface(3, "eth1", IFF_UP, {}), iface(4, "wlan0", kUpMulticast, {}),
      iface(1, "lo", kUpMulticast | IFF_LOOPBACK, {})};
  auto lister = [&] { return base::Result<std::vector<InterfaceRecord>>(system); };
  auto inspect = [](std::vector<LANAddress> a) {
    return [a] { return base::Result<std::vector<LANAddress>>(a); };
  };
  // Four planned addresses add nothing to the result: the second one on eth0 repeats a name, eth1
  // lacks multicast, gone0 is not in the system's list, and one has an empty name. The rest is
  // sorted by name, so eth0 comes before wlan0 although the plan has them the other way round.
  auto got = eligibleDiscoveryInterfaces(
      inspect({lan({10, 0, 0, 5}, "wlan0", 4), lan({192, 168, 1, 10}, "eth0", 2), lan({192, 168, 1, 11}, "eth0", 2),
               lan({172, 16, 0, 1}, "eth1", 3), lan({10, 1, 0, 1}, "gone0", 9), lan({10, 2, 0, 1}, "", 5)}),
      lister);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<DiscoveryInterface>{{2, "eth0", {192, 168, 1, 10}}, {4, "wlan0", {10, 0, 0, 5}}}));

  // When no interface is left the result is an error, not an empty list.
  auto none = eligibleDiscoveryInterfaces(inspect({lan({172, 16, 0, 1}, "eth1", 3)}), lister);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "server mode: no eligible private multicast interface");
  const base::Error inspectErr = base::NewError("server mode: list interfaces: boom");
  auto failed = eligibleDiscoveryInterfaces([&] { return base::Result<std::vector<LANAddress>>(inspectErr); }, lister);
  EXPECT_EQ(failed.error(), inspectErr);
}

TEST(DiscoveredServerJSON, KeysInOrderAndLastSeenInTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv; afterwards that
  // pointer is only compared with null.
  const std::string saved = old != nullptr ? old : "";
  // POSIX counts TZ offsets westward, so "-05:30" means five and a half hours east of UTC and is
  // printed as +05:30.
  setenv("TZ", "XST-05:30", 1);
  tzset();
  const base::WallTime t(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(120000000));
  DiscoveredServer s{kID, "Lounge", "den-pc", {"192.168.1.10"}, 8443, 1, t, {"mdns"}, false};
  const std::string json = s.toJson().dump();
  // 1700000000 is 22:13:20 UTC on 14 November, so the local time is 03:43:20 on the next day. The
  // 120000000 ns are written as .12, without trailing zeros. The keys are not in alphabetical
  // order, so toJson must return a JSON type that keeps insertion order.
  EXPECT_EQ(json, R"({"serverId":")" + kID +
                      R"(","friendlyName":"Lounge","host":"den-pc","addresses":["192.168.1.10"],"port":8443,)"
                      R"("apiMajor":1,"lastSeen":"2023-11-15T03:43:20.12+05:30","methods":["mdns"],"verified":false})");
  setenv("TZ", "UTC", 1);
  tzset();
  // A zero offset is written as Z, and a whole second has no fraction.
  EXPECT_EQ(formatRFC3339Local(base::WallTime(std::chrono::seconds(1700000000))), "2023-11-14T22:13:20Z");
  // Later tests in the process share this setting. A variable that was unset is removed again and
  // not left as an empty string, and tzset makes the C library take up the restored value.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace zelvane::discovery
