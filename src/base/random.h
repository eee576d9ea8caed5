// The one system random source (getrandom) and read-full draws from an
// optional caller-supplied source.
#pragma once

#include "base/io.h"

namespace zelvane::base {

// The system's secure random source. Shared, safe for concurrent use.
Reader& SystemRandom();

// Fills buf from src, or from the system source when src is null, with
// ReadFull semantics: a source that delivers in pieces succeeds, one that
// ends or fails early is a failure.
Status ReadRandom(Reader* src, MutableByteView buf);

}  // namespace zelvane::base
