// The play request's body through the strict reader and the long poll's
// query: nothing may crash, an accepted body has two 32-hex ids and a
// position of at most 7 days, and an accepted wait is 0 to 30 seconds. The
// first byte picks the body (even) or the query (odd).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fuzz_support.h"
#include "cast/receivers.h"
#include "servermode/api.h"
#include "servermode/cast_glue.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using zelvane::base::FuzzSelect;
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    return std::vector<zelvane::base::FuzzSeed>{
        {"play", FuzzSelect(0, R"({"receiverId":"00112233445566778899aabbccddeeff",)"
                               R"("assetId":"00112233445566778899AABBCCDDEEFF","positionMs":604800000})")},
        {"play-escaped", FuzzSelect(2, R"({"receiverId":"\u0030011","assetId":"x","positionMs":1e3})")},
        {"wait", FuzzSelect(1, "waitSeconds=30")},
        {"wait-many", FuzzSelect(3, "a=%20&waitSeconds=&waitSeconds=5;x")},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::servermode;
  if (size == 0) return 0;
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) {
    const auto n = castWaitSeconds(payload);
    if (n && (*n < 0 || *n > 30)) std::abort();
    return 0;
  }
  zelvane::httpserver::Request r;
  r.Header.Set("Content-Type", "application/json");
  r.Body = payload;
  castPlayRequest req;
  if (decodeJSON(r, [&](StrictReader& j) { return readCastPlayRequest(j, req); }) && validCastPlayRequest(req)) {
    if (!zelvane::cast::hex32(req.ReceiverID) || !zelvane::cast::hex32(req.AssetID) ||
        req.PositionMS > kMaxCastPositionMS)
      std::abort();
  }
  return 0;
}
