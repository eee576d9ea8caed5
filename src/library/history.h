// Playback history: what a player sends and what it is answered. Only the
// player holding the current playback session writes, and an update that
// does not carry the latest revision is stale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace zelvane::catalogue {
struct MediaUserPrivate;
}

namespace zelvane::library {

struct PlaybackUpdate {
  std::string SessionID;
  std::uint64_t Revision = 0;  // of the last checkpoint the player received
  std::uint64_t PositionMS = 0;
  std::uint64_t DurationMS = 0;  // 0 when the player does not know it
  bool Completed = false;
  std::string Reason;  // for diagnostics only
};
// "sessionId", "revision", "positionMs", "durationMs", "completed", "reason"
// (left out when empty).
void to_json(nlohmann::ordered_json& j, const PlaybackUpdate& u);

struct PlaybackCheckpoint {
  std::int64_t LastPlayedUnixMS = 0;
  std::uint64_t ResumePositionMS = 0;
  std::uint64_t DurationMS = 0;
  bool Completed = false;
  std::uint64_t Revision = 0;
  std::string SessionID;
  bool operator==(const PlaybackCheckpoint&) const = default;
};
// "lastPlayedUnixMs", "resumePositionMs", "durationMs", "completed",
// "revision", "sessionId" (left out when empty).
void to_json(nlohmann::ordered_json& j, const PlaybackCheckpoint& c);

// A checkpoint's answer: a stale update answers the stored checkpoint
// together with ErrStalePlaybackUpdate.
struct PlaybackCheckpointResult {
  PlaybackCheckpoint Checkpoint;
  base::Error Err;
};

// The answer built from a stored record: the resume position by the
// completion rule, everything else as stored.
PlaybackCheckpoint playbackCheckpoint(const catalogue::MediaUserPrivate& p);

// The reason trimmed and lower-cased when it is one the players send,
// otherwise "unspecified".
std::string boundedPlaybackReason(std::string_view reason);

}  // namespace zelvane::library
