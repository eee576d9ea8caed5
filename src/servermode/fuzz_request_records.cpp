// The request records a client sends, on arbitrary text: nothing may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "servermode/host.h"

// Passes each input to both record readers in turn and drops their results.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    // The seeds carry no selector, so the save-session text also reaches the update reader, and
    // the other two reach the save reader.
    return std::vector<zelvane::base::FuzzSeed>{
        {"save-session", R"({"name":"n","hasA":true,"aPositionMs":5})"},
        {"update", R"({"sessionId":"s","revision":3,"positionMs":10,"completed":null})"},
        {"unknown-key", R"({"sessionId":"s","extra":1})"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::servermode;
  // The input need not end in a NUL, so its length travels with it.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ReadRemoteSavePlaybackSessionRequest(text);
  (void)ReadRemotePlaybackUpdate(text);
  return 0;
}
