/*
 * Checks broadcast discovery without sending a broadcast. The codec, the answering rules, the rate
 * table and the choice of targets are called directly with made-up addresses and times, and
 * DiscoverBroadcast is run only as far as its early error returns. One responder test opens real
 * sockets, over loopback, and makes the reads fail through the readFault hook. The merging of
 * discovered servers is tested here as well.
 */
#include "discovery/broadcast.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/mutex.h"
#include "mdns/socket.h"

#include "servermode/errors.h"

namespace zelvane::discovery {
namespace {

using namespace std::chrono_literals;
using servermode::IPv4;
using servermode::LANAddress;

// The letters in this id matter: the tests on upper and lower case need an id whose text changes
// with its case.
const std::string kCorr = "0123456789abcdef0123456789abcdef";
const std::string kID = "00112233445566778899aabbccddeeff";

LANAddress lan(IPv4 ip, int prefix, std::string name = "eth0") {
  IPv4 mask{};
  for (int i = 0; i < prefix; ++i) mask[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  IPv4 net{};
  for (int i = 0; i < 4; ++i) net[i] = ip[i] & mask[i];
  return LANAddress{ip, {net, mask, prefix}, std::move(name), 2, "ethernet"};
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string request(std::string corr = kCorr) {
  return encodeBroadcastRequest(broadcastRequest{"zelvane-lan", 1, std::move(corr)});
}

// Whole strings are compared, not parsed JSON, which is what pins the key order and the absence of
// spaces.
TEST(BroadcastCodec, RequestAndResponseAreCompactInKeyOrder) {
  EXPECT_EQ(request(), R"({"protocol":"zelvane-lan","version":1,"correlationId":")" + kCorr + R"("})");
  EXPECT_EQ(encodeBroadcastResponse({"zelvane-lan", 1, kCorr, kID, "Lounge", 8443, 1}),
            R"({"protocol":"zelvane-lan","version":1,"correlationId":")" + kCorr + R"(","serverId":")" + kID +
                R"(","friendlyName":"Lounge","port":8443,"apiMajor":1})");
}

TEST(BroadcastCodec, RequestValidity) {
  const std::string good = request();
  // The entries that alter a request mostly break a single rule. The repeated key gives the same
  // valid value twice, so no check on the values could catch it and the reader itself has to
  // refuse it.
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  std::string upper = kCorr;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const Case cases[] = {
      {"the request", good, true},
      {"upper-case correlation id", request(upper), true},
      {"white space after it", good + " \n", true},
      {"version 2", R"({"protocol":"zelvane-lan","version":2,"correlationId":")" + kCorr + R"("})", false},
      {"another protocol", R"({"protocol":"zelvane","version":1,"correlationId":")" + kCorr + R"("})", false},
      {"a key the record lacks", R"({"protocol":"zelvane-lan","version":1,"correlationId":")" + kCorr +
                                     R"(","extra":1})", false},
      {"a repeated key", R"({"protocol":"zelvane-lan","protocol":"zelvane-lan","version":1,"correlationId":")" +
                             kCorr + R"("})", false},
      {"30-digit correlation id", request(kCorr.substr(0, 30)), false},
      {"non-hex correlation id", request(std::string(32, 'z')), false},
      {"text after the object", good + "x", false},
      {"a second object", good + good, false},
      {"version as text", R"({"protocol":"zelvane-lan","version":"1","correlationId":")" + kCorr + R"("})", false},
      {"an array", "[" + good + "]", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    auto r = decodeBroadcastRequest(c.text);
    EXPECT_EQ(r.has_value(), c.valid) << c.what;
  }
  // The id is kept as received and not turned to lower case, because the asking side compares the
  // echoed text byte for byte.
  EXPECT_EQ(decodeBroadcastRequest(request(upper))->CorrelationID, upper);
}

