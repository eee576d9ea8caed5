// Session-file lines on arbitrary bytes: no crash, the safety filter reads
// every decoded event, and an event that decodes writes out again, and its
// line reads back and writes out to the same text.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "diagnostics/event.h"
#include "diagnostics/safety.h"

using namespace zelvane;
using namespace zelvane::diagnostics;

namespace {

[[noreturn]] void fail(const char* what) { base::FuzzFail("diagnostics event", what); }

std::string encode(const Event& e) {
  auto line = EncodeEvent(e);
  if (!line.ok()) fail("a decoded event does not encode");
  return std::move(*line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    return std::vector<base::FuzzSeed>{
        {"event",
         "{\"formatVersion\":1,\"sessionId\":\"0123456789abcdef0123456789abcdef\","
         "\"timestamp\":\"2025-03-14T09:15:02.0482137Z\",\"elapsedMs\":1500,\"category\":\"Roots\","
         "\"name\":\"Reconciled\",\"fields\":{\"mediaPayloadInspection\":false,\"count\":-3,"
         "\"bytes\":18446744073709551615,\"ratio\":0.5,\"big\":1e21,\"note\":\"\\u003cb\\u003e\\u0026\\u2028\","
         "\"items\":[1,\"a\",[],{\"x\":null}],\"nested\":{\"deeper\":{\"leaf\":true}}}}"},
        {"bare", "{\"name\":null,\"fields\":null,\"unknown\":[1,2]}"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto e = DecodeEvent(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!e) return 0;
  (void)safeMap(e->Fields);
  // A number may change its kind once ("-0" reads back as the integer 0);
  // after one rewrite the text is fixed.
  const std::string first = encode(*e);
  auto again = DecodeEvent(first);
  if (!again) fail("an encoded event does not decode");
  const std::string second = encode(*again);
  auto third = DecodeEvent(second);
  if (!third || encode(*third) != second) fail("an event changes after its second round trip");
  return 0;
}
