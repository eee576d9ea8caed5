// Copying media bodies through pooled 256 KiB buffers that are zeroed before
// they go back to the pool, so no media bytes stay behind between responses.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace zelvane::rangehttp {

inline constexpr std::size_t kCopyBufferSize = 262144;
// A body up to this long from a reader that decodes whole units (a
// PassOpener) is copied in one read, through a pooled buffer of this size
// when it is longer than kCopyBufferSize.
inline constexpr std::size_t kWholeBodySize = 1u << 20;

// Copies [start, start+length) of reader to writer. Both contexts are
// tested before every read and every write, so a stopped session or a
// departed client ends the copy within one buffer. A missing argument or a
// negative start or length gives ErrUnsatisfiableRange.
base::Status Copy(const base::Context* request, const base::Context* session, base::Writer* writer,
                  const base::ReaderAt* reader, std::int64_t start, std::int64_t length);

struct CopyResult {
  std::int64_t n = 0;
  base::Error err;
};

// Copies a sequential reader to its end.
CopyResult CopyReader(base::Writer* writer, base::Reader* reader);

}  // namespace zelvane::rangehttp
