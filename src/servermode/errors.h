// The server-mode error values that the host and the server share. Callers
// recognise them anywhere in an error's wrap chain.
#pragma once

#include "base/error.h"
#include "localisation/localisation.h"

namespace zelvane::servermode {

// Controller lifecycle: unlocking a controller that is already unlocked.
inline const base::Error ErrAlreadyRunning = localisation::Identify(
    base::NewError("server mode: already running"), "errors.networking.server_mode_already_running");

}  // namespace zelvane::servermode
