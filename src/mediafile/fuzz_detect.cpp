// Fuzzes the content checks: the first byte picks the name's extension, the
// rest is the file (brand search, signatures, the ZIP rules of EPUB and CBZ
// on hostile archives, the EPUB DRM scan).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/io.h"
#include "mediafile/capability.h"
#include "mediafile/detect.h"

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
