// Private-header decoding on arbitrary bytes: no crash, and whatever decodes
// encodes back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "cryptofile/private_header.h"

using namespace zelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto h = cryptofile::parsePrivateHeader(base::ByteView(data, size));
  if (!h.ok()) return 0;
  auto again = cryptofile::marshalPrivateHeader(*h);
  if (!again.ok() || again->size() != size || std::memcmp(again->data(), data, size) != 0) std::abort();
  return 0;
}
