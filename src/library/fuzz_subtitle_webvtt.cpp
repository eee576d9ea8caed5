// SRT and stored WebVTT on arbitrary bytes: no crash, and a converted text
// is valid UTF-8 that begins with the WebVTT header.
#include <cstdlib>
#include <string_view>

#include "base/fuzz_support.h"
#include "base/text.h"
#include "library/subtitle_webvtt.h"

using namespace zelvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    return std::vector<base::FuzzSeed>{
        {"srt", "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello <i>there</i>\r\n\r\n2\n00:00:03,000 --> 00:00:04,000\n\xc3\xa9\n"},
        {"vtt", "WEBVTT\n\n00:01.000 --> 00:02.000 align:start\nOne\n\nNOTE a note\n\n00:00:03.000 --> 00:00:04.000\nTwo\n"},
        {"bom", "\xef\xbb\xbf" "1\n00:00:00,000 --> 00:00:01,000\nx\n"},
    };
  });
  return 0;
}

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
