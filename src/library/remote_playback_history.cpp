// The remote gate in front of the library's playback history: the epoch,
// the request's right to see the item, then the desktop operation on the
// request scope's user record (the one its catalogue pages show).
#include "catalogue/catalogue.h"
#include "library/history.h"
#include "library/service.h"
#include "servermode/errors.h"
#include "servermode/host.h"

namespace zelvane::library {

namespace {

// Filled by position, so the order here must follow the fields of the remote struct.
servermode::RemotePlaybackCheckpoint remoteCheckpoint(const PlaybackCheckpoint& c) {
  return {c.LastPlayedUnixMS, c.ResumePositionMS, c.DurationMS, c.Completed, c.Revision, c.SessionID};
}

}  // namespace

base::Status Service::remoteHistoryAllowed(const base::Context& ctx, std::string_view mediaIDView,
                                           std::uint64_t epoch, std::string_view scope) {
  // Zero is refused even if it equals the current epoch. This first test spares a stale or
  // malformed request the wait for the mutex.
  if (epoch == 0 || epoch != securityEpoch.load() || (scope != kScopeFull && scope != kScopeFamily)) {
    return servermode::ErrRefused;
  }
  base::MutexLock held(mu);
  // The epoch may have moved while this call waited for the mutex, so it is compared again under
  // it.
  if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrRefused;
  auto entry = catalogue->GetIndexedMedia(ctx, std::string(mediaIDView));
  // An unknown item and a hidden one give the same refusal, so the answer does not reveal which it
  // was.
  if (!entry.ok() || !remoteEntryVisibleLocked(ctx, *entry, scope).ok()) return servermode::ErrRefused;
  return base::Ok();
}

base::Result<servermode::RemotePlaybackCheckpoint> Service::BeginRemotePlaybackHistory(const base::Context& ctx,
                                                                                       std::string_view mediaID,
                                                                                       bool startFromBeginning,
                                                                                       std::uint64_t epoch,
                                                                                       std::string_view scope) {
  // The gate has released the mutex by the time it returns, so the history call below runs outside
  // that hold.
  ZV_TRY(remoteHistoryAllowed(ctx, mediaID, epoch, scope));
  auto begun = BeginPlaybackHistory(ctx, mediaID, startFromBeginning, scope);
  // Whatever the desktop operation reports becomes a plain refusal; its own error does not reach
  // the client.
  if (!begun.ok()) return servermode::ErrRefused;
  return remoteCheckpoint(*begun);
}

// Has three outcomes: the stored checkpoint on success, a checkpoint together with a stale error,
// or an empty checkpoint with a refusal.
servermode::CheckpointResult Service::CheckpointRemotePlayback(const base::Context& ctx, std::string_view mediaID,
                                                               const servermode::RemotePlaybackUpdate& update,
                                                               std::uint64_t epoch, std::string_view scope) {
  if (base::Status allowed = remoteHistoryAllowed(ctx, mediaID, epoch, scope); !allowed.ok()) {
    return {{}, allowed.error()};
  }
  PlaybackUpdate u{update.SessionID, update.Revision, update.PositionMS, update.DurationMS, update.Completed,
                   update.Reason};
  PlaybackCheckpointResult r = CheckpointPlayback(ctx, mediaID, u, scope);
  if (!r.Err) return {remoteCheckpoint(r.Checkpoint), {}};
  // The one failure that is told apart: the checkpoint that came back with it is passed on, so the
  // client can see the state its update lost to.
  if (base::Is(r.Err, ErrStalePlaybackUpdate)) return {remoteCheckpoint(r.Checkpoint), servermode::ErrStalePlayback};
  return {{}, servermode::ErrRefused};
}

}  // namespace zelvane::library
