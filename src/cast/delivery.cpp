/*
 * Keeps the state of one delivery and checks each move under the machine's lock. Transition asks
 * the table kMoves, while BeginFallback and CompleteFallback check their own conditions and set
 * the state directly, to moves the table also holds. The fallback count and flag change only in
 * those two methods.
 */
#include "cast/delivery.h"

#include <array>
#include <utility>

namespace zelvane::cast {

namespace {

// One state and up to three states it may move to; unused places hold empty views.
struct row {
  std::string_view from;
  std::array<std::string_view, 3> next;
};

// The legal moves; the two final states have no row.
constexpr std::array<row, 9> kMoves{{
    {StatePlanned, {StatePreparing, StateReady, StateCancelled}},
    {StatePreparing, {StateReady, StateTerminalFailed, StateCancelled}},
    {StateReady, {StateLoading, StateCancelled, {}}},
    {StateLoading, {StateObservingPlayback, StatePlaybackStartFailed, StateCancelled}},
    {StateObservingPlayback, {StatePlaying, StatePlaybackStartFailed, StateCancelled}},
    {StatePlaying, {StateCancelled, {}, {}}},
    {StatePlaybackStartFailed, {StateFallbackEvaluation, StateTerminalFailed, StateCancelled}},
    {StateFallbackEvaluation, {StateFallbackPreparing, StateTerminalFailed, StateCancelled}},
    {StateFallbackPreparing, {StateReady, StateTerminalFailed, StateCancelled}},
}};

}  // namespace

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

bool castDeliveryMoveAllowed(std::string_view from, std::string_view next) {
  // Without this test an empty name would need care below, as the table pads its rows with empty
  // views.
  if (next.empty()) return false;
  for (const auto& r : kMoves) {
    if (r.from != from) continue;
    for (auto n : r.next)
      if (!n.empty() && n == next) return true;
    return false;
  }
  return false;
}

CastDeliveryMachine::CastDeliveryMachine(std::string_view state, std::string_view representationID)
    : state_(state), representationID_(trimBlanks(representationID)) {}

base::Status CastDeliveryMachine::Transition(std::string_view next) {
  base::MutexLock lock(mu);
  if (next == state_) return {};
  if (!castDeliveryMoveAllowed(state_, next)) return ErrInvalidCastDeliveryTransition;
  state_ = std::string(next);
  return {};
}

base::Status CastDeliveryMachine::BeginFallback(std::string_view representationID) {
  const auto id = trimBlanks(representationID);
  base::MutexLock lock(mu);
  // The count never goes down, so a second fallback is refused even after the first has completed.
  // The new id must also differ from the current one once trimmed.
  if (state_ != StateFallbackEvaluation || id.empty() || id == representationID_ || fallbackActive_ ||
      fallbackTransitions_ > 0)
    return ErrInvalidCastDeliveryTransition;
  ++fallbackTransitions_;
  fallbackActive_ = true;
  representationID_ = std::string(id);
  state_ = std::string(StateFallbackPreparing);
  return {};
}

base::Status CastDeliveryMachine::CompleteFallback(bool succeeded) {
  base::MutexLock lock(mu);
  // The state alone is not enough: Transition can also enter FALLBACK_PREPARING, and it does not
  // set the flag.
  if (state_ != StateFallbackPreparing || !fallbackActive_) return ErrInvalidCastDeliveryTransition;
  fallbackActive_ = false;
  state_ = std::string(succeeded ? StateReady : StateTerminalFailed);
  return {};
}

CastDeliverySnapshot CastDeliveryMachine::Snapshot() const {
  // One lock around all four copies keeps them from mixing two moves.
  base::MutexLock lock(mu);
  return {state_, representationID_, fallbackTransitions_, fallbackActive_};
}

}  // namespace zelvane::cast
