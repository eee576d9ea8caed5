// The host's and the joiner's state records from arbitrary text: nothing
// may crash, a record that reads writes back to text that reads again to
// the same text, and a refused record leaves no secret behind.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "vaultprotocol/offline.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    return std::vector<zelvane::base::FuzzSeed>{
        {"join",
         R"({"secret":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32],"nonce":null,"host":{"deviceId":"d","friendlyName":"n","spkiDer":"AQ==","ecdhPublicKey":"Ag==","spkiFingerprint":"F"},"joiner":{"deviceId":"e"},"joinerConfirmed":true})"},
        {"host", R"({"hostConfirmed":true,"completionHash":null,"host":{}})"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::vaultprotocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    OfflineHostState s;
    if (decodeOfflineHostState(text, s)) {
      zelvane::servermode::SecretText t;
      encodeOfflineHostState(t, s);
      OfflineHostState again;
      if (!decodeOfflineHostState(t.text(), again)) __builtin_trap();
      zelvane::servermode::SecretText t2;
      encodeOfflineHostState(t2, again);
      if (t2.text() != t.text()) __builtin_trap();
    } else if (!s.Secret.IsZero()) {
      __builtin_trap();
    }
  }
  {
    OfflineJoinState s;
    if (decodeOfflineJoinState(text, s)) {
      zelvane::servermode::SecretText t;
      encodeOfflineJoinState(t, s);
      OfflineJoinState again;
      if (!decodeOfflineJoinState(t.text(), again)) __builtin_trap();
      zelvane::servermode::SecretText t2;
      encodeOfflineJoinState(t2, again);
      if (t2.text() != t.text()) __builtin_trap();
    } else if (!s.Secret.IsZero()) {
      __builtin_trap();
    }
  }
  return 0;
}
