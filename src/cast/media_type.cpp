/*
 * Maps a MIME type and a container text to a stream type and extension through two fixed tables.
 * The first table decides whether there is a result at all; the second can only change the
 * extension.
 */
#include "cast/media_type.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "cast/delivery.h"

namespace zelvane::cast {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCastMedia{{
    {"video/mp4", "mp4"},
    {"video/x-matroska", "mkv"},
    {"video/webm", "webm"},
    {"video/mpeg", "mpg"},
    {"video/quicktime", "mov"},
    {"video/x-msvideo", "avi"},
    {"video/mp2t", "ts"},
}};

constexpr std::array<std::string_view, 10> kContainerWords{"ts",  "avi", "mp4",  "mpg",  "m4v",
                                                           "mkv", "mov", "m2ts", "mpeg", "webm"};

bool isSeparator(char c) { return c == ',' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

CastMediaType castMediaType(std::string_view mimeType, std::string_view container) {
  const auto semi = mimeType.find(';');
  // Without a semicolon find gives npos, and substr then takes the whole text.
  const std::string mime = base::LowerASCII(trimBlanks(mimeType.substr(0, semi)));
  CastMediaType out;
  for (const auto& [m, ext] : kCastMedia) {
    if (m != mime) continue;
    out.MIMEType = mime;
    out.Extension = std::string(ext);
    out.OK = true;
  }
  // An unknown type ends here, so a known container cannot rescue it.
  if (!out.OK) return {};
  const std::string words = base::LowerASCII(trimBlanks(container));
  std::size_t i = 0;
  while (i < words.size()) {
    while (i < words.size() && isSeparator(words[i])) ++i;
    std::size_t j = i;
    while (j < words.size() && !isSeparator(words[j])) ++j;
    // Trailing separators give an empty word, which matches nothing. From "mov,mp4,m4a" the result
    // is mp4, as m4a is not listed.
    const std::string_view word(words.data() + i, j - i);
    for (auto w : kContainerWords)
      if (w == word) out.Extension = std::string(w);
    i = j;
  }
  return out;
}

}  // namespace zelvane::cast
