// The browser client's files as the build embedded them (a generated
// source of this package): each file's name under the source tree
// ("web/index.html") and its bytes, in a fixed table.
#pragma once

#include <cstddef>

namespace zelvane::servermode::webfiles {

struct EmbeddedFile {
  const char* Name;
  const unsigned char* Data;
  std::size_t Size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace zelvane::servermode::webfiles
