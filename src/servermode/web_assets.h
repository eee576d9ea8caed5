// The browser client's asset table: the request paths the server answers
// outside "/api/v1", each with its built-in file and content type. The
// files are served byte for byte as the build embedded them.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace zelvane::servermode {

struct WebAsset {
  std::string_view Path;         // "/app.js"
  std::string_view File;         // "web/app.js"
  std::string_view ContentType;  // "text/javascript; charset=utf-8"
  base::ByteView Data;
};

// The asset a decoded request path names; nullptr for any other path (a
// file of the table that the build did not embed counts as missing).
const WebAsset* LookupWebAsset(std::string_view path);

// A raw request path that carries percent-escapes its plain form would
// not need: the table's paths never need one.
bool NeedlesslyEscaped(std::string_view rawPath);

}  // namespace zelvane::servermode
