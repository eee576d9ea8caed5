// The server-mode error values that the host and the server share. Callers
// recognise them anywhere in an error's wrap chain.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "localisation/localisation.h"

namespace zelvane::servermode {

// Controller lifecycle: unlocking a controller that is already unlocked.
inline const base::Error ErrAlreadyRunning = localisation::Identify(
    base::NewError("server mode: already running"), "errors.networking.server_mode_already_running");

// A server request the library refuses to answer: a stale or zero security
// epoch, a locked library, a scope it does not know, an item the session
// may not see. Deliberately says no more than that.
inline const base::Error ErrServerRequestUnavailable = localisation::Identify(
    base::NewError("server mode: unavailable"), "errors.networking.server_mode_unavailable.3");

// The refusal of a remote request, whatever its cause, so a client cannot
// tell the causes apart. The same value as ErrServerRequestUnavailable:
// one text, one key, and a test for either finds both.
inline const base::Error& ErrRefused = ErrServerRequestUnavailable;

// A password that does not open this library in the scope asked for.
// Plain text: it tells a client no more than that.
inline const base::Error ErrAuthenticationFailed = base::NewError("server mode: authentication failed");

// The host is locked (or the controller holds no unlocked state). Shows the
// same text as the refusal; only the key tells them apart, and a test for
// one never finds the other.
inline const base::Error ErrUnavailable = localisation::Identify(base::NewError("server mode: unavailable"),
                                                                 "errors.networking.server_mode_unavailable");

// Bad arguments to a store or controller operation.
inline const base::Error ErrInvalidRequest = localisation::Identify(
    base::NewError("server mode: invalid request"), "errors.networking.server_mode_invalid_request");

// A host's password check that ran out of time.
inline const base::Error ErrAuthenticationTimedOut = base::NewError("server mode: authentication timed out");

// A playback checkpoint that a newer session or checkpoint overrides; the
// host returns the authoritative checkpoint with it.
inline const base::Error ErrStalePlayback = base::NewError("server mode: stale playback update");

// A grant that does not belong to the caller or has ended.
inline const base::Error ErrUnauthorised = base::NewError("server mode: unauthorised");

// The category of a network error for the diagnostics: "none",
// "cancelled", "timeout", or "unavailable" for every other error.
inline std::string networkErrorCategory(const base::Error& err) {
  if (!err) return "none";
  if (base::Is(err, base::ErrCanceled)) return "cancelled";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "timeout";
  return "unavailable";
}

}  // namespace zelvane::servermode
