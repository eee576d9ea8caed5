// The contract between the LAN server and its host (the library): the
// required interface Authority, the optional extensions a handler asks the
// same host object for when it needs one (dynamic_cast, nothing cached), the
// records that cross them, and the library scope a request's context
// carries. Every operation that takes an epoch refuses a zero or stale one
// (ErrRefused), so a request admitted before a lock, unlock or shutdown
// never sees data of a later session.
//
// Records with a JSON form are wire formats: keys in order, fields marked
// "omitted when empty" left out when false, zero or empty, and a list
// without that mark written as null when the host supplied none (an unset
// std::optional), else as a list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "diagnostics/value.h"
#include "localisation/localisation.h"
#include "mediacompat/planner.h"
#include "serverhost/sources.h"
#include "servermode/errors.h"
#include "servermode/logical_folders.h"
#include "servermode/subtitles.h"
#include "servermode/vault_records.h"
#include "httpserver/server.h"

namespace zelvane::servermode {

// "FULL" or "FAMILY".
using LibraryScope = std::string;
inline constexpr char kScopeFull[] = "FULL";
inline constexpr char kScopeFamily[] = "FAMILY";

// The context with the session's scope; any other or empty scope is
// carried as "FULL".
base::Context WithLibraryScope(const base::Context& ctx, std::string_view scope);
// The scope the context carries; nullopt when it carries none (told apart
// from "FULL").
std::optional<LibraryScope> LibraryScopeFromContext(const base::Context& ctx);

struct RemoteMedia {
  std::string ID;
  std::string ContentIdentity;  // omitted when empty
  std::string Name;
  std::string MIMEType;
  std::string MediaType;
  std::string MediaFormat;  // omitted when empty, as every field down to Size
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string Author;
  std::int64_t ChapterCount = 0;
  std::string Container;
  std::string VideoCodec;
  std::string AudioCodec;
  std::uint64_t DurationMS = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint64_t Size = 0;
  bool Available = false;
  bool DirectPlay = false;
  bool ConversionCandidate = false;  // omitted when empty, as every field below
  std::uint8_t Rating = 0;
  std::vector<std::string> Tags;
  std::vector<std::string> Playlists;
  bool HasThumbnail = false;
  bool Invalid = false;
  std::string InvalidReason;
  std::string Unsupported;  // "unsupportedReason"
  std::int64_t LastPlayedUnixMS = 0;
  std::uint64_t ResumePositionMS = 0;
  bool Completed = false;
  std::uint64_t PlaybackRevision = 0;
  // Never serialised: for the server's own rules.
  std::optional<mediacompat::Plan> CompatibilityPlan;
  mediacompat::SourceProfile SourceProfile;
};
void to_json(nlohmann::ordered_json& j, const RemoteMedia& m);

struct CataloguePage {
  std::optional<std::vector<RemoteMedia>> Items;
  std::int64_t Total = 0;
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  std::uint64_t Generation = 0;
};
void to_json(nlohmann::ordered_json& j, const CataloguePage& p);

struct RemotePlaylist {
  std::string ID;
  std::string Name;
  std::optional<std::vector<RemoteMedia>> Items;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
};
void to_json(nlohmann::ordered_json& j, const RemotePlaylist& p);

struct RemotePlaylistCollection {
  std::optional<std::vector<RemotePlaylist>> Items;
};
void to_json(nlohmann::ordered_json& j, const RemotePlaylistCollection& c);

struct RemoteMediaMarker {
  std::optional<localisation::Message> NameIdentity;
  std::string ID;
  std::string AssetID;
  std::string Name;
  std::uint64_t PositionMS = 0;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
};
void to_json(nlohmann::ordered_json& j, const RemoteMediaMarker& m);

struct RemoteMediaSkipScene {
  std::optional<localisation::Message> NameIdentity;
  std::string ID;
  std::string AssetID;
  std::string Name;
  std::uint64_t StartMS = 0;
  std::uint64_t EndMS = 0;
  bool Enabled = false;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
};
void to_json(nlohmann::ordered_json& j, const RemoteMediaSkipScene& s);

struct RemoteSavedPlaybackSession {
  std::optional<localisation::Message> NameIdentity;
  std::string ID;
  std::string AssetID;
  std::string Name;
  std::uint64_t PositionMS = 0;
  bool HasA = false;
  std::uint64_t APositionMS = 0;
  bool HasB = false;
  std::uint64_t BPositionMS = 0;
  bool RepeatEnabled = false;
  bool CustomPlayback = false;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
};
void to_json(nlohmann::ordered_json& j, const RemoteSavedPlaybackSession& s);

struct RemoteSavedMoments {
  std::optional<std::vector<RemoteMediaMarker>> Markers;
  std::optional<std::vector<RemoteSavedPlaybackSession>> Sessions;
  std::optional<std::vector<RemoteMediaSkipScene>> SkipScenes;
};
void to_json(nlohmann::ordered_json& j, const RemoteSavedMoments& m);

// A request body: read strictly (unknown keys, wrong types, trailing data
// refused).
struct RemoteSavePlaybackSessionRequest {
  std::string Name;
  std::uint64_t PositionMS = 0;
  bool HasA = false;
  std::uint64_t APositionMS = 0;
  bool HasB = false;
  std::uint64_t BPositionMS = 0;
  bool RepeatEnabled = false;
  bool CustomPlayback = false;
};
base::Result<RemoteSavePlaybackSessionRequest> ReadRemoteSavePlaybackSessionRequest(std::string_view json);

struct RemotePlaybackCheckpoint {
  std::int64_t LastPlayedUnixMS = 0;
  std::uint64_t ResumePositionMS = 0;
  std::uint64_t DurationMS = 0;
  bool Completed = false;
  std::uint64_t Revision = 0;
  std::string SessionID;  // omitted when empty
};
void to_json(nlohmann::ordered_json& j, const RemotePlaybackCheckpoint& c);

struct RemotePlaybackUpdate {
  std::string SessionID;
  std::uint64_t Revision = 0;
  std::uint64_t PositionMS = 0;
  std::uint64_t DurationMS = 0;
  bool Completed = false;
  std::string Reason;  // omitted when empty
};
void to_json(nlohmann::ordered_json& j, const RemotePlaybackUpdate& u);
base::Result<RemotePlaybackUpdate> ReadRemotePlaybackUpdate(std::string_view json);

// Data is wiped when the record goes.
struct ThumbnailSource {
  std::string Data;
  std::string MIMEType;
  ThumbnailSource() = default;
  ThumbnailSource(std::string data, std::string mimeType) : Data(std::move(data)), MIMEType(std::move(mimeType)) {}
  ThumbnailSource(ThumbnailSource&& other) noexcept;
  ThumbnailSource& operator=(ThumbnailSource&& other) noexcept;
  ThumbnailSource(const ThumbnailSource&) = delete;
  ThumbnailSource& operator=(const ThumbnailSource&) = delete;
  ~ThumbnailSource();
};

// The required host.
class Authority {
public:
  virtual ~Authority() = default;
  // True only while the host is unlocked under exactly this epoch.
  virtual bool IsUnlocked(std::uint64_t epoch) = 0;
  virtual base::Result<MediaSource> OpenRemoteMedia(const base::Context& ctx, std::string_view mediaID,
                                                    std::uint64_t epoch) = 0;
  // Never fails; the host decides which categories it keeps.
  virtual void RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                                      const diagnostics::Fields& fields) = 0;
  virtual base::Result<CataloguePage> RemoteCatalogue(const base::Context& ctx, std::string_view query,
                                                      std::int64_t offset, std::int64_t limit,
                                                      std::uint64_t epoch) = 0;
  // Any error means to a client that there is no such item.
  virtual base::Result<servermode::RemoteMedia> RemoteMedia(const base::Context& ctx, std::string_view mediaID,
                                                            std::uint64_t epoch) = 0;
  virtual base::Result<ThumbnailSource> RemoteThumbnail(const base::Context& ctx, std::string_view mediaID,
                                                        std::uint64_t epoch) = 0;
  virtual std::uint64_t SecurityEpoch() = 0;
  virtual base::Status VerifyPassword(const base::Context& ctx, base::ByteView password, std::uint64_t epoch) = 0;
};

