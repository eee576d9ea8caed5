// Fuzzes the reading of ffprobe's JSON report.
#include <cstddef>
#include <cstdint>

#include "metaprobe/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = zelvane::metaprobe::internal::parse(zelvane::base::ByteView(data, size));
  (void)r;
  return 0;
}
