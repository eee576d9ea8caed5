// Fuzzes the probe-free inference and the Dolby Vision box walk.
#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "metaprobe/infer.h"
#include "metaprobe/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane;
  base::ByteView body(data, size);
  base::BytesReader reader(body);
  const char* hints[] = {"a.mkv", "a.webm", "a.mp4", "video/mp4; codecs=avc1", ""};
  metaprobe::InferReader(&reader, static_cast<std::int64_t>(size), hints[size % 5]);
  metaprobe::DetectDolbyVision(&reader, static_cast<std::int64_t>(size));
  metaprobe::internal::containsDolbyVisionBox(body);
  return 0;
}