class ScopedPasswordAuthority {
public:
  virtual ~ScopedPasswordAuthority() = default;
  // ErrAuthenticationFailed for a wrong password, ErrUnavailable while
  // locked, ErrAuthenticationTimedOut when the check ran out of time.
  virtual base::Result<LibraryScope> AuthenticateLibraryScope(const base::Context& ctx, base::ByteView password,
                                                              std::uint64_t epoch) = 0;
};

class ActiveLibraryScopeAuthority {
public:
  virtual ~ActiveLibraryScopeAuthority() = default;
  virtual LibraryScope ActiveLibraryScope() = 0;
};

class LogicalFolderAuthority {
public:
  virtual ~LogicalFolderAuthority() = default;
  virtual base::Result<LogicalFolderTree> RemoteLogicalFolders(const base::Context& ctx, std::uint64_t epoch) = 0;
};

class PlaylistAuthority {
public:
  virtual ~PlaylistAuthority() = default;
  virtual base::Result<RemotePlaylistCollection> RemotePlaylists(const base::Context& ctx, std::uint64_t epoch) = 0;
};

class RatingAuthority {
public:
  virtual ~RatingAuthority() = default;
  virtual base::Result<RemoteMedia> UpdateRemoteRating(const base::Context& ctx, std::string_view mediaID,
                                                       std::uint8_t rating, std::uint64_t epoch) = 0;
};

