// Playback history: per item and scope, when it was last played, where to
// resume and whether it was watched to the end. A session id and a revision
// make sure only the player that began the current session writes, and that
// a late or repeated update never overwrites newer state.
#include "library/history.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "library/search.h"
#include "library/service.h"

namespace zelvane::library {

// An ordered_json keeps its members in the order they are added, so the order here is the order in
// the text.
void to_json(nlohmann::ordered_json& j, const PlaybackUpdate& u) {
  j = nlohmann::ordered_json{{"sessionId", u.SessionID},   {"revision", u.Revision},
                             {"positionMs", u.PositionMS}, {"durationMs", u.DurationMS},
                             {"completed", u.Completed}};
  if (!u.Reason.empty()) j["reason"] = u.Reason;
}

void to_json(nlohmann::ordered_json& j, const PlaybackCheckpoint& c) {
  j = nlohmann::ordered_json{{"lastPlayedUnixMs", c.LastPlayedUnixMS}, {"resumePositionMs", c.ResumePositionMS},
                             {"durationMs", c.DurationMS},             {"completed", c.Completed},
                             {"revision", c.Revision}};
  if (!c.SessionID.empty()) j["sessionId"] = c.SessionID;
}

// The stored position goes through playbackProgress again, so an answer follows the same rule as a
// write. Completed is taken from the record and not from that result.
PlaybackCheckpoint playbackCheckpoint(const catalogue::MediaUserPrivate& p) {
  PlaybackCheckpoint c;
  c.LastPlayedUnixMS = p.LastPlayedUnixMS;
  c.ResumePositionMS = playbackProgress(p.PositionMS, p.DurationMS, p.Completed).ResumePositionMS;
  c.DurationMS = p.DurationMS;
  c.Completed = p.Completed;
  c.Revision = p.PlaybackRevision;
  c.SessionID = p.PlaybackSessionID;
  return c;
}

// "  PAUSE " comes back as "pause", while "rewind" and an empty reason come back as "unspecified".
// Since only listed words pass, free text from a client does not reach the diagnostics through
// here.
std::string boundedPlaybackReason(std::string_view reason) {
  static constexpr std::array<std::string_view, 11> kReasons = {
      "seek", "cast", "stop", "next", "close", "pause", "cast_end", "periodic", "cast_loss", "completed", "background"};
  std::string r = base::SimpleLower(base::TrimSpace(reason));
  for (std::string_view known : kReasons) {
    if (r == known) return r;
  }
  return "unspecified";
}

namespace {

// The revision rises by one with every write and never falls: at its
// largest value it cannot rise, so the write is refused rather than let
// the counter wrap to 0, where old sessions' revisions would match again.
base::Status raiseRevision(catalogue::MediaUserPrivate& p) {
  if (p.PlaybackRevision == std::numeric_limits<std::uint64_t>::max()) return catalogue::ErrInvalidRecord;
  ++p.PlaybackRevision;
  return base::Ok();
}

// The revision is left out on purpose of the test: a cleared record keeps a revision above 0 but
// has no history, so clearing again does not rewrite it. An open session counts even when every
// number is still 0.
bool hasPlaybackState(const catalogue::MediaUserPrivate& p) {
  return p.LastPlayedUnixMS != 0 || p.PositionMS != 0 || p.DurationMS != 0 || p.Completed ||
         !p.PlaybackSessionID.empty() || p.PlaybackStartFromBeginning;
}

}  // namespace

// Writes without a session, so there is no staleness test and the call always overrides what a
// player stored. 50,000 of 60,000 ms, for example, is stored as completed with resume position 0.
base::Result<PlaybackCheckpoint> Service::RecordPlayback(const base::Context& ctx, std::string_view id,
                                                         std::uint64_t positionMS, std::uint64_t durationMS,
                                                         bool completed) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto record = resolvedMediaUserLocked(ctx, id);
  if (!record.ok()) return record.error();
  catalogue::MediaUserPrivate& p = record->Private;
  const PlaybackProgress progress = playbackProgress(positionMS, durationMS, completed);
  // When the revision cannot rise the call ends before the put, and the stored record stays as it
  // was.
  ZV_TRY(raiseRevision(p));
  p.LastPlayedUnixMS = clock->NowUnixMilli();
  p.PositionMS = progress.ResumePositionMS;
  p.DurationMS = durationMS;
  p.Completed = progress.Done;
  // Ends the session of any player still open on the item. Its next update is refused even if it
  // carries the right revision, because the ids no longer match.
  p.PlaybackSessionID.clear();
  p.PlaybackStartFromBeginning = false;
  // p refers into the record that is moved away on the next line, so the answer has to be built
  // first.
  const PlaybackCheckpoint answer = playbackCheckpoint(p);
  ZV_TRY(putMediaUserLocked(ctx, std::move(*record)));
  // "legacy" is not among the reasons boundedPlaybackReason returns, so these events can be told
  // from a player's own checkpoints.
  diagnostic("Playback", progress.Done ? "PlaybackCompleted" : "CheckpointSaved",
             {{"reason", "legacy"}, {"revision", answer.Revision}});
  return answer;
}

