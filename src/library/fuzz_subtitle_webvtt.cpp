// SRT and stored WebVTT on arbitrary bytes: no crash, and a converted text
// is valid UTF-8 that begins with the WebVTT header.
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "library/subtitle_webvtt.h"

using namespace zelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const char* format : {"srt", "vtt"}) {
    auto out = library::subtitleAsWebVTT(format, in);
    if (!out.ok()) continue;
    if (!base::ValidUTF8(out->view())) std::abort();
    if (std::string_view(format) == "srt" && !out->view().starts_with("WEBVTT\n\n")) std::abort();
  }
  return 0;
}
