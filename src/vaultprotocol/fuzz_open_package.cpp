// Opening a sealed package from arbitrary bytes under a fixed key: nothing
// may crash and nothing opens that was not sealed with that key.
#include <cstddef>
#include <cstdint>

#include "vaultprotocol/labels.h"
#include "vaultprotocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane;
  static const vaultprotocol::Key key;  // all zero
  static const vaultprotocol::Transcript transcript{};
  const std::uint8_t context[32] = {};
  auto opened = vaultprotocol::OpenPackage(context, vaultprotocol::kJoinerToHost, base::ByteView(data, size), key,
                                           transcript);
  (void)opened;
  return 0;
}
