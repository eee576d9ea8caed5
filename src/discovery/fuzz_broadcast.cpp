// The broadcast request and response readers on arbitrary datagrams:
// nothing may crash, and what one accepts must encode back to a datagram it
// accepts again with the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "discovery/broadcast.h"

namespace {
// The response seed carries this id and the target expects the same one, so a seeded response is
// decoded against its own id.
const std::string kCorr = "0123456789abcdef0123456789abcdef";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace zelvane::discovery;
  // Two seeds come from the encoders. The other two are written by hand to reach the reader's
  // edges: an extra key "x", and a second object after the first.
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    return std::vector<zelvane::base::FuzzSeed>{
        {"request", encodeBroadcastRequest({"zelvane-lan", 1, kCorr})},
        {"response",
         encodeBroadcastResponse({"zelvane-lan", 1, kCorr, "00112233445566778899aabbccddeeff", "Lounge", 8443, 1})},
        {"unknown-key", R"({"protocol":"zelvane-lan","version":1,"correlationId":")" + kCorr + R"(","x":1})"},
        {"trailing", R"({"protocol":"zelvane-lan","version":1,"correlationId":")" + kCorr + R"("} {})"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::discovery;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = decodeBroadcastRequest(text)) {
    auto back = decodeBroadcastRequest(encodeBroadcastRequest(*r));
    // An empty back means the encoder wrote something the reader refuses. Either failure ends in
    // abort, which the fuzzer records as a crash.
    if (!back || back->CorrelationID != r->CorrelationID) std::abort();
  }
  if (auto r = decodeBroadcastResponse(text, kCorr)) {
    auto back = decodeBroadcastResponse(encodeBroadcastResponse(*r), kCorr);
    // Input the reader turns down never gets here, so this judges only the second pass.
    if (!back || back->ServerID != r->ServerID || back->FriendlyName != r->FriendlyName || back->Port != r->Port) {
      std::abort();
    }
  }
  return 0;
}
