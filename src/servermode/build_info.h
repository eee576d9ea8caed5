// What this build knows about itself.
#pragma once

#include <string>

namespace zelvane::servermode {

// The commit the program was built from (12 hex digits, recorded when the
// build was configured), or "unavailable" when the build had no repository.
std::string BuildCommit();
// The four-part version the executable carries beside its commit
// ("0.38.1.0"), the one an installed copy is recognised by.
std::string ProductFileVersion();

// The program's version as its server and diagnostics report it.
inline constexpr char kProductVersion[] = "0.38.1-quarn42a";

}  // namespace zelvane::servermode
