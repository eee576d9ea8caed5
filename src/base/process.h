// Process-wide set-up that every entry point runs first.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace zelvane::base {

// Ignores SIGPIPE (a peer that goes away is an error on the write, not the
// end of the process; OpenSSL writes with write(2)) and SIGIO (a file lease
// break must never kill us), and raises the open-file limit.
void InitProcess();

// Raises the soft limit of open descriptors to the hard one, as Go's
// runtime does at start: every connection of a server costs one, and the
// LAN server alone may hold a thousand.
void RaiseOpenFileLimit();

// The open-file limit found before it was raised, for child programs to
// start with (a program written for select() breaks on descriptors past
// 1024); none when it was never raised.
std::optional<rlimit> OriginalOpenFileLimit();

}  // namespace zelvane::base
