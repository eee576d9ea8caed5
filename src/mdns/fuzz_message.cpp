// The mDNS message decoder on arbitrary datagrams: nothing may crash, and
// what decodes and encodes again must decode to the same message. The
// resolver and the answer selection run on every decoded message too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fuzz_support.h"
#include "mdns/querier.h"
#include "mdns/records.h"

namespace {

using namespace zelvane::mdns;

// A failed encoding becomes an empty string, so a seed is still written out as a value and no
// error has to be passed on.
std::string bytesOf(const zelvane::base::Result<std::vector<std::uint8_t>>& r) {
  return r.ok() ? std::string(r->begin(), r->end()) : std::string();
}

// Built on the first call and then shared by the seeds and by every fuzz input, so the input is
// the only thing that varies between runs.
const ServiceRecords& records() {
  static const ServiceRecords set = *BuildServiceRecords(
      {"Lounge Server", "_zelvane._tcp", "local.", "den-pc.local.", 8443,
       {"id=00112233445566778899aabbccddeeff", "api=1", "tls=spki-sha256", "mode=direct-play"}, {{10, 77, 0, 1}}});
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    const ServiceRecords& set = records();
    Message query;
    query.questions.push_back({set.serviceName, kTypePTR, kClassIN, true});
    Message answer = MakeResponse(set, {0}, {1, 2, 3}, ReplyKind::Multicast, nullptr);
    Message legacy = MakeResponse(set, {0}, {1, 2, 3}, ReplyKind::Legacy, &query);
    // A compressed answer as other responders write it.
    static const char raw[] = "\x00\x00\x84\x00\x00\x01\x00\x01\x00\x00\x00\x00"
                              "\x08_zelvane\x04_tcp\x05local\x00\x00\x0c\x00\x01"
                              "\xc0\x0c\x00\x0c\x00\x01\x00\x00\x11\x94\x00\x04\x01x\xc0\x0c";
    // The length is passed explicitly because the data contains zero bytes; the subtraction drops
    // only the literal's terminator.
    const std::string compressed(raw, sizeof(raw) - 1);
    return std::vector<zelvane::base::FuzzSeed>{
        {"query", bytesOf(Encode(query))},
        {"answer", bytesOf(Encode(answer))},
        {"legacy", bytesOf(Encode(legacy))},
        {"compressed", compressed},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = Decode(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  auto again = Encode(*m);
  // Encode may refuse a message that Decode accepted: names are written uncompressed, so a small
  // packet with many pointers can grow past kMaxDatagram. That is not treated as a failure.
  if (again.ok()) {
    auto back = Decode(*again);
    // The abort is what reports a mismatch to the fuzzer, as a returned value would not stop the
    // run.
    if (!back || !(*back == *m)) std::abort();
  }
  QueryState state(records().serviceName);
  state.Add(*m);
  (void)state.TakeComplete();
  (void)state.Missing();
  for (const Question& q : m->questions) (void)AdditionalsFor(records(), AnswersFor(records(), q));
  return 0;
}
