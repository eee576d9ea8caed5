// The remote client's error values. Each is returned bare, never wrapped,
// so that which check failed is not told to the caller; callers compare
// errors with them (also through wrapping, with base::Is).
#pragma once

#include "base/error.h"
#include "localisation/localisation.h"

namespace zelvane::remoteclient {

inline const base::Error ErrInvalidAddress =
    localisation::Identify(base::NewError("remote client: invalid private server address"),
                           "errors.networking.remote_client_invalid_private_server_address");
inline const base::Error ErrServerIdentity = base::NewError("remote client: server identity could not be verified");
inline const base::Error ErrIncompatibleAPI = base::NewError("remote client: incompatible API version");
inline const base::Error ErrRemoteServerUnavailable = base::NewError("remote client: server unavailable");
inline const base::Error ErrRemoteAuthenticationFailed = base::NewError("remote client: authentication failed");
inline const base::Error ErrAuthenticationRateLimited = base::NewError("remote client: authentication rate limited");
inline const base::Error ErrAuthenticationTimedOut = base::NewError("remote client: authentication timed out");
inline const base::Error ErrServerLocked = base::NewError("remote client: server locked");
inline const base::Error ErrNotConnected = base::NewError("remote client: not connected");

}  // namespace zelvane::remoteclient
