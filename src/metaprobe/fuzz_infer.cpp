// Fuzzes the probe-free inference and the Dolby Vision box walk.
#include <cstddef>
#include <cstdint>

#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "base/io.h"
#include "metaprobe/infer.h"
#include "metaprobe/internal.h"

// Supplies starting inputs whose lengths are padded with zeros to select a given name hint.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    const std::string ftyp = zelvane::base::FuzzFtypBox();
    using zelvane::base::FuzzBox;
    const std::string dv = FuzzBox("moov", FuzzBox("trak", FuzzBox("dvcC", std::string(24, '\x01'))));
    const std::string mkv("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x88matroska", 18);
    // The input's size picks the name hint (size % 5).
    auto sized = [](std::string s, std::size_t hint) {
      while (s.size() % 5 != hint) s.push_back('\0');
      return s;
    };
    // The Matroska body is 18 + 32 = 50 bytes, so hint 0 needs no padding and hint 1 adds a single
    // zero to make 51.
    return std::vector<zelvane::base::FuzzSeed>{
        {"mp4-dolby-vision", sized(ftyp + dv, 2)},
        {"mkv", sized(mkv + std::string(32, '\0'), 0)},
        {"webm", sized(mkv + std::string(32, '\0'), 1)},
    };
  });
  return 0;
}

// Results are dropped; a crash or sanitizer report is the signal. The box walk is also called
// directly, so it sees the whole input whatever DetectDolbyVision decides to read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane;
  base::ByteView body(data, size);
  base::BytesReader reader(body);
  // Covers file names, a MIME type with parameters and an empty hint; the modulus must match the
  // number of entries.
  const char* hints[] = {"a.mkv", "a.webm", "a.mp4", "video/mp4; codecs=avc1", ""};
  metaprobe::InferReader(&reader, static_cast<std::int64_t>(size), hints[size % 5]);
  metaprobe::DetectDolbyVision(&reader, static_cast<std::int64_t>(size));
  metaprobe::internal::containsDolbyVisionBox(body);
  return 0;
}
