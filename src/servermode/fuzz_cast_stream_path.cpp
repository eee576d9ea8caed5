// A TV's stream request line and "Range" header through what the plain
// stream handler reads from them: the path's shape, the token it cuts out
// and the range against a body size. The input is eight bytes of size,
// then the path, a newline and the header. A path of the accepted shape is
// exactly "/cast/<64 lower-case hex digits>/video.<anything without a
// slash>", and an accepted range lies inside the body: a whole answer is
// the whole body, a partial one at least a byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/fuzz_support.h"
#include "rangehttp/range.h"
#include "servermode/cast_glue.h"

namespace {

[[noreturn]] void fail(const char* what) { zelvane::base::FuzzFail("fuzz_cast_stream_path", what); }

std::string sized(std::uint64_t n, const std::string& rest) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &n, 8);
  return s + rest;
}

bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    const std::string path = "/cast/" + std::string(64, 'a') + "/video.mp4";
    return std::vector<zelvane::base::FuzzSeed>{
        {"whole", sized(1000, path + "\n")},
        {"open", sized(1000, path + "\nbytes=0-")},
        {"bounded", sized(1000, path + "\nbytes=10-99")},
        {"suffix", sized(1000, path + "\nbytes=-500")},
        {"past", sized(1000, path + "\nbytes=1000-")},
        {"empty-body", sized(0, path + "\nbytes=0-0")},
        {"huge", sized(~0ULL >> 1, path + "\nbytes=9223372036854775806-")},
        {"upper", sized(5, "/cast/" + std::string(64, 'A') + "/video.ts\nbytes=0-4,5-6")},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  const std::int64_t bodySize = static_cast<std::int64_t>(raw >> 1);
  const std::string rest(reinterpret_cast<const char*>(data) + 8, size - 8);
  const std::size_t nl = rest.find('\n');
  const std::string path = rest.substr(0, nl);
  const std::string header = nl == std::string::npos ? std::string() : rest.substr(nl + 1);

  if (zelvane::servermode::castStreamPathShape(path)) {
    // The handler's cut: after the second slash, 64 bytes.
    const std::size_t second = path.find('/', 1);
    if (second != 5 || path.compare(0, 6, "/cast/") != 0) fail("an accepted path not under /cast/");
    const std::string_view token = std::string_view(path).substr(second + 1, 64);
    if (token.size() != 64 || !lowerHex(token)) fail("an accepted token of another shape");
    const std::string_view last = std::string_view(path).substr(second + 66);
    if (path[second + 65] != '/' || !last.starts_with("video.") || last.find('/') != std::string_view::npos) {
      fail("an accepted path with another last segment");
    }
  }

  (void)zelvane::rangehttp::Kind(header);
  const auto parsed = zelvane::rangehttp::Parse(header, bodySize);
  if (!parsed.err) {
    const auto& r = parsed.range;
    if (r.Start < 0 || r.Length < 0 || r.Start > bodySize || r.Length > bodySize - r.Start) {
      fail("an accepted range outside the body");
    }
    if (!r.Partial && (r.Start != 0 || r.Length != bodySize)) fail("a whole answer that is not the whole body");
    if (r.Partial && r.Length == 0) fail("an empty partial answer");
  }
  return 0;
}
