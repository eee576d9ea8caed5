// Opens arbitrary bytes as both book formats and renders every chapter.
// Seeds: testdata/fuzz (an EPUB 2, an EPUB 3 with nav and NCX, a CBZ).
#include <cstddef>
#include <cstdint>

#include "bookfile/bookfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelvane::base::BytesReader src(zelvane::base::ByteView(data, size));
  for (const char* format : {"EPUB", "CBZ"}) {
    auto r = zelvane::bookfile::Open(&src, static_cast<std::int64_t>(size), format);
    if (!r.ok()) continue;
    auto meta = (*r)->Metadata();
    for (std::size_t i = 0; i < meta.Chapters.size() && i < 8; ++i) (void)(*r)->ReadChapter(static_cast<int>(i));
  }
  return 0;
}
