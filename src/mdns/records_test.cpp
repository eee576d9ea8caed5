/*
 * Checks the record set, the choice of answers and the querier's QueryState on messages built in
 * memory, without sockets or a real clock. Most cases start from spec(), whose two addresses make
 * five records: 0 is the PTR, 1 the SRV, 2 the TXT, 3 and 4 the A records. The bare indexes in the
 * expectations refer to that order. The QueryState cases feed the same records back in as answers,
 * so both ends are tested against one set.
 */
#include "mdns/records.h"

#include <gtest/gtest.h>

#include "mdns/querier.h"

namespace zelvane::mdns {
namespace {

ServiceSpec spec() {
  return ServiceSpec{"Lounge Server", "_zelvane._tcp", "local.", "den-pc.local.", 8443,
                     {"id=00112233445566778899aabbccddeeff", "api=1", "tls=spki-sha256", "mode=direct-play"},
                     {{10, 77, 0, 1}, {10, 77, 0, 9}}};
}

// Written out label by label, so comparing with them also checks how the text in spec() is split.
// The trailing dot of "local." must not leave an empty label.
const Name kService{"_zelvane", "_tcp", "local"};
const Name kInstance{"Lounge Server", "_zelvane", "_tcp", "local"};
const Name kHost{"den-pc", "local"};

TEST(ServiceRecords, HoldPTRSRVTXTAndOneAPerAddressWithTheirTTLsAndFlushBits) {
  auto set = BuildServiceRecords(spec());
  ASSERT_TRUE(set.ok());
  // Stops the test on a wrong size, because the loop and the checks below index up to 4.
  ASSERT_EQ(set->records.size(), 5u);
  struct Want {
    std::uint16_t type;
    const Name& name;
    std::uint32_t ttl;
    bool flush;
  };
  const Want want[] = {{kTypePTR, kService, 4500, false},
                       {kTypeSRV, kInstance, 120, true},
                       {kTypeTXT, kInstance, 4500, true},
                       {kTypeA, kHost, 120, true},
                       {kTypeA, kHost, 120, true}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(set->records[i].type, want[i].type) << i;
    EXPECT_EQ(set->records[i].name, want[i].name) << i;
    EXPECT_EQ(set->records[i].ttl, want[i].ttl) << i;
    EXPECT_EQ(set->records[i].cacheFlush, want[i].flush) << i;
  }
  EXPECT_EQ(set->records[0].target, kInstance);
  EXPECT_EQ(set->records[1].port, 8443);
  EXPECT_EQ(set->records[1].target, kHost);
  EXPECT_EQ(set->records[2].txt, spec().txt);
  EXPECT_EQ(set->records[4].a, (IPv4{10, 77, 0, 9}));
}

TEST(ServiceRecords, ASetThatCannotBeBuiltFailsAndIsNeverCut) {
  struct Case {
    const char* why;
    ServiceSpec s;
  };
  // Each case spoils one field of a valid spec, so a failure can only come from that field.
  ServiceSpec longInstance = spec();
  longInstance.instance = std::string(64, 'a');  // a clean 64-byte friendly name
  ServiceSpec emptyInstance = spec();
  emptyInstance.instance = "";
  ServiceSpec noAddress = spec();
  noAddress.addresses.clear();
  ServiceSpec noPort = spec();
  noPort.port = 0;
  ServiceSpec longTxt = spec();
  longTxt.txt.push_back(std::string(256, 'x'));
  ServiceSpec longHost = spec();
  longHost.host = std::string(64, 'h') + ".local.";
  for (const Case& c : {Case{"64-byte instance", longInstance}, Case{"empty instance", emptyInstance},
                        Case{"no address", noAddress}, Case{"port 0", noPort}, Case{"TXT string of 256", longTxt},
                        Case{"host label of 64", longHost}}) {
    EXPECT_FALSE(BuildServiceRecords(c.s).ok()) << c.why;
  }
  // The other side of the limit: 63 bytes is the longest label allowed, one less than the case
  // above.
  ServiceSpec fits = spec();
  fits.instance = std::string(63, 'a');
  EXPECT_TRUE(BuildServiceRecords(fits).ok());
}

TEST(ServiceRecords, AnswersAndAdditionalsFollowTheQuestion) {
  auto set = BuildServiceRecords(spec());
  ASSERT_TRUE(set.ok());
  struct Case {
    const char* what;
    Question q;
    std::vector<std::size_t> answers;
    std::vector<std::size_t> additionals;
  };
  // The additionals are worked out from the answers actually returned, not from the expected ones.
  // Cases without a class rely on Question's default being accepted by AnswersFor; the last one
  // sets class 3 to be refused.
  const Case cases[] = {
      {"PTR brings SRV, TXT and A", {kService, kTypePTR}, {0}, {1, 2, 3, 4}},
      {"PTR in another case", {{"_ZELVANE", "_TCP", "LOCAL"}, kTypePTR}, {0}, {1, 2, 3, 4}},
      {"SRV brings A", {kInstance, kTypeSRV}, {1}, {3, 4}},
      {"TXT alone", {kInstance, kTypeTXT}, {2}, {}},
      {"A for the host", {kHost, kTypeA}, {3, 4}, {}},
      {"ANY for the instance", {kInstance, kTypeANY}, {1, 2}, {3, 4}},
      {"ANY for the service", {kService, kTypeANY}, {0}, {1, 2, 3, 4}},
      {"another service", {{"_http", "_tcp", "local"}, kTypePTR}, {}, {}},
      {"A for another host", {{"other", "local"}, kTypeA}, {}, {}},
      {"another class", {kService, kTypePTR, 3}, {}, {}},
  };
  for (const Case& c : cases) {
    const auto answers = AnswersFor(*set, c.q);
    EXPECT_EQ(answers, c.answers) << c.what;
    EXPECT_EQ(AdditionalsFor(*set, answers), c.additionals) << c.what;
  }
}

TEST(ServiceRecords, ReplyKindAndLegacyShape) {
  Message query;
  query.id = 0x1234;
  query.questions = {{kService, kTypePTR, kClassIN, true}};
  EXPECT_EQ(ReplyKindFor(query, 5353), ReplyKind::Unicast);
  EXPECT_EQ(ReplyKindFor(query, 40000), ReplyKind::Legacy);
  // With the port unchanged, a single question without the unicast bit turns the whole reply to
  // multicast.
  query.questions.push_back({kHost, kTypeA, kClassIN, false});
  EXPECT_EQ(ReplyKindFor(query, 5353), ReplyKind::Multicast) << "one question without the bit";

  auto set = BuildServiceRecords(spec());
  ASSERT_TRUE(set.ok());
  // The chosen records carry TTLs of 4500 and 120, and three of the four have the flush bit, so
  // both the cap and the clearing have something to change.
  const Message legacy = MakeResponse(*set, {0}, {1, 2, 3}, ReplyKind::Legacy, &query);
  EXPECT_EQ(legacy.id, 0x1234);
  ASSERT_EQ(legacy.questions.size(), 2u);
  EXPECT_FALSE(legacy.questions[0].unicastResponse);
  for (const auto* list : {&legacy.answers, &legacy.additionals}) {
    for (const Record& r : *list) {
      EXPECT_LE(r.ttl, kLegacyTTL);
      EXPECT_FALSE(r.cacheFlush);
    }
  }
  // The query is passed here too, to show that its id and questions are echoed for legacy replies
  // only.
  const Message multicast = MakeResponse(*set, {0}, {1}, ReplyKind::Multicast, &query);
  EXPECT_EQ(multicast.id, 0);
  EXPECT_TRUE(multicast.questions.empty());
  EXPECT_TRUE(multicast.isResponse());
  EXPECT_EQ(multicast.additionals[0].ttl, kHostTTL);
  EXPECT_TRUE(multicast.additionals[0].cacheFlush);
  const Message goodbye = MakeResponse(*set, {0, 1, 2, 3, 4}, {}, ReplyKind::Multicast, nullptr, 0);
  for (const Record& r : goodbye.answers) EXPECT_EQ(r.ttl, 0u);
}

TEST(MulticastLimiter, ARecordGoesOutAtMostOnceASecond) {
  using namespace std::chrono;
  MulticastLimiter limiter(3);
  // A made-up time point, so the test can step to 999 ms and to exactly one second without
  // sleeping.
  const auto t0 = steady_clock::time_point(seconds(100));
  EXPECT_EQ(limiter.Admit({0, 1}, t0), (std::vector<std::size_t>{0, 1}));
  limiter.Stamp({0, 1}, t0);
  // Records 0 and 1 are 1 ms short of the second. Record 2 was never stamped, so it passes.
  EXPECT_EQ(limiter.Admit({0, 1, 2}, t0 + milliseconds(999)), (std::vector<std::size_t>{2}));
  EXPECT_EQ(limiter.Admit({0, 1}, t0 + seconds(1)), (std::vector<std::size_t>{0, 1}));
}

// Sets the response flag, without which Add drops the message before looking at its records.
Message responseOf(std::vector<Record> answers, std::vector<Record> additionals = {}) {
  Message m;
  m.flags = kFlagResponse;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return m;
}

TEST(QueryState, HandsOnAnEntryOnlyWhenPTRSRVTXTAndAAreAllThere) {
  auto set = BuildServiceRecords(spec());
  ASSERT_TRUE(set.ok());
  const auto& r = set->records;
  QueryState state(kService);
  state.Add(responseOf({r[0]}));  // PTR without additionals
  EXPECT_TRUE(state.TakeComplete().empty());
  // Only SRV and TXT are asked for: no SRV has come, so there is no host to ask an A for.
  auto missing = state.Missing();
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].type, kTypeSRV);
  EXPECT_EQ(missing[1].type, kTypeTXT);
  EXPECT_TRUE(missing[0].unicastResponse);

