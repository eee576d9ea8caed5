// The remote gate in front of the library's saved moments: the item must
// be a record the request may see, available, and stored as a video; the
// desktop operation then does the work and its errors come back unchanged.
#include "library/moments.h"
#include "library/service.h"
#include "servermode/errors.h"
#include "servermode/host.h"

namespace zelvane::library {

namespace {

// This converter and the two below fill their structs by position; a field added or moved on
// either side must be matched here.
servermode::RemoteMediaMarker remoteMarker(const MediaMarkerView& v) {
  return {v.NameIdentity, v.ID, v.AssetID, v.Name, v.PositionMS, v.CreatedUnixMS, v.UpdatedUnixMS};
}

// The A and B positions are copied whatever HasA and HasB say, so the flags must travel with them.
servermode::RemoteSavedPlaybackSession remoteSession(const SavedPlaybackSessionView& v) {
  return {v.NameIdentity,  v.ID,          v.AssetID,          v.Name,          v.PositionMS,
          v.HasA,          v.APositionMS, v.HasB,             v.BPositionMS,   v.RepeatEnabled,
          v.CustomPlayback, v.CreatedUnixMS, v.UpdatedUnixMS};
}

servermode::RemoteMediaSkipScene remoteScene(const MediaSkipRangeView& v) {
  return {v.NameIdentity, v.ID, v.AssetID, v.Name, v.StartMS, v.EndMS, v.Enabled, v.CreatedUnixMS, v.UpdatedUnixMS};
}

// Passes a failure through untouched and converts only a success. Out appears in no parameter, so
// callers have to name it, while In and Convert are deduced.
template <typename Out, typename In, typename Convert>
base::Result<Out> converted(base::Result<In> in, Convert convert) {
  if (!in.ok()) return in.error();
  return convert(*in);
}

}  // namespace

// The shared gate of every operation below. It leans on the remote record lookup for the epoch,
// scope and visibility, and turns any failure there into the same refusal as an unsuitable item.
base::Status Service::remoteSavedMomentsAllowed(const base::Context& ctx, std::string_view mediaID,
                                                std::uint64_t epoch, std::string_view scope) {
  auto record = RemoteMedia(ctx, mediaID, epoch, scope);
  // The prefix includes the slash: "video/mp4" passes and "image/png" is refused.
  if (!record.ok() || !record->Available || !record->MIMEType.starts_with("video/")) return servermode::ErrRefused;
  return base::Ok();
}

// Reads the three lists one after another and answers only when all have succeeded; a failure in
// any of them returns that error and no partial result.
base::Result<servermode::RemoteSavedMoments> Service::RemoteSavedMoments(const base::Context& ctx,
                                                                         std::string_view mediaID,
                                                                         std::uint64_t epoch,
                                                                         std::string_view scope) {
  ZV_TRY(remoteSavedMomentsAllowed(ctx, mediaID, epoch, scope));
  // The scope is not handed on here or in the operations below. It decides whether the request may
  // reach the item, not which moments it gets.
  auto markers = ListMediaMarkers(ctx, mediaID);
  if (!markers.ok()) return markers.error();
  auto sessions = ListSavedPlaybackSessions(ctx, mediaID);
  if (!sessions.ok()) return sessions.error();
  auto scenes = ListMediaSkipRanges(ctx, mediaID);
  if (!scenes.ok()) return scenes.error();
  servermode::RemoteSavedMoments out;
  // Each list is created before it is filled, so an item without markers answers with an empty
  // list instead of an absent one. The same holds for the sessions and scenes.
  out.Markers.emplace();
  for (const auto& m : *markers) out.Markers->push_back(remoteMarker(m));
  out.Sessions.emplace();
  for (const auto& v : *sessions) out.Sessions->push_back(remoteSession(v));
  out.SkipScenes.emplace();
  for (const auto& v : *scenes) out.SkipScenes->push_back(remoteScene(v));
  return out;
}

base::Result<servermode::RemoteMediaMarker> Service::AddRemoteMediaMarker(const base::Context& ctx,
                                                                          std::string_view mediaID,
                                                                          std::uint64_t positionMS,
                                                                          const std::string& name,
                                                                          std::uint64_t epoch,
                                                                          std::string_view scope) {
  // Returns at once when the gate refuses, so nothing is written for an item the request may not
  // use. The gate must stay ahead of the desktop call in each of these methods.
  ZV_TRY(remoteSavedMomentsAllowed(ctx, mediaID, epoch, scope));
  // The position is passed on unchecked by this layer; whether it is acceptable is for the desktop
  // operation to say.
  return converted<servermode::RemoteMediaMarker>(AddMediaMarker(ctx, mediaID, positionMS, name), remoteMarker);
}

base::Result<servermode::RemoteMediaMarker> Service::RenameRemoteMediaMarker(const base::Context& ctx,
                                                                             std::string_view mediaID,
                                                                             std::string_view markerID,
                                                                             const std::string& name,
                                                                             std::uint64_t epoch,
                                                                             std::string_view scope) {
  ZV_TRY(remoteSavedMomentsAllowed(ctx, mediaID, epoch, scope));
  // The marker goes down together with the media ID the gate approved, because the gate has looked
  // at the item only and knows nothing of the marker.
  return converted<servermode::RemoteMediaMarker>(RenameMediaMarker(ctx, mediaID, markerID, name), remoteMarker);
}

base::Status Service::DeleteRemoteMediaMarker(const base::Context& ctx, std::string_view mediaID,
                                              std::string_view markerID, std::uint64_t epoch,
                                              std::string_view scope) {
  ZV_TRY(remoteSavedMomentsAllowed(ctx, mediaID, epoch, scope));
  // There is no view to convert, so the desktop status is the answer as it stands.
  return DeleteMediaMarker(ctx, mediaID, markerID);
}

// Saves the whole state in one request: the position, both loop points with their flags, the
// repeat switch and the custom playback settings.
base::Result<servermode::RemoteSavedPlaybackSession> Service::SaveRemotePlaybackSession(
    const base::Context& ctx, std::string_view mediaID, const servermode::RemoteSavePlaybackSessionRequest& r,
    std::uint64_t epoch, std::string_view scope) {
  ZV_TRY(remoteSavedMomentsAllowed(ctx, mediaID, epoch, scope));
  // The media ID comes from the argument the gate has just checked, so the session is saved for
  // that same item. The fields are positional and must keep the order of the desktop request.
  SavePlaybackSessionRequest request{std::string(mediaID), r.Name,          r.PositionMS,   r.HasA, r.APositionMS,
                                     r.HasB,               r.BPositionMS,   r.RepeatEnabled, r.CustomPlayback};
  return converted<servermode::RemoteSavedPlaybackSession>(SavePlaybackSession(ctx, request), remoteSession);
}

base::Result<servermode::RemoteSavedPlaybackSession> Service::RenameRemotePlaybackSession(
    const base::Context& ctx, std::string_view mediaID, std::string_view sessionID, const std::string& name,
    std::uint64_t epoch, std::string_view scope) {
  ZV_TRY(remoteSavedMomentsAllowed(ctx, mediaID, epoch, scope));
  // Only the name is sent; the answer is the full session as the desktop operation returns it.
  return converted<servermode::RemoteSavedPlaybackSession>(RenameSavedPlaybackSession(ctx, mediaID, sessionID, name),
                                                           remoteSession);
}

base::Status Service::DeleteRemotePlaybackSession(const base::Context& ctx, std::string_view mediaID,
                                                  std::string_view sessionID, std::uint64_t epoch,
                                                  std::string_view scope) {
  ZV_TRY(remoteSavedMomentsAllowed(ctx, mediaID, epoch, scope));
  // As with markers, the session is addressed by both IDs, the first of which is the one the gate
  // approved.
  return DeleteSavedPlaybackSession(ctx, mediaID, sessionID);
}

base::Result<servermode::RemoteMediaSkipScene> Service::AddRemoteMediaSkipScene(const base::Context& ctx,
                                                                                std::string_view mediaID,
                                                                                std::uint64_t startMS,
                                                                                std::uint64_t endMS,
                                                                                const std::string& name,
                                                                                std::uint64_t epoch,
                                                                                std::string_view scope) {
  ZV_TRY(remoteSavedMomentsAllowed(ctx, mediaID, epoch, scope));
  // Start and end go down in this order and are not compared here, so a reversed or empty range is
  // left to the desktop operation to judge.
  return converted<servermode::RemoteMediaSkipScene>(AddMediaSkipRange(ctx, mediaID, startMS, endMS, name),
                                                     remoteScene);
}

// Takes the complete set of editable values, not a change to one of them: a client that only flips
// enabled must still send the range and the name.
base::Result<servermode::RemoteMediaSkipScene> Service::UpdateRemoteMediaSkipScene(
    const base::Context& ctx, std::string_view mediaID, std::string_view sceneID, std::uint64_t startMS,
    std::uint64_t endMS, const std::string& name, bool enabled, std::uint64_t epoch, std::string_view scope) {
  ZV_TRY(remoteSavedMomentsAllowed(ctx, mediaID, epoch, scope));
  return converted<servermode::RemoteMediaSkipScene>(
      UpdateMediaSkipRange(ctx, mediaID, sceneID, startMS, endMS, name, enabled), remoteScene);
}

base::Status Service::DeleteRemoteMediaSkipScene(const base::Context& ctx, std::string_view mediaID,
                                                 std::string_view sceneID, std::uint64_t epoch,
                                                 std::string_view scope) {
  ZV_TRY(remoteSavedMomentsAllowed(ctx, mediaID, epoch, scope));
  // Deletes by item and scene together, after the same gate as the other calls, so an item that
  // has become hidden or unavailable is refused here too.
  return DeleteMediaSkipRange(ctx, mediaID, sceneID);
}

}  // namespace zelvane::library
