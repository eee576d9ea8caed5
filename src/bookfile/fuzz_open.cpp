// Opens arbitrary bytes as both book formats and renders every chapter.
// Seeds: an EPUB 2, an EPUB 3 with nav and NCX, a CBZ (as in testdata/fuzz).
#include <cstddef>
#include <cstdint>

#include "base/fuzz_support.h"
#include "bookfile/bookfile.h"
#include "bookfile/test_books.h"
#include "bookfile/test_zip.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    using namespace zelvane::bookfile::testing;
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29);
    auto text = [](const zelvane::base::Bytes& b) { return std::string(zelvane::base::AsString(b)); };
    return std::vector<zelvane::base::FuzzSeed>{
        {"epub2", text(BuildZip(Epub2Files()))},
        {"epub3", text(BuildZip(Epub3Files()))},
        {"cbz", text(BuildZip({{"001.png", png}, {"002.png", png}}))},
    };
  });
  return 0;
}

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
