// Detection: the table row of a file's extension, confirmed by a content
// check of the file's first bytes (and, for EPUB and CBZ, of the archive's
// central directory), which catches damaged or misnamed files and books
// that carry DRM.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "mediafile/capability.h"

namespace zelvane::mediafile {

struct Detection {
  Capability capability;
  // True only when the extension is in the table and the content passed
  // its check (a book found to carry DRM keeps it true).
  bool verified = false;
};

struct DetectFileResult {
  Capability capability;
  bool verified = false;
  // Set only when opening the file or reading its size failed (the
  // capability is then empty); the platform's error as it came.
  base::Error err;
};

// Opens the path (read-only, no following of a final symlink, non-blocking,
// close-on-exec), requires a regular file and runs DetectReader on it.
// Callers inside storage roots use DetectReader with their own confined
// descriptor instead.
DetectFileResult DetectFile(const std::string& path);

// Classifies the named content of a random-access reader (which may be
// null) of the given size. Never fails: read and archive errors make the
// file "corrupt".
Detection DetectReader(const base::ReaderAt* reader, std::int64_t size, std::string_view name);

}  // namespace zelvane::mediafile
