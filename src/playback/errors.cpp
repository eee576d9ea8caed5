/*
 * Defines the playback errors that carry a localisation key, and the error that says why a session
 * is gone. The reason travels inside the error: NewSessionUnavailable puts it in and
 * SessionUnavailableReason reads it back.
 */
#include "playback/errors.h"

#include "localisation/localisation.h"

namespace zelvane::playback {

const base::Error ErrSessionUnavailable = localisation::Identify(
    base::NewError("playback: session unavailable"), "errors.player.playback_session_unavailable");
const base::Error ErrAdaptiveBufferClosed = localisation::Identify(
    base::NewError("playback: adaptive buffer is closed"), "errors.player.playback_adaptive_buffer_is_closed");

// The reason stays out of the text, so an idle and an absolute expiry read alike and differ only
// in Reason().
SessionUnavailableError::SessionUnavailableError(std::string reason)
    : base::ErrorImpl(ErrSessionUnavailable.Text(), {ErrSessionUnavailable}), reason_(std::move(reason)) {}

base::Error NewSessionUnavailable(std::string_view reason) {
  return base::MakeError<SessionUnavailableError>(std::string(reason));
}

std::string SessionUnavailableReason(const base::Error& err) {
  const auto* e = base::As<SessionUnavailableError>(err);
  if (!e || e->Reason().empty()) return std::string(kReasonSessionRevoked);
  return e->Reason();
}

}  // namespace zelvane::playback
