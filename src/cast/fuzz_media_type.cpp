// The cast media table over any MIME type and container text: nothing may
// crash, a result is either refused whole or one of the seven types with
// one of the stream extensions, and the answer does not depend on the case
// of either text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/fuzz_support.h"
#include "base/text.h"
#include "cast/media_type.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    return std::vector<zelvane::base::FuzzSeed>{
        {"mp4", std::string("video/mp4; codecs=avc1\0mov,mp4,m4a,3gp,3g2,mj2", 45)},
        {"mkv", std::string("VIDEO/X-MATROSKA\0matroska,webm", 30)},
        {"ts", std::string("video/mp2t\0mpegts / m2ts", 24)},
        {"audio", std::string("audio/mpeg\0mp3", 14)},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::cast;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const auto cut = in.find('\0');
  const std::string mime = in.substr(0, cut);
  const std::string container = cut == std::string::npos ? "" : in.substr(cut + 1);
  const auto got = castMediaType(mime, container);
  static const std::set<std::string> types = {"video/mp4",       "video/x-matroska", "video/webm", "video/mpeg",
                                              "video/quicktime", "video/x-msvideo",  "video/mp2t"};
  static const std::set<std::string> extensions = {"mp4", "mkv", "webm", "mpg", "mov", "avi",
                                                   "ts",  "m4v", "m2ts", "mpeg"};
  if (got.OK) {
    if (!types.count(got.MIMEType) || !extensions.count(got.Extension)) std::abort();
  } else if (!got.MIMEType.empty() || !got.Extension.empty()) {
    std::abort();
  }
  const std::string upper = zelvane::base::UpperASCII(in);
  const auto cutU = upper.find('\0');
  const auto again = castMediaType(upper.substr(0, cutU), cutU == std::string::npos ? "" : upper.substr(cutU + 1));
  if (again.OK != got.OK || again.MIMEType != got.MIMEType || again.Extension != got.Extension) std::abort();
  return 0;
}