  state.Add(responseOf({r[1], r[2]}));
  EXPECT_TRUE(state.TakeComplete().empty());
  missing = state.Missing();
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].type, kTypeA);
  EXPECT_EQ(missing[0].name, kHost);

  // The first address alone completes the entry; nothing tells the querier that a second one
  // exists.
  state.Add(responseOf({r[3]}));
  auto entries = state.TakeComplete();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (ServiceEntry{"Lounge Server._zelvane._tcp.local.", "den-pc.local.", {10, 77, 0, 1}, 8443,
                                      spec().txt}));
  EXPECT_TRUE(state.Missing().empty());
  EXPECT_TRUE(state.TakeComplete().empty()) << "each entry once";
  state.Add(responseOf({r[4]}));
  entries = state.TakeComplete();
  ASSERT_EQ(entries.size(), 1u) << "a second address is a second entry";
  EXPECT_EQ(entries[0].address, (IPv4{10, 77, 0, 9}));
}

TEST(QueryState, IgnoresQueriesOtherServicesAndGoodbyes) {
  auto set = BuildServiceRecords(spec());
  ASSERT_TRUE(set.ok());
  const auto& r = set->records;
  QueryState state(kService);
  Message query = responseOf({r[0]}, {r[1], r[2], r[3]});
  query.flags = 0;
  state.Add(query);
  EXPECT_TRUE(state.TakeComplete().empty()) << "a query carrying records is no answer";
  // The PTR belongs to another service, so no instance is remembered. The SRV, TXT and A that come
  // with it are stored all the same and wait for a PTR.
  Record other = r[0];
  other.name = {"_http", "_tcp", "local"};
  state.Add(responseOf({other}, {r[1], r[2], r[3]}));
  EXPECT_TRUE(state.TakeComplete().empty());
  Record bye = r[0];
  bye.ttl = 0;
  // With the details stored above, this PTR makes the entry complete. TakeComplete is not called
  // until the goodbye has removed the instance again, so nothing comes out.
  state.Add(responseOf({r[0]}));
  state.Add(responseOf({bye}));
  state.Add(responseOf({}, {r[1], r[2], r[3]}));
  EXPECT_TRUE(state.TakeComplete().empty()) << "a goodbye withdraws the instance";
  // The entry was never handed out before, so no mark in delivered_ holds it back now.
  state.Add(responseOf({r[0]}, {r[1], r[2], r[3]}));
  EXPECT_EQ(state.TakeComplete().size(), 1u);
}

TEST(QueryState, RemembersABoundedNumberOfNames) {
  QueryState state(kService);
  Message flood = responseOf({});
  // Makes 306 distinct instances in one message. The first 256 are kept and 50 refused, which
  // gives 512 questions below, two for each one kept.
  for (std::size_t i = 0; i < QueryState::kMaxRemembered + 50; ++i) {
    Record ptr;
    ptr.name = kService;
    ptr.type = kTypePTR;
    ptr.ttl = 4500;
    ptr.target = {"x" + std::to_string(i), "_zelvane", "_tcp", "local"};
    flood.answers.push_back(ptr);
  }
  state.Add(flood);
  EXPECT_EQ(state.Missing().size(), 2 * QueryState::kMaxRemembered) << "SRV and TXT asked for each one kept";
}

}  // namespace
}  // namespace zelvane::mdns
