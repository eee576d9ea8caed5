// The request records a client sends, on arbitrary text: nothing may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "servermode/host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::servermode;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ReadRemoteSavePlaybackSessionRequest(text);
  (void)ReadRemotePlaybackUpdate(text);
  return 0;
}
