// The casting request bodies (creation, settings, play), picked by the
// first byte, through the strict decoder and the handlers' checks: nothing
// may crash, and a body that decodes reads back the same from the JSON
// that its fields write, so no field is read other than as it was sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fuzz_support.h"
#include "servermode/api.h"
#include "servermode/cast_glue.h"

using namespace zelvane::servermode;

namespace {

// FuzzFail must not return, since leaving a noreturn function is undefined behaviour. The round
// trips rely on this too: after a failed second decode, nothing goes on to compare a half-read
// body.
[[noreturn]] void fail(const char* what) { zelvane::base::FuzzFail("fuzz_cast_bodies", what); }

// Wraps the text in a request and passes it to decodeJSON, with a lambda binding the body's own
// reader to out. Callers use out only when this returns true.
template <class Body, class Read>
bool decode(const std::string& text, Body& out, Read read) {
  zelvane::httpserver::Request r;
  // The header is the same for each input, so the body text alone decides whether decoding
  // succeeds.
  r.Header.Set("Content-Type", "application/json");
  r.Body = text;
  return decodeJSON(r, [&](StrictReader& j) { return read(j, out); });
}

// Serves both as the text for the second decode and as the basis of sameCreate. A field added to
// castCreateRequest has to be added here as well, under the key its reader expects, or a change in
// its value would go unnoticed.
nlohmann::json createJSON(const castCreateRequest& c) {
  return {{"mediaId", c.MediaID},
          {"receiverIp", c.ReceiverIP},
          {"receiverName", c.ReceiverName},
          {"receiverManufacturer", c.ReceiverManufacturer},
          {"receiverModel", c.ReceiverModel},
          {"receiverModelNumber", c.ReceiverModelNumber},
          {"receiverSupportsMpegTs", c.ReceiverSupportsMpegTs},
          {"provider", c.Provider},
          {"targetClass", c.TargetClass},
          {"evidence", c.Evidence},
          {"castAttemptId", c.CastAttemptID},
          {"sendRealTitle", c.SendRealTitle}};
}

bool sameCreate(const castCreateRequest& a, const castCreateRequest& b) {
  return createJSON(a) == createJSON(b);
}

// Strings the strict decoder took are valid UTF-8, so the writer never
// throws; a throw is itself a finding.
std::string dump(const nlohmann::json& j) { return j.dump(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using zelvane::base::FuzzSelect;
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    // The number given to FuzzSelect matches a case of the switch below: 0 for creation, 1 for
    // settings, 2 for play. The play seed's position, 604800000 ms, is exactly 7 days.
    return std::vector<zelvane::base::FuzzSeed>{
        {"create", FuzzSelect(0, R"({"mediaId":"0123456789abcdef0123456789abcdef","receiverIp":"10.77.0.2",)"
                                 R"("receiverName":"Living room","receiverManufacturer":"Samsung",)"
                                 R"("receiverModel":"UE55","receiverModelNumber":"AllShare1.0",)"
                                 R"("receiverSupportsMpegTs":true,"provider":"dlna","targetClass":"samsung_tv",)"
                                 R"("evidence":"model","castAttemptId":"cast-0123456789ab","sendRealTitle":false})")},
        {"create-escapes", FuzzSelect(0, R"({"mediaId":"0123456789ABCDEF0123456789abcdef","receiverName":"A\u00e9\n"})")},
        {"settings", FuzzSelect(1, R"({"enabled":true,"consentGranted":true,"sendRealTitle":false,"lastReceiver":"tv"})")},
        {"play", FuzzSelect(2, R"({"receiverId":"0123456789abcdef0123456789abcdef",)"
                               R"("assetId":"0123456789abcdef0123456789abcdef","positionMs":604800000})")},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selector byte has to exist before data[0] is read and before size - 1 is computed, which
  // would wrap around at zero.
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder maps any first byte to a body kind, so none is wasted: 7 gives 1, a settings
  // body. An input of one byte tests an empty text.
  switch (data[0] % 3) {
    case 0: {
      castCreateRequest req;
      // A refused body is an ordinary outcome and ends the run without a failure.
      if (!decode(text, req, readCastCreateRequest)) break;
      // The verdict is kept rather than acted on, so bodies that decode but are not valid go
      // through the round trip too.
      const bool valid = validCastCreateRequest(req);
      castCreateRequest again;
      if (!decode(dump(createJSON(req)), again, readCastCreateRequest)) fail("a decoded creation body reads no more");
      if (!sameCreate(req, again)) fail("a creation body read back differently");
      if (validCastCreateRequest(again) != valid) fail("the same creation body judged twice differently");
      // An empty CastAttemptID is allowed in a valid body. For MediaID only the length is tested
      // here.
      if (valid && (req.MediaID.size() != 32 || (!req.CastAttemptID.empty() && !validCastAttemptID(req.CastAttemptID)))) {
        fail("a valid creation body with a malformed id");
      }
      break;
    }
    case 1: {
      castSettingsRequest req;
      if (!decode(text, req, readCastSettingsRequest)) break;
      // All four fields are written even if the input left some out, so the second decode sees
      // explicit values where the first may have kept defaults.
      const nlohmann::json j = {{"enabled", req.Enabled},
                                {"consentGranted", req.ConsentGranted},
                                {"sendRealTitle", req.SendRealTitle},
                                {"lastReceiver", req.LastReceiver}};
      castSettingsRequest again;
      if (!decode(dump(j), again, readCastSettingsRequest)) fail("a decoded settings body reads no more");
      if (again.Enabled != req.Enabled || again.ConsentGranted != req.ConsentGranted ||
          again.SendRealTitle != req.SendRealTitle || again.LastReceiver != req.LastReceiver) {
        fail("a settings body read back differently");
      }
      break;
    }
    default: {
      castPlayRequest req;
      if (!decode(text, req, readCastPlayRequest)) break;
      // The limit itself passes. Only the upper bound is checked, and a play body has no round
      // trip.
      if (validCastPlayRequest(req) && req.PositionMS > kMaxCastPositionMS) fail("a valid play body past 7 days");
      break;
    }
  }
  return 0;
}
