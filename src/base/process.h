// Process-wide set-up that every entry point runs first.
#pragma once

namespace zelvane::base {

// Ignores SIGPIPE (a peer that goes away is an error on the write, not the
// end of the process) and SIGIO (a file lease break must never kill us).
void InitProcess();

}  // namespace zelvane::base
