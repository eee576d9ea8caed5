// The media a cast can carry: seven MIME types, each with its stream
// extension, which the source's container words may override.
#pragma once

#include <string>
#include <string_view>

namespace zelvane::cast {

struct CastMediaType {
  std::string MIMEType;
  std::string Extension;
  bool OK = false;
};

// The MIME type up to ";", trimmed and lower-cased, looked up in the table;
// then every container word (the text split at commas, blanks and slashes)
// that names a stream extension replaces it, so the last one wins.
CastMediaType castMediaType(std::string_view mimeType, std::string_view container);

}  // namespace zelvane::cast
