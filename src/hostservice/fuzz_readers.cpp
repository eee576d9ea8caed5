// The background host's readers on arbitrary bytes, chosen by the first
// byte: the configuration, the sealed record's plain form, the control
// request and response, the journal and the report. No crash; what a
// strict reader accepts writes out again and reads back the same.
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "hostservice/authorisation.h"
#include "hostservice/control.h"
#include "hostservice/journal.h"
#include "hostservice/report.h"
#include "hostservice/types.h"

using namespace zelvane;
using namespace zelvane::hostservice;

namespace {
// Callers rely on this not returning: after a failed check, the next line may use the very result
// that was missing.
[[noreturn]] void fail(const char* what) { base::FuzzFail("hostservice readers", what); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    // The number given to each seed is the case it is meant for in the switch below, so the two
    // must change together. The journal seed mixes a whole record, a line that is not JSON and a
    // record cut short.
    return std::vector<base::FuzzSeed>{
        {"config", base::FuzzSelect(0, R"({"version":1,"mode":"ALWAYS_ON","dataDir":"/d","ownerSid":"1000",)"
                                       R"("port":43721,"managedAccess":[{"path":"/m","class":"C","sid":"9"}]})")},
        {"record", base::FuzzSelect(1, R"({"version":1,"scope":"FULL","authorisation":)"
                                       R"("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="})")},
        {"request", base::FuzzSelect(2, R"({"version":1,"operation":"casting","casting":{"enabled":true}})")},
        {"response", base::FuzzSelect(3, R"({"version":1,"status":{"version":1,"host":{"state":"Off"}},"error":"x"})")},
        {"journal", base::FuzzSelect(4, "\n{\"serviceModeChangeId\":\"25p-0123456789ab\",\"timestamp\":"
                                        "\"2026-03-01T10:15:30.5Z\",\"details\":{\"n\":1.5}}\ngarbage\n{\"x\":")},
        {"report", base::FuzzSelect(5, R"({"formatVersion":2,"serviceModeChangeId":"25p-0123456789ab",)"
                                       R"("timeline":[{"stage":"a"}],"preTransition":{"label":"p"}})")},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte to read.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The remainder lets every byte value choose a reader; 13, for instance, gives 1, the sealed
  // record.
  switch (data[0] % 6) {
    case 0:
      if (auto c = decodeConfig(text); c.ok()) {
        auto again = encodeConfig(*c);
        if (!again.ok()) fail("an accepted configuration does not encode");
        auto back = decodeConfig(*again);
        // The encoded texts are compared, so any field that is written out is covered without
        // being named here.
        if (!back.ok() || *encodeConfig(*back) != *again) fail("a configuration does not read back the same");
      }
      break;
    // The result is dropped and nothing is written back, so this case looks only for crashes.
    case 1:
      (void)decodePersistentAuthorisation(text);
      break;
    case 2:
      if (auto r = decodeControlRequest(text); r.ok()) {
        // The view passed to the decoder points into this buffer, which therefore has to outlive
        // that call.
        base::SecretBuffer again = encodeControlRequest(*r);
        auto back = decodeControlRequest(std::string_view(reinterpret_cast<const char*>(again.data()), again.size()));
        // Only the operation and its value are compared.
        if (!back.ok() || back->Operation != r->Operation || back->Value != r->Value) {
          fail("a request does not read back the same");
        }
      }
      break;
    case 3:
      if (auto r = decodeControlResponse(text); r.ok()) {
        auto again = encodeControlResponse(*r);
        // Unlike a configuration, an accepted response may fail to encode. If it does encode, the
        // text must be readable again, but its content is not compared.
        if (again.ok() && !decodeControlResponse(*again).ok()) fail("a response does not read back");
      }
      break;
    // The fixed identifier is the one in the journal seed, so that seed holds a record for the
    // very change being asked about.
    case 4:
      (void)decodeServiceDiagnosticEvents(text, "25p-0123456789ab");
      break;
    default:
      if (auto r = decodeServiceDiagnosticReport(text); r.ok()) {
        // Held to the same rule as a response: encoding may fail, but whatever is written must
        // decode.
        auto again = encodeServiceDiagnosticReport(*r);
        if (again.ok() && !decodeServiceDiagnosticReport(*again).ok()) fail("a report does not read back");
      }
      break;
  }
  return 0;
}
