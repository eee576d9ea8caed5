// Private-header decoding on arbitrary bytes: no crash, and whatever decodes
// encodes back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "base/fuzz_support.h"
#include "cryptofile/private_header.h"

using namespace zelvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    std::vector<base::FuzzSeed> seeds;
    cryptofile::PrivateHeader h;
    h.PlaintextSize = 1234;
    h.ImportedUnixMS = 1700000000000;
    h.DurationMS = 5000;
    h.Width = 640;
    h.Height = 480;
    // The accented letter takes two bytes in UTF-8, so this name has 6 characters but a stored
    // length of 7.
    h.OriginalName = "a\xc3\xa9.mp4";
    h.RelativePath = "films/a\xc3\xa9.mp4";
    h.MIMEType = "video/mp4";
    h.Container = "mp4";
    h.VideoCodec = "h264";
    h.AudioCodec = "aac";
    if (auto b = cryptofile::marshalPrivateHeader(h); b.ok()) seeds.push_back({"full", std::string(base::AsString(*b))});
    // With every string empty the encoding is 92 fixed bytes and six 4-byte lengths, 116 in all:
    // the shortest input the parser accepts.
    if (auto b = cryptofile::marshalPrivateHeader(cryptofile::PrivateHeader{}); b.ok()) {
      seeds.push_back({"empty", std::string(base::AsString(*b))});
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto h = cryptofile::parsePrivateHeader(base::ByteView(data, size));
  if (!h.ok()) return 0;
  auto again = cryptofile::marshalPrivateHeader(*h);
  // Encoding must succeed for whatever decoded, since both sides apply the same string limits. The
  // size test has to come before memcmp, which reads size bytes from both buffers.
  if (!again.ok() || again->size() != size || std::memcmp(again->data(), data, size) != 0) std::abort();
  return 0;
}
