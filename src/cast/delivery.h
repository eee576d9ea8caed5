// Where the delivery of one cast to its TV stands. A small lock-guarded
// value over a fixed table of legal moves: an illegal move returns the one
// shared error and changes nothing. The machine acts on nothing itself; the
// cast store and the stream endpoints drive it.
//
// Locking: mu is a leaf (the cast store may hold its own lock around a
// move, never the reverse).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/mutex.h"

namespace zelvane::cast {

using CastDeliveryState = std::string;
inline constexpr std::string_view StatePlanned = "PLANNED";
inline constexpr std::string_view StatePreparing = "PREPARING";
inline constexpr std::string_view StateReady = "READY";
inline constexpr std::string_view StateLoading = "LOADING";
inline constexpr std::string_view StateObservingPlayback = "OBSERVING_PLAYBACK";
inline constexpr std::string_view StatePlaying = "PLAYING";
inline constexpr std::string_view StatePlaybackStartFailed = "PLAYBACK_START_FAILED";
inline constexpr std::string_view StateFallbackEvaluation = "FALLBACK_EVALUATION";
inline constexpr std::string_view StateFallbackPreparing = "FALLBACK_PREPARING";
inline constexpr std::string_view StateTerminalFailed = "TERMINAL_FAILED";
inline constexpr std::string_view StateCancelled = "CANCELLED";

inline const base::Error ErrInvalidCastDeliveryTransition = base::NewError("invalid cast delivery transition");

struct CastDeliverySnapshot {
  CastDeliveryState State;
  std::string RepresentationID;
  int FallbackTransitions = 0;
  bool FallbackActive = false;
};

class CastDeliveryMachine {
public:
  // representationID is kept trimmed of blanks.
  CastDeliveryMachine(std::string_view state, std::string_view representationID);
  CastDeliveryMachine(const CastDeliveryMachine&) = delete;
  CastDeliveryMachine& operator=(const CastDeliveryMachine&) = delete;

  // Asking for the current state succeeds and changes nothing, whatever
  // its name.
  base::Status Transition(std::string_view next) EXCLUDES(mu);
  // The single fallback of the machine's life, from "FALLBACK_EVALUATION".
  base::Status BeginFallback(std::string_view representationID) EXCLUDES(mu);
  base::Status CompleteFallback(bool succeeded) EXCLUDES(mu);
  CastDeliverySnapshot Snapshot() const EXCLUDES(mu);

private:
  mutable base::Mutex mu;
  CastDeliveryState state_ GUARDED_BY(mu);
  std::string representationID_ GUARDED_BY(mu);
  int fallbackTransitions_ GUARDED_BY(mu) = 0;
  bool fallbackActive_ GUARDED_BY(mu) = false;
};

// Whether the table allows from → next (a move to the same state is not a
// table entry).
bool castDeliveryMoveAllowed(std::string_view from, std::string_view next);

// Blanks (space, tab, CR, LF, FF, VT) trimmed from both ends.
std::string_view trimBlanks(std::string_view s);

}  // namespace zelvane::cast
