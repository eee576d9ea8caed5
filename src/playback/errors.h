// The error values of loopback playback.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvane::playback {

// "playback: session unavailable", key "errors.player.playback_session_unavailable".
extern const base::Error ErrSessionUnavailable;
// "playback: adaptive buffer is closed", key "errors.player.playback_adaptive_buffer_is_closed".
extern const base::Error ErrAdaptiveBufferClosed;
inline const base::Error ErrInvalidAsset = base::NewError("playback: invalid asset");
inline const base::Error ErrTokenCollision = base::NewError("playback: token collision");

inline constexpr std::string_view kReasonSessionRevoked = "SessionRevoked";
inline constexpr std::string_view kReasonIdleExpired = "IdleExpired";
inline constexpr std::string_view kReasonAbsoluteExpired = "AbsoluteExpired";

// A token that is gone, with why. Its text is ErrSessionUnavailable's and it
// wraps ErrSessionUnavailable.
class SessionUnavailableError final : public base::ErrorImpl {
public:
  explicit SessionUnavailableError(std::string reason);
  const std::string& Reason() const { return reason_; }

private:
  std::string reason_;
};

base::Error NewSessionUnavailable(std::string_view reason);

// The reason of a SessionUnavailableError in err's chain, or
// "SessionRevoked" when there is none or it is empty.
std::string SessionUnavailableReason(const base::Error& err);

}  // namespace zelvane::playback
