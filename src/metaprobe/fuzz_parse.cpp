// Fuzzes the reading of ffprobe's JSON report.
#include <cstddef>
#include <cstdint>

#include "base/fuzz_support.h"
#include "metaprobe/internal.h"

// Seeds a full report, an empty object and one with fields of the wrong type: streams as an object
// where the first seed has an array, and a negative number where it has a duration string.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    return std::vector<zelvane::base::FuzzSeed>{
        {"video",
         R"({"streams":[{"index":0,"codec_type":"video","codec_name":"h264","width":1920,"height":1080,)"
         R"("r_frame_rate":"30000/1001","bit_rate":"5000000","tags":{"rotate":"90"}},)"
         R"({"index":1,"codec_type":"audio","codec_name":"aac","channels":2,"sample_rate":"48000"}],)"
         R"("format":{"format_name":"mov,mp4,m4a","duration":"12.345","bit_rate":"5200000","tags":{"title":"x"}}})"},
        {"empty", "{}"},
        {"wrong-types", R"({"streams":{"a":1},"format":{"duration":-1}})"},
    };
  });
  return 0;
}

// Both a parsed result and an error are acceptable; what counts is that parse returns normally.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = zelvane::metaprobe::internal::parse(zelvane::base::ByteView(data, size));
  (void)r;
  return 0;
}
