/*
 * Hands the media extensions and hidden store to New, passing side through unchanged.
 */
#include "scanner/library_scanner.h"

#include "mediafile/capability.h"

namespace zelvane::scanner {

Scanner NewLibraryScanner(const std::vector<std::string>& side) {
  return New(mediafile::Extensions(), {std::string(kHiddenStore)}, side);
}

}  // namespace zelvane::scanner
