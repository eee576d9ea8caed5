// Envelope parsing and key-id inspection on arbitrary bytes: no crash, and
// whatever parses marshals back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "base/io.h"
#include "cryptofile/envelope.h"
#include "cryptofile/reader.h"

using namespace zelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView in(data, size);
  auto env = cryptofile::parsePublicEnvelope(in);
  if (env.ok()) {
    auto again = env->marshal();
    if (size != again.size() || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  base::BytesReader reader(in);
  auto id = cryptofile::InspectKeyID(&reader, static_cast<std::int64_t>(size));
  if (id.ok() && !env.ok() && size == cryptofile::kEnvelopeSize) std::abort();
  static const cryptofile::Key key = cryptofile::Key::CopyOf(base::AsBytes("0123456789abcdef0123456789abcdef"));
  auto f = cryptofile::Open(&reader, static_cast<std::int64_t>(size), key);
  (void)f;
  return 0;
}
