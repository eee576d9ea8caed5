#include "scanner/library_scanner.h"

#include "mediafile/capability.h"

namespace zelvane::scanner {

Scanner NewLibraryScanner() { return New(mediafile::Extensions(), {std::string(kHiddenStore)}); }

}  // namespace zelvane::scanner