class ThumbnailFrameAuthority {
public:
  virtual ~ThumbnailFrameAuthority() = default;
  virtual base::Result<ThumbnailSource> RemoteThumbnailFrame(const base::Context& ctx, std::string_view mediaID,
                                                             int frame, std::uint64_t epoch) = 0;
};

class ThumbnailRegenerationAuthority {
public:
  virtual ~ThumbnailRegenerationAuthority() = default;
  virtual base::Status QueueRemoteThumbnailRegeneration(const base::Context& ctx, std::string_view mediaID,
                                                        std::uint64_t epoch) = 0;
};

class ImageAuthority {
public:
  virtual ~ImageAuthority() = default;
  virtual base::Result<MediaSource> OpenRemoteImage(const base::Context& ctx, std::string_view mediaID,
                                                    std::uint64_t epoch) = 0;
};

class SavedMomentsAuthority {
public:
  virtual ~SavedMomentsAuthority() = default;
  virtual base::Result<RemoteMediaMarker> AddRemoteMediaMarker(const base::Context& ctx, std::string_view mediaID,
                                                               std::uint64_t positionMS, const std::string& name,
                                                               std::uint64_t epoch) = 0;
  virtual base::Result<RemoteMediaSkipScene> AddRemoteMediaSkipScene(const base::Context& ctx,
                                                                     std::string_view mediaID, std::uint64_t startMS,
                                                                     std::uint64_t endMS, const std::string& name,
                                                                     std::uint64_t epoch) = 0;
  virtual base::Status DeleteRemoteMediaMarker(const base::Context& ctx, std::string_view mediaID,
                                               std::string_view markerID, std::uint64_t epoch) = 0;
  virtual base::Status DeleteRemoteMediaSkipScene(const base::Context& ctx, std::string_view mediaID,
                                                  std::string_view sceneID, std::uint64_t epoch) = 0;
  virtual base::Status DeleteRemotePlaybackSession(const base::Context& ctx, std::string_view mediaID,
                                                   std::string_view sessionID, std::uint64_t epoch) = 0;
  virtual base::Result<servermode::RemoteSavedMoments> RemoteSavedMoments(const base::Context& ctx,
                                                                          std::string_view mediaID,
                                                                          std::uint64_t epoch) = 0;
  virtual base::Result<servermode::RemoteMediaMarker> RenameRemoteMediaMarker(const base::Context& ctx, std::string_view mediaID,
                                                                  std::string_view markerID, const std::string& name,
                                                                  std::uint64_t epoch) = 0;
  virtual base::Result<RemoteSavedPlaybackSession> RenameRemotePlaybackSession(const base::Context& ctx,
                                                                               std::string_view mediaID,
                                                                               std::string_view sessionID,
                                                                               const std::string& name,
                                                                               std::uint64_t epoch) = 0;
  virtual base::Result<RemoteSavedPlaybackSession> SaveRemotePlaybackSession(
      const base::Context& ctx, std::string_view mediaID, const RemoteSavePlaybackSessionRequest& request,
      std::uint64_t epoch) = 0;
  virtual base::Result<RemoteMediaSkipScene> UpdateRemoteMediaSkipScene(const base::Context& ctx,
                                                                        std::string_view mediaID,
                                                                        std::string_view sceneID,
                                                                        std::uint64_t startMS, std::uint64_t endMS,
                                                                        const std::string& name, bool enabled,
                                                                        std::uint64_t epoch) = 0;
};

