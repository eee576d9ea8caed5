// Fuzzes the content checks: the first byte picks the name's extension, the
// rest is the file (brand search, signatures, the ZIP rules of EPUB and CBZ
// on hostile archives, the EPUB DRM scan).
#include <cstddef>
#include <cstdint>
#include <string>

#include <algorithm>

#include "base/fuzz_support.h"
#include "base/io.h"
#include "mediafile/capability.h"
#include "mediafile/detect.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    const std::vector<std::string> exts = zelvane::mediafile::Extensions();
    // The selector byte that picks ext, as the fuzz entry reads it.
    auto as = [&](const std::string& ext, std::string body) {
      const auto at = std::find(exts.begin(), exts.end(), ext);
      const std::uint8_t selector = static_cast<std::uint8_t>(at == exts.end() ? 0 : at - exts.begin());
      return zelvane::base::FuzzSelect(selector, body);
    };
    const std::string ftyp("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24);
    return std::vector<zelvane::base::FuzzSeed>{
        {"mp4", as(".mp4", ftyp + std::string("\0\0\0\x08mdat", 8))},
        {"png", as(".png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16))},
        {"jpeg", as(".jpg", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11))},
        {"mkv", as(".mkv", std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x88matroska", 18))},
        {"zip", as(".epub", std::string("PK\x03\x04\x14\0\0\0\0\0\0\0\0\0", 14) + "mimetypeapplication/epub+zip")},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> exts = zelvane::mediafile::Extensions();
  if (size < 1) return 0;
  std::string name = "file" + exts[data[0] % exts.size()];
  zelvane::base::ByteView body(data + 1, size - 1);
  zelvane::base::BytesReader reader(body);
  auto d = zelvane::mediafile::DetectReader(&reader, static_cast<std::int64_t>(body.size()), name);
  if (d.verified && d.capability.Status == "corrupt") __builtin_trap();
  return 0;
}
