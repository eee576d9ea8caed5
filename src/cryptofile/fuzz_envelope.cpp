// Envelope parsing and key-id inspection on arbitrary bytes: no crash, and
// whatever parses marshals back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "base/fuzz_support.h"
#include "base/io.h"
#include "cryptofile/envelope.h"
#include "cryptofile/reader.h"

using namespace zelvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    cryptofile::publicEnvelope e;
    e.FormatVersion = 1;
    e.HeaderSize = static_cast<std::uint16_t>(cryptofile::kEnvelopeSize);
    e.ChunkSize = 65536;
    e.WrappedDEKLength = 48;
    e.PrivateLength = 140;
    e.ChunkCount = 1;
    for (std::size_t i = 0; i < e.FileID.size(); ++i) e.FileID[i] = static_cast<std::uint8_t>(i);
    const auto bytes = e.marshal();
    const std::string envelope(bytes.begin(), bytes.end());
    return std::vector<base::FuzzSeed>{
        {"envelope", envelope},
        {"envelope-and-body", envelope + std::string(256, '\x5a')},
        {"magic-only", std::string(cryptofile::kEnvelopeMagic)},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView in(data, size);
  auto env = cryptofile::parsePublicEnvelope(in);
  // The parse must take the whole input or nothing. Sizes are compared before the bytes, so memcmp
  // never reads past the shorter buffer, and an accepted input with extra bytes at its end aborts
  // here.
  if (env.ok()) {
    auto again = env->marshal();
    if (size != again.size() || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  base::BytesReader reader(in);
  auto id = cryptofile::InspectKeyID(&reader, static_cast<std::int64_t>(size));
  // Only at exactly the envelope's size do both calls parse the same bytes, so only there is a
  // disagreement an error. On a longer input ReadPreamble hands just the first kEnvelopeSize bytes
  // to the parser and may rightly succeed where the parse above failed.
  if (id.ok() && !env.ok() && size == cryptofile::kEnvelopeSize) std::abort();
  static const cryptofile::Key key = cryptofile::Key::CopyOf(base::AsBytes("0123456789abcdef0123456789abcdef"));
  auto f = cryptofile::Open(&reader, static_cast<std::int64_t>(size), key);
  (void)f;
  return 0;
}