// A checkpoint result: on ErrStalePlayback the authoritative checkpoint
// comes with the error.
struct CheckpointResult {
  RemotePlaybackCheckpoint Checkpoint;
  base::Error Err;
};

class PlaybackHistoryAuthority {
public:
  virtual ~PlaybackHistoryAuthority() = default;
  virtual base::Result<RemotePlaybackCheckpoint> BeginRemotePlaybackHistory(const base::Context& ctx,
                                                                            std::string_view mediaID,
                                                                            bool startFromBeginning,
                                                                            std::uint64_t epoch) = 0;
  virtual CheckpointResult CheckpointRemotePlayback(const base::Context& ctx, std::string_view mediaID,
                                                    const RemotePlaybackUpdate& update, std::uint64_t epoch) = 0;
};

class CompatibilityAuthority {
public:
  virtual ~CompatibilityAuthority() = default;
  virtual base::Result<CompatibleMediaSource> OpenRemoteCompatibleMedia(const base::Context& ctx,
                                                                        std::string_view mediaID, std::uint64_t epoch,
                                                                        const mediacompat::Plan& plan) = 0;
};

class FinalisedCompatibilityAuthority {
public:
  virtual ~FinalisedCompatibilityAuthority() = default;
  virtual base::Result<CompatibleMediaSource> PrepareRemoteCompatibleMedia(const base::Context& ctx,
                                                                           std::string_view mediaID,
                                                                           std::uint64_t epoch,
                                                                           const mediacompat::Plan& plan) = 0;
};

class CompatibilityInspectionAuthority {
public:
  virtual ~CompatibilityInspectionAuthority() = default;
  virtual base::Result<mediacompat::SourceProfile> InspectRemoteMedia(const base::Context& ctx,
                                                                      std::string_view mediaID,
                                                                      std::uint64_t epoch) = 0;
};

class CompatibleReplayStorage {
public:
  virtual ~CompatibleReplayStorage() = default;
  // "" means the system's temporary folder.
  virtual std::string CompatibleReplayDirectory() = 0;
};

// The Shared Vault ceremony's host side, answering the vault routes. Each
// operation gets the request's context (which carries the peer address,
// below) and, last, the security epoch of the server's run. Byte buffers the
// server passes in are overwritten after the call; the host copies what it
// keeps.
class VaultAuthority {
public:
  virtual ~VaultAuthority() = default;
  virtual base::Result<VaultMergeSummary> AuthenticateVaultOffer(const base::Context& ctx,
                                                                 const VaultAuthenticateRequest& request,
                                                                 base::ByteView password, std::uint64_t epoch) = 0;
  virtual base::Result<VaultBindResponse> BindVaultOffer(const base::Context& ctx, const VaultBindRequest& request,
                                                         std::uint64_t epoch) = 0;
  virtual base::Result<servermode::VaultCeremonyStatus> ConfirmVaultCompletion(const base::Context& ctx,
                                                                   const VaultCompleteRequest& request,
                                                                   std::uint64_t epoch) = 0;
  virtual base::Result<servermode::VaultCeremonyStatus> ConfirmVaultJoiner(const base::Context& ctx,
                                                               const VaultConfirmRequest& request,
                                                               std::uint64_t epoch) = 0;
  virtual base::Result<VaultMergeResponse> MergeVaultOffer(const base::Context& ctx, const VaultMergeRequest& request,
                                                           std::uint64_t epoch) = 0;
  virtual base::Result<VaultOfferPublic> PublicVaultOffer(const base::Context& ctx, std::uint64_t epoch) = 0;
  virtual base::Result<servermode::VaultCeremonyStatus> VaultCeremonyStatus(const base::Context& ctx,
                                                                const VaultStatusRequest& request,
                                                                std::uint64_t epoch) = 0;
};

// The address a vault request came from, as the host compares it with the
// address that bound its offer: the IP alone (no port), an IPv4-mapped IPv6
// address as its IPv4 form.
std::string vaultPeerAddress(const httpserver::Endpoint& remote);
base::Context WithVaultPeer(const base::Context& ctx, std::string address);
// "" when the context carries none.
std::string VaultPeerFromContext(const base::Context& ctx);

// The extension E of the host, or null: asked at the moment it is needed.
template <typename E>
E* HostExtension(Authority* host) {
  return dynamic_cast<E*>(host);
}

}  // namespace zelvane::servermode