TEST(BroadcastCodec, ResponseValidity) {
  // Starts from a valid response and applies one change, so a rejected case points at the one rule
  // it breaks.
  auto response = [](auto change) {
    broadcastResponse r{"zelvane-lan", 1, kCorr, kID, "Lounge", 8443, 1};
    change(r);
    return encodeBroadcastResponse(r);
  };
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  // The id in another case stands for the same 16 bytes but is different text, and must not match.
  // An empty friendly name is valid because cleaning leaves it unchanged.
  const Case cases[] = {
      {"the response", response([](auto&) {}), true},
      {"an empty friendly name", response([](auto& r) { r.FriendlyName = ""; }), true},
      {"another correlation id", response([](auto& r) { r.CorrelationID = std::string(32, 'f'); }), false},
      {"the correlation id in another case", response([](auto& r) { r.CorrelationID = "0123456789ABCDEF0123456789ABCDEF"; }), false},
      {"port 0", response([](auto& r) { r.Port = 0; }), false},
      {"port 65536", response([](auto& r) { r.Port = 65536; }), false},
      {"API major 2", response([](auto& r) { r.APIMajor = 2; }), false},
      {"a leading space in the name", response([](auto& r) { r.FriendlyName = " Lounge"; }), false},
      {"a server id of 30 digits", response([](auto& r) { r.ServerID = kID.substr(2); }), false},
      {"version 2", response([](auto& r) { r.Version = 2; }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeBroadcastResponse(c.text, kCorr).has_value(), c.valid) << c.what;
  }
}

TEST(BroadcastAnswerer, AnswersOnlyValidRequestsFromEligiblePeers) {
  const auto t0 = base::SteadyTime(100s);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    IPv4 source;
    bool answered;
  };
  // The request is 89 bytes long, so 424 spaces bring it to 513 and 423 to 512. White space after
  // the object is allowed, which leaves the size as the only reason for the different outcomes.
  std::string padded = request();
  padded.append(513 - padded.size(), ' ');
  std::string fits = request();
  fits.append(512 - fits.size(), ' ');
  const Case cases[] = {
      {"a valid request from the subnet", bytes(request()), {192, 168, 1, 20}, true},
      {"512 bytes with white space", bytes(fits), {192, 168, 1, 21}, true},
      {"513 bytes", bytes(padded), {192, 168, 1, 22}, false},
      {"a public source", bytes(request()), {8, 8, 8, 8}, false},
      {"127.0.0.1", bytes(request()), {127, 0, 0, 1}, false},
      {"a private source off every subnet", bytes(request()), {10, 0, 0, 7}, false},
      {"version 2", bytes(R"({"protocol":"zelvane-lan","version":2,"correlationId":")" + kCorr + R"("})"),
       {192, 168, 1, 23}, false},
  };
  for (const Case& c : cases) {
    // Each case gets a new answerer with an empty rate table, so an earlier answer cannot cause a
    // refusal here.
    broadcastAnswerer a{kID, "Lounge", 8443, {lan({192, 168, 1, 10}, 24)}, {}};
    auto out = a.Answer(c.datagram, c.source, t0);
    EXPECT_EQ(out.has_value(), c.answered) << c.what;
    if (out) {
      auto r = decodeBroadcastResponse(*out, kCorr);
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->ServerID, kID);
      EXPECT_EQ(r->FriendlyName, "Lounge");
      EXPECT_EQ(r->Port, 8443);
    }
  }
  broadcastAnswerer a{kID, "Lounge", 8443, {lan({192, 168, 1, 10}, 24)}, {}};
  std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // The reply is decoded against the upper-case id, so it would fail if the responder had changed
  // the case on the way.
  auto out = a.Answer(bytes(request(upper)), {192, 168, 1, 20}, t0);
  ASSERT_TRUE(out);
  EXPECT_TRUE(decodeBroadcastResponse(*out, upper)) << "the answer carries the id unchanged";
}

