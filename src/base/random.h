// The one system random source (getrandom) and read-full draws from an
// optional caller-supplied source.
#pragma once

#include <string>

#include "base/io.h"

namespace zelvane::base {

// The system's secure random source. Shared, safe for concurrent use.
Reader& SystemRandom();

// Fills buf from src, or from the system source when src is null, with
// ReadFull semantics: a source that delivers in pieces succeeds, one that
// ends or fails early is a failure.
Status ReadRandom(Reader* src, MutableByteView buf);

// A new identifier: 16 bytes of the system source as 32 lower-case
// hexadecimal digits. Stops the program when the source fails, so no id ever
// comes from a partial read.
std::string NewRandomID();

}  // namespace zelvane::base