// Takes the item over for a new player: the fresh id and the raised revision both make the
// previous player's updates stale. The position, duration and last played time stay as they were
// until a checkpoint changes them.
base::Result<PlaybackCheckpoint> Service::BeginPlaybackHistory(const base::Context& ctx, std::string_view id,
                                                               bool startFromBeginning, std::string_view scope) {
  // Declared outside the locked block because the diagnostics read it after mu is released.
  PlaybackCheckpoint answer;
  {
    base::MutexLock held(mu);
    if (!catalogue) return ErrProfileLocked;
    auto record = resolvedMediaUserLocked(ctx, id, scope);
    if (!record.ok()) return record.error();
    catalogue::MediaUserPrivate& p = record->Private;
    ZV_TRY(raiseRevision(p));
    p.PlaybackSessionID = catalogue::NewID();
    p.PlaybackStartFromBeginning = startFromBeginning;
    answer = playbackCheckpoint(p);
    // Only the answer is set to 0. With 600,000 ms stored, the player starts at 0, but leaving
    // again after 5 seconds still finds the 600,000.
    if (startFromBeginning) answer.ResumePositionMS = 0;
    ZV_TRY(putMediaUserLocked(ctx, std::move(*record), scope));
  }
  diagnostic("Playback", "ResumeSessionStarted",
             {{"revision", answer.Revision}, {"startFromBeginning", startFromBeginning}});
  if (!startFromBeginning && answer.ResumePositionMS != 0) {
    diagnostic("Playback", "ResumeStateLoaded", {{"revision", answer.Revision}});
  }
  return answer;
}

// A stale update gets the stored checkpoint along with its error, so the player can take up the
// current session and revision. The other errors come with an empty checkpoint.
PlaybackCheckpointResult Service::CheckpointPlayback(const base::Context& ctx, std::string_view id,
                                                     const PlaybackUpdate& update, std::string_view scope) {
  PlaybackCheckpointResult out;
  bool stale = false, done = false;
  {
    base::MutexLock held(mu);
    if (!catalogue) return {{}, ErrProfileLocked};
    auto record = resolvedMediaUserLocked(ctx, id, scope);
    if (!record.ok()) return {{}, record.error()};
    catalogue::MediaUserPrivate& p = record->Private;
    // The test and the write below are one step under mu, so of two
    // updates carrying the same revision exactly one is accepted.
    stale = update.SessionID.empty() || update.SessionID != p.PlaybackSessionID ||
            update.Revision != p.PlaybackRevision;
    // Nothing is written here and the revision does not rise, so a refused update cannot make
    // another player's update stale.
    if (stale) {
      out.Checkpoint = playbackCheckpoint(p);
      out.Err = ErrStalePlaybackUpdate;
    } else {
      const PlaybackProgress progress = playbackProgress(update.PositionMS, update.DurationMS, update.Completed);
      done = progress.Done;
      // The first 10 seconds of a session started from the beginning keep
      // the earlier resume point, unless they already finish the item.
      if (done || update.PositionMS >= 10'000 || !p.PlaybackStartFromBeginning) {
        p.LastPlayedUnixMS = clock->NowUnixMilli();
        p.PositionMS = progress.ResumePositionMS;
        p.DurationMS = update.DurationMS;
        p.Completed = done;
        // The grace period ends with the first position that is kept. After 12,000 ms is stored, a
        // later update at 8,000 is stored as well and leaves no resume point.
        p.PlaybackStartFromBeginning = false;
      }
      // Rises even when the position was not kept, so sending the same update twice is accepted
      // once and stale the second time.
      if (base::Status s = raiseRevision(p); !s.ok()) return {{}, s.error()};
      // A finished item has no session, so late updates from the same player are stale and playing
      // on takes a new BeginPlaybackHistory. The answer built next carries the empty id.
      if (done) p.PlaybackSessionID.clear();
      const PlaybackCheckpoint answer = playbackCheckpoint(p);
      if (base::Status s = putMediaUserLocked(ctx, std::move(*record), scope); !s.ok()) return {{}, s.error()};
      out.Checkpoint = answer;
    }
  }
  if (stale) {
    diagnostic("Playback", "StaleClientUpdateRejected",
               {{"authoritativeRevision", out.Checkpoint.Revision}, {"submittedRevision", update.Revision}});
  } else {
    diagnostic("Playback", done ? "PlaybackCompleted" : "CheckpointSaved",
               {{"reason", boundedPlaybackReason(update.Reason)}, {"revision", out.Checkpoint.Revision}});
  }
  return out;
}

// Clears the records listMediaUsersLocked returns and stops at the first one that cannot be
// written.
base::Status Service::ClearPlaybackHistory(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto users = listMediaUsersLocked(ctx);
  if (!users.ok()) return users.error();
  for (catalogue::MediaUserRecord& u : *users) {
    catalogue::MediaUserPrivate& p = u.Private;
    if (!hasPlaybackState(p)) continue;
    // The revision is raised and not set back to 0, since low numbers would match what old players
    // still hold.
    ZV_TRY(raiseRevision(p));
    p.LastPlayedUnixMS = 0;
    p.PositionMS = 0;
    p.DurationMS = 0;
    p.Completed = false;
    p.PlaybackSessionID.clear();
    p.PlaybackStartFromBeginning = false;
    // Comes last in the loop, as p refers into the record moved away here.
    ZV_TRY(putMediaUserLocked(ctx, std::move(u)));
  }
  return base::Ok();
}

}  // namespace zelvane::library