TEST(BroadcastRateTable, OneAnswerPer250msAnd256Sources) {
  const auto t0 = base::SteadyTime(1000s);
  broadcastRateTable t;
  EXPECT_TRUE(t.Allow("192.168.1.20", t0));
  // The refusal must not restart the 250 ms. Counted from t0, the next call comes after 300 ms and
  // passes; counted from this one, it would come after only 200 and fail.
  EXPECT_FALSE(t.Allow("192.168.1.20", t0 + 100ms));
  EXPECT_TRUE(t.Allow("192.168.1.20", t0 + 300ms));

  broadcastRateTable full;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(full.Allow("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), t0 + std::chrono::milliseconds(i)));
  // The oldest entry is 30 s old here, so the sweep finds nothing to drop and the newcomer is
  // refused.
  EXPECT_FALSE(full.Allow("10.9.9.9", t0 + 30s)) << "256 answered within the minute";
  EXPECT_TRUE(full.Allow("10.0.0.1", t0 + 30s)) << "a known source still gets its answer";
  EXPECT_TRUE(full.Allow("10.9.9.9", t0 + 61s)) << "the oldest are over 60 s old";
}

TEST(BroadcastTargets, OnePerInterfaceAndNetworkWithPrefixes8To30) {
  // Prefixes 8 and 30 are the bounds still accepted, with 7 and 31 just outside them. The second
  // eth0 address lies in the same network as the first and is dropped, while eth1 keeps its own
  // entry for that network.
  std::vector<LANAddress> in = {
      lan({192, 168, 1, 10}, 24, "eth0"), lan({192, 168, 1, 11}, 24, "eth0"), lan({192, 168, 1, 12}, 24, "eth1"),
      lan({10, 1, 0, 1}, 31, "eth2"),     lan({10, 2, 0, 1}, 32, "eth3"),     lan({10, 3, 0, 1}, 7, "eth4"),
      lan({10, 4, 0, 1}, 8, "eth5"),      lan({10, 5, 0, 1}, 30, "eth6")};
  LANAddress ragged = lan({10, 6, 0, 1}, 24, "eth7");
  // The mask has a gap, but the prefix stored beside it still says 24. The address is left out
  // because the choice goes by the mask.
  ragged.Network.Mask = {255, 0, 255, 0};
  in.push_back(ragged);
  std::vector<std::string> got;
  for (const LANAddress& a : uniqueBroadcastTargets(in)) got.push_back(a.Interface + "@" + servermode::ipText(a.IP));
  EXPECT_EQ(got, (std::vector<std::string>{"eth0@192.168.1.10", "eth1@192.168.1.12", "eth5@10.4.0.1",
                                           "eth6@10.5.0.1"}));
  std::vector<LANAddress> many;
  // The second byte gives each of the 20 addresses a network of its own, so only the cap can bring
  // the number down to 16.
  for (int i = 0; i < 20; ++i) many.push_back(lan({10, static_cast<std::uint8_t>(i), 0, 1}, 24));
  EXPECT_EQ(uniqueBroadcastTargets(many).size(), 16u);
  // A prefix of 8 leaves 24 host bits, all of which are set in the broadcast address.
  EXPECT_EQ(servermode::directedBroadcastAddress(lan({10, 1, 2, 3}, 8).Network), (IPv4{10, 255, 255, 255}));
}

// The first entry's name and empty host stay even though the second brings others, while addresses
// and methods are united without blanks or duplicates. The third entry has the same id but another
// port, and neither its address nor its method is taken over. Verified becomes true once a merged
// entry has it.
TEST(MergeDiscoveredServer, UnitesAddressesAndMethods) {
  std::map<std::string, DiscoveredServer> table;
  const base::WallTime t1(100s), t2(200s);
  mergeDiscoveredServer(table, {kID, "Lounge", "", {"10.0.0.5", "", "10.0.0.5"}, 8443, 1, t2, {"directed-broadcast"}, false});
  mergeDiscoveredServer(table, {kID, "Other", "h", {"192.168.1.10", "10.0.0.5"}, 8443, 1, t1, {"mdns"}, true});
  mergeDiscoveredServer(table, {kID, "Third", "", {"10.9.9.9"}, 9000, 1, t2, {"known-endpoint"}, false});
  const DiscoveredServer& s = table.at(kID);
  EXPECT_EQ(s.FriendlyName, "Lounge");
  EXPECT_EQ(s.Host, "");
  EXPECT_EQ(s.Addresses, (std::vector<std::string>{"10.0.0.5", "192.168.1.10"}));
  EXPECT_EQ(s.Methods, (std::vector<std::string>{"directed-broadcast", "mdns"}));
  EXPECT_TRUE(s.Verified);
  EXPECT_EQ(s.LastSeen, t2) << "an earlier time does not move it back";
  EXPECT_EQ(uniqueStrings({"b", "", "a", "b"}), (std::vector<std::string>{"a", "b"}));
}

// The calls follow the order of the checks in DiscoverBroadcast, each getting past the point where
// the one before it failed. The prefix of 31 set up first leaves no target to query.
TEST(DiscoverBroadcast, Errors) {
  DiscoverBroadcastOptions o;
  o.inspect = [] { return base::Result<std::vector<LANAddress>>(std::vector<LANAddress>{lan({10, 1, 0, 1}, 31)}); };
  o.correlationID = [] { return base::Result<std::string>(kCorr); };
  EXPECT_EQ(DiscoverBroadcast(base::Context::Background(), 1s, nullptr, o).error(), servermode::ErrInvalidRequest);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is checked before the interfaces are listed, so the cancellation is reported and
  // not the lack of targets.
  EXPECT_EQ(DiscoverBroadcast(ctx, 1s, [](const DiscoveredServer&) {}, o).error(), base::ErrCanceled);
  auto none = DiscoverBroadcast(base::Context::Background(), 1s, [](const DiscoveredServer&) {}, o);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "server mode: no eligible directed-broadcast interface");
  const base::Error inspectErr = base::NewError("server mode: list interfaces: boom");
  o.inspect = [&] { return base::Result<std::vector<LANAddress>>(inspectErr); };
  EXPECT_EQ(DiscoverBroadcast(base::Context::Background(), 1s, [](const DiscoveredServer&) {}, o).error(), inspectErr);
  const base::Error randErr = base::NewError("random source failed");
  // A prefix of 24 is needed here, since without a target the call would return before it asks for
  // a correlation id.
  o.inspect = [] { return base::Result<std::vector<LANAddress>>(std::vector<LANAddress>{lan({10, 1, 0, 1}, 24)}); };
  o.correlationID = [&] { return base::Result<std::string>(randErr); };
  EXPECT_EQ(DiscoverBroadcast(base::Context::Background(), 1s, [](const DiscoveredServer&) {}, o).error(), randErr);
}

TEST(BroadcastResponder, RefusesAnInvalidStart) {
  servermode::ServerIdentity id;
  id.ID = kID;
  id.FriendlyName = "Lounge";
  const std::vector<LANAddress> one{lan({192, 168, 1, 10}, 24)};
  struct Case {
    const char* what;
    std::string id, name;
    int port;
    std::vector<LANAddress> addrs;
  };
  // All of these are refused before a socket is opened, so the test does not bind the default
  // port.
  for (const Case& c : {Case{"short id", kID.substr(1), "Lounge", 8443, one},
                        Case{"unclean name", kID, " Lounge", 8443, one}, Case{"port 0", kID, "Lounge", 0, one},
                        Case{"no address", kID, "Lounge", 8443, {}}}) {
    servermode::ServerIdentity x = id;
    x.ID = c.id;
    x.FriendlyName = c.name;
    EXPECT_EQ(startBroadcastResponder(x, c.port, c.addrs).error(), servermode::ErrInvalidRequest) << c.what;
  }
}

// A read error never ends the answering: EINTR is retried at once, others
// after a pause doubling from 10 ms, and Shutdown still ends it at once.
// Loopback only: a datagram to the responder's port keeps its socket
// readable while every read is made to fail.
TEST(BroadcastResponder, SurvivesReadErrorsWithoutSpinning) {
  servermode::ServerIdentity id;
  id.ID = kID;
  id.FriendlyName = "Lounge";
  // readFault runs on the responder's thread while the test reads calls on its own, hence the
  // lock. These variables are declared before the responder and so destroyed after it, when its
  // thread has been joined.
  base::Mutex mu;
  std::vector<std::chrono::steady_clock::time_point> calls;
  BroadcastResponderOptions o;
  // The system picks a free port, so the test cannot clash with a responder already running on the
  // machine.
  o.port = 0;
  int first = EINTR;
  o.readFault = [&] {
    base::MutexLock lock(mu);
    calls.push_back(std::chrono::steady_clock::now());
    const int e = first;
    first = ENOBUFS;
    return e;
  };
  auto r = startBroadcastResponder(id, 8443, {lan({192, 168, 1, 10}, 24)}, o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // port() belongs to broadcastResponder and is not an override from the advertiser interface, so
  // the concrete type is needed.
  auto* responder = dynamic_cast<broadcastResponder*>(r->get());
  ASSERT_NE(responder, nullptr);
  base::Fd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = mdns::SockAddr({127, 0, 0, 1}, responder->port());
  const std::string req = request();
  // One datagram is enough: the injected faults replace every read, so it is never taken from the
  // queue and the socket stays readable.
  ASSERT_GT(::sendto(client.get(), req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
  std::this_thread::sleep_for(700ms);
  const auto before = std::chrono::steady_clock::now();
  // The pauses up to 320 ms add up to 630, so at 700 ms the thread is normally in the next one, of
  // 640 ms. Waiting that out would take over half a second, and the 200 ms limit shows that the
  // wake cuts it short.
  EXPECT_TRUE((*r)->Shutdown().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms) << "a pause does not hold Shutdown up";
  base::MutexLock lock(mu);
  // EINTR, then ENOBUFS with pauses of 10, 20, 40, 80, 160, 320 ms: about
  // seven reads in 700 ms, where a spinning loop would make thousands.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_LE(calls.size(), 9u);
  EXPECT_LT(calls[1] - calls[0], 5ms) << "EINTR is retried at once";
  // A busy machine only makes the pauses longer, so each is checked
  // against its least length.
  auto pause = 10ms;
  // The first gap is the immediate retry after EINTR, so the pauses start with the gap before
  // calls[2], at 10 ms, and double from there.
  for (std::size_t i = 2; i < calls.size(); ++i, pause *= 2) {
    EXPECT_GE(calls[i] - calls[i - 1], pause) << "pause " << i - 1;
  }
}

}  // namespace
}  // namespace zelvane::discovery
