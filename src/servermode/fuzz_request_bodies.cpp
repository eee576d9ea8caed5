// Every request body of the sign-in, reconnect, logout, pairing and PIN
// recovery endpoints, picked by the first byte, through the strict
// decoder: nothing may crash, and a decoded login's report is tested as
// the handler tests it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fuzz_support.h"
#include "servermode/api.h"
#include "servermode/request_bodies.h"

// Feeds one fuzzed JSON body per run to one of six request readers. The first input byte selects
// the reader and the remaining bytes become the body, so the seeds are built with the selector
// numbers 0 to 5 that the switch expects. Decode results are dropped, except where a decoded
// request goes on to the validators.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using zelvane::base::FuzzSelect;
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    return std::vector<zelvane::base::FuzzSeed>{
        {"login", FuzzSelect(0, R"({"password":"pw","deviceId":"00112233445566778899aabbccddeeff","deviceName":"Quest",)"
                                R"("clientType":"headset","remember":true,"schemaVersion":1,"decodeCapabilities":)"
                                R"({"containers":["mp4"],"videoDecoders":[{"codec":"h264","mimeType":"video/avc",)"
                                R"("hardwareAccelerated":true,"supportedSizes":[{"width":1920,"height":1080,"maxFrameRate":60}]}]}})")},
        {"reconnect", FuzzSelect(1, R"({"deviceId":"00112233445566778899aabbccddeeff","clientType":"desktop","trustCredential":"ab"})")},
        {"logout", FuzzSelect(2, "{}")},
        {"pairing-start", FuzzSelect(3, R"({"deviceId":"00","clientType":"headset","decodeCapabilities":null})")},
        {"pairing-poll", FuzzSelect(4, R"({"pairingId":"aa","deviceId":"bb"})")},
        {"pin", FuzzSelect(5, R"({"action":"recover","id":"i","credential":"c","operation":"o","proof":"p"})")},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::servermode;
  // Without a first byte there is no selector: data[0] would read past the input and size - 1
  // would wrap round.
  if (size == 0) return 0;
  zelvane::httpserver::Request r;
  r.Header.Set("Content-Type", "application/json");
  // An input of one byte gives an empty body, which the chosen reader has to cope with too.
  r.Body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder gives every byte value a reader: 7 selects the reconnect request, and 5 or 11
  // falls to the default, PIN recovery.
  switch (data[0] % 6) {
    case 0: {
      loginRequest req;
      // The validators run only after a successful decode, so they never see a request left half
      // filled.
      if (decodeJSON(r, [&](StrictReader& j) { return readLoginRequest(j, req); })) {
        (void)validClient(req.DeviceID, req.DeviceName, req.ClientType);
        (void)validDecodeCapabilities(req.Capabilities);
      }
      break;
    }
    case 1: {
      reconnectRequest req;
      (void)decodeJSON(r, [&](StrictReader& j) { return readReconnectRequest(j, req); });
      break;
    }
    // There is no request to fill here, so the reader is passed as it is, without a lambda.
    case 2:
      (void)decodeJSON(r, readEmptyObject);
      break;
    case 3: {
      pairingStartRequest req;
      if (decodeJSON(r, [&](StrictReader& j) { return readPairingStartRequest(j, req); })) {
        (void)validDecodeCapabilities(req.Capabilities);
      }
      break;
    }
    case 4: {
      pairingPollRequest req;
      (void)decodeJSON(r, [&](StrictReader& j) { return readPairingPollRequest(j, req); });
      break;
    }
    default: {
      pinRecoveryRequest req;
      (void)decodeJSON(r, [&](StrictReader& j) { return readPinRecoveryRequest(j, req); });
      break;
    }
  }
  return 0;
}
