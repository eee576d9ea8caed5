// Inspection on arbitrary bytes: no crash or unbounded walk; a recognised
// file's plan is valid, its concealed form is not recognised, and the overlay
// over the concealed form gives back the original bytes.
#include <cstdlib>
#include <cstring>

#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "base/io.h"
#include "fastconceal/conceal.h"
#include "fastconceal/errors.h"
#include "fastconceal/inspect.h"
#include "fastconceal/overlay.h"

using namespace zelvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    const std::string ftyp = zelvane::base::FuzzFtypBox();
    const std::string moov = zelvane::base::FuzzBox("moov", zelvane::base::FuzzBox("mvhd", std::string(100, '\0')));
    const std::string mdat = zelvane::base::FuzzBox("mdat", std::string(256, '\x11'));
    return std::vector<base::FuzzSeed>{
        {"mp4", ftyp + moov + mdat},
        {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0", 29) + std::string(64, '\0')},
        {"jpeg", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20) + std::string(64, '\0') + "\xff\xd9"},
        {"mkv", std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x88matroska", 18) + std::string(64, '\0')},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView in(data, size);
  base::BytesReader reader(in);
  // The declared size may differ from the bytes present (a file that changed).
  for (std::int64_t declared : {static_cast<std::int64_t>(size), static_cast<std::int64_t>(size) + 1000}) {
    auto plan = fastconceal::Inspect(&reader, declared);
    if (!plan.ok()) {
      if (!base::Is(plan.error(), fastconceal::ErrUnsupportedFormat)) std::abort();
      continue;
    }
    if (!fastconceal::validatePlan(*plan).ok()) std::abort();
    if (declared != static_cast<std::int64_t>(size)) continue;
    base::Bytes concealed(in.begin(), in.end());
    for (const auto& r : plan->Regions) std::memcpy(concealed.data() + r.Offset, r.Concealed.data(), r.Concealed.size());
    base::BytesReader hidden(concealed);
    if (fastconceal::Inspect(&hidden, declared).ok()) std::abort();
    if (fastconceal::VerifyConcealed(&hidden, *plan).err) std::abort();
    fastconceal::OverlayReader overlay;
    overlay.Source = &hidden;
    overlay.Regions = plan->Regions;
    base::Bytes back(size);
    auto got = overlay.ReadAt(back, 0);
    if (got.n != size || std::memcmp(back.data(), data, size) != 0) std::abort();
  }
  return 0;
}
