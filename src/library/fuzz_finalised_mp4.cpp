// The finished-MP4 box check on arbitrary bytes: no crash, and the offsets
// it accepts name a "moov" box not after an "mdat" box, both in the file.
#include <cstdlib>
#include <cstring>

#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "library/finalised_mp4.h"

using namespace zelvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    const std::string ftyp = zelvane::base::FuzzFtypBox();
    const std::string moov = zelvane::base::FuzzBox("moov", zelvane::base::FuzzBox("mvhd", std::string(100, '\0')));
    const std::string mdat = zelvane::base::FuzzBox("mdat", std::string(64, '\x11'));
    return std::vector<base::FuzzSeed>{
        {"finished", ftyp + moov + mdat},
        {"moov-last", ftyp + mdat + moov},
        {"no-moov", ftyp + mdat},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::BytesReader r(base::ByteView(data, size));
  auto got = library::validateFinalisedMP4(&r, static_cast<std::int64_t>(size));
  if (!got.ok()) return 0;
  const auto in = [&](std::int64_t at) { return at >= 0 && static_cast<std::size_t>(at) + 8 <= size; };
  if (!in(got->moovOffset) || !in(got->mdatOffset) || got->moovOffset > got->mdatOffset) std::abort();
  if (std::memcmp(data + got->moovOffset + 4, "moov", 4) != 0 || std::memcmp(data + got->mdatOffset + 4, "mdat", 4) != 0)
    std::abort();
  return 0;
}
