// The service's status, event and report records read from arbitrary JSON,
// the first byte choosing which: no crash, and a record that reads writes
// out to JSON that reads back to the very same record (its written form,
// as a JSON value, a fixed point). The indented form of what is written is
// the same JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "hostservice/json_forms.h"

using namespace zelvane;
using namespace zelvane::hostservice;
namespace jf = zelvane::hostservice::json_forms;

namespace {

[[noreturn]] void fail(const char* what) { base::FuzzFail("fuzz_json_forms", what); }

std::string dump(const jf::ojson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict); }

// Writes what was read, reads that again and writes it once more: the two
// written forms are equal, and the indented one is the same JSON.
template <typename T, typename Read, typename Write>
void roundTrip(const nlohmann::json& j, Read read, Write write) {
  T first;
  if (!read(j, first)) return;
  const std::string once = dump(write(first));
  const auto parsed = nlohmann::json::parse(once, nullptr, false);
  if (parsed.is_discarded()) fail("a written record is not JSON");
  T second;
  if (!read(parsed, second)) fail("a written record does not read back");
  // Compared as JSON values: the host record inside a status is kept as
  // the text of what was read, whose keys the reader's parse has sorted.
  if (const std::string twice = dump(write(second)); nlohmann::json::parse(twice) != parsed) {
    std::fprintf(stderr, "written: %s\nagain:   %s\n", once.c_str(), twice.c_str());
    fail("a record does not read back the same");
  }
  const auto indented = nlohmann::json::parse(jf::indent(once), nullptr, false);
  if (indented.is_discarded() || indented != parsed) fail("the indented form is other JSON");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    return std::vector<base::FuzzSeed>{
        {"event", base::FuzzSelect(0, R"({"formatVersion":1,"serviceModeChangeId":"25p-0123456789ab",)"
                                      R"("timestamp":"2026-03-01T10:15:30.5Z","source":"desktop","stage":"start",)"
                                      R"("result":"ok","elapsedMs":12,"error":{"code":5,"symbol":"E"},)"
                                      R"("details":{"b":[1,{"x":null}],"a":"t\u00e9"}})")},
        {"report", base::FuzzSelect(1, R"({"formatVersion":2,"serviceModeChangeId":"25p-0123456789ab",)"
                                       R"("requestedMode":"ALWAYS_ON","startedAt":"s","finalResult":"FAILED",)"
                                       R"("windowsBuild":4294967295,"timeline":[{"stage":"a","details":{"n":1.5}}],)"
                                       R"("chronologicalTimeline":["one"],"preTransition":{"label":"p","processId":7,)"
                                       R"("executable":{"exists":true,"signer":"CN=x"}}})")},
        {"status", base::FuzzSelect(2, R"({"version":1,"installation":"INSTALLED","mode":"ALWAYS_ON",)"
                                       R"("host":{"state":"On","port":43721,"addresses":["10.0.0.2"],"extra":{}},)"
                                       R"("remoteAccess":{"state":"off","available":false,"addresses":["a"]},)"
                                       R"("lastModeChange":{"formatVersion":2,"timeline":null},"updateElapsedMs":-1})")},
        {"error", base::FuzzSelect(3, R"({"code":4294967295,"symbol":"S","message":"m"})")},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  switch (data[0] % 4) {
    case 0:
      roundTrip<ServiceDiagnosticEvent>(j, jf::readEvent, jf::event);
      break;
    case 1:
      roundTrip<ServiceModeDiagnostic>(j, jf::readReport, jf::report);
      break;
    case 2:
      roundTrip<Status>(j, jf::readStatusStrict, jf::status);
      break;
    default:
      roundTrip<WindowsErrorDetail>(j, jf::readErrorDetail, jf::errorDetail);
      break;
  }
  return 0;
}
