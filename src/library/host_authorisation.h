// Tests see the library's own copy of a host authorisation's key just
// after UnlockHostAuthorisation wiped it. None is installed in the program.
#pragma once

#include "base/bytes.h"

namespace zelvane::library {

using HostKeyWipeHook = void (*)(base::ByteView wiped);
void SetHostKeyWipeHookForTesting(HostKeyWipeHook hook);

}  // namespace zelvane::library
