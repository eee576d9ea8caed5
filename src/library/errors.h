// The library's error values that callers test for by identity. The
// localised ones carry the key the frontend translates; the plain ones are
// text only.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "localisation/localisation.h"

namespace zelvane::library {

inline const base::Error ErrProfileLocked = localisation::Identify(
    base::NewError("library: profile is locked"), "errors.manage_media.library_profile_is_locked");
inline const base::Error ErrInvalidHostAuthorisation = base::NewError("library: invalid host authorisation");
inline const base::Error ErrOriginalStorageUnavailable = localisation::Identify(
    base::NewError("Original storage location is unavailable"),
    "errors.recovery.original_storage_location_is_unavailable");
inline const base::Error ErrLifecycleWorkIncomplete = localisation::Identify(
    base::NewError(
        "media lifecycle operation refused because managed work is incomplete or identity is unresolved"),
    "errors.recovery.media_lifecycle_operation_refused_because_managed_work_is_incomplete_or");
inline const base::Error ErrLifecycleWorkspaceReview = localisation::Identify(
    base::NewError("media lifecycle operation refused because an External Workspace copy requires review"),
    "errors.recovery.media_lifecycle_operation_refused_because_an_external_workspace_copy_requires");
inline const base::Error ErrFastConcealPathExposed = localisation::Identify(
    base::NewError("Fast Conceal verification failed because the original path is still exposed"),
    "errors.manage_media.fast_conceal_verification_failed_because_the_original_path_is_still");
inline const base::Error ErrSecureProviderConsentRequired =
    localisation::Identify(base::NewError("secure playback provider consent is required"),
                           "errors.player.secure_playback_provider_consent_is_required");
inline const base::Error ErrNoSecureProvider =
    localisation::Identify(base::NewError("no compatible installed secure playback provider is available"),
                           "errors.player.no_compatible_installed_secure_playback_provider_is_available");
inline const base::Error ErrSecurePrebufferNotReached = localisation::Identify(
    base::NewError("secure playback preparation did not reach the required VLC prebuffer"),
    "errors.player.secure_playback_preparation_did_not_reach_the_required_vlc_prebuffer");

inline const base::Error ErrProfileExists = base::NewError("library: profile already exists");
inline const base::Error ErrProfileMissing = base::NewError("library: profile does not exist");
// A Family session asked for what only the Full Library may do.
inline const base::Error ErrFullScopeRequired = base::NewError("library: this action requires Full Library access");
inline const base::Error ErrFamilyPasswordSame =
    base::NewError("library: Full Library and Family Library passwords must be different");
inline const base::Error ErrAutomaticLockRange =
    base::NewError("library: automatic lock duration must be between 1 and 999 minutes");
inline const base::Error ErrSourceChanged = base::NewError("library: source changed after confirmation");
inline const base::Error ErrOperationPaused = base::NewError("library: operation paused at a safe file boundary");
inline const base::Error ErrStalePlaybackUpdate = base::NewError("library: stale playback update");
inline const base::Error ErrInvalidFileSize = base::NewError("library: invalid file size");
inline const base::Error ErrDestinationPathEmpty = base::NewError("destination path is empty");
inline const base::Error ErrNeedsKeyFromAnotherComputer = base::NewError("library: needs a key from another computer");
inline const base::Error ErrMediaTemporarilyUnavailable =
    base::NewError("library: media source is temporarily unavailable");
// The recovery file would sit beside the profile it opens: whoever reads
// the data folder would hold both halves.
inline const base::Error ErrRecoveryInDataFolder = localisation::Identify(
    base::NewError("library: recovery file cannot be saved in the library's data folder"),
    "errors.recovery.library_recovery_file_cannot_be_saved_in_the_library_data_folder");

// A recovery file path from the page that does not begin with "/": never
// resolved against the process's working folder.
inline const base::Error ErrRecoveryPathNotAbsolute = base::NewError("library: recovery file path must be absolute");
// Storage roots and the paths inside them.
inline const base::Error ErrPathOutsideRoot = base::NewError("library: path outside configured root");
inline const base::Error ErrInvalidOpaqueAssetName = base::NewError("library: invalid opaque asset name");
// A folder path from the page or a peer that does not begin with "/": it is
// never resolved against the process's working folder.
inline const base::Error ErrPathNotAbsolute = base::NewError("library: folder path must be absolute");
inline const base::Error ErrRootNotFolder = base::NewError("library: configured root is not a folder");
inline const base::Error ErrPromotionBlocked =
    base::NewError("library: finish or cancel saved media work before promoting this folder");
inline const base::Error ErrFolderAlreadyCovered =
    base::NewError("library: folder is already covered by another configured root");
inline const base::Error ErrRebindNotFolder = base::NewError("library: reconciliation location is not an accessible folder");
inline const base::Error ErrRebindNoStableIdentity =
    base::NewError("library: reconciliation location has no stable volume identity");
inline const base::Error ErrRebindNoKnownObjects =
    base::NewError("library: reconciliation location contains none of this root's known protected objects");
// The organisation features' plain errors, shown by the frontend unchanged.
inline const base::Error ErrInvalidSearchRequest = base::NewError("library: invalid search request");
inline const base::Error ErrTagNameExists = base::NewError("library: a tag with that name already exists");
inline const base::Error ErrInvalidTagAction = base::NewError("library: invalid tag action");
inline const base::Error ErrSmartCollectionNameExists =
    base::NewError("library: a Smart Collection with that name already exists");
// One value with the Family gate's refusal, so callers may test for either.
inline const base::Error& ErrFullLibraryRequired = ErrFullScopeRequired;
// A protected object that is a folder, a link or another irregular file.
inline const base::Error ErrProtectedObjectUnavailable = base::NewError("library: protected object unavailable");

// The rest of the package's plain values, one each, for the features that
// raise them; callers test for them by identity.
// Protection, folders and roots.
inline const base::Error ErrInvalidProtectionMode = base::NewError("library: invalid protection mode");
inline const base::Error ErrInsufficientSecureSpace =
    base::NewError("library: insufficient free space for the current Secure Mode file");
inline const base::Error ErrFastModeRemovalNeedsRestore = base::NewError(
    "Fast Mode cannot be removed from the library without first restoring its exact original bytes");
inline const base::Error ErrOriginalFilenameExists = base::NewError("Original filename already exists");
// Organisation.
inline const base::Error ErrPlaylistNameRequired = base::NewError("library: playlist name is required");
inline const base::Error ErrAlreadyInPlaylist = base::NewError("library: item is already in this playlist");
inline const base::Error ErrPlaylistOrderMismatch = base::NewError("library: playlist order does not match its items");
inline const base::Error ErrMarkerName = base::NewError("library: marker name must contain 1 to 120 characters");
inline const base::Error ErrSessionName = base::NewError("library: session name must contain 1 to 120 characters");
inline const base::Error ErrSkipSceneName =
    base::NewError("library: skip scene name must contain 1 to 120 characters");
inline const base::Error ErrSkipSceneEnd = base::NewError("library: skip scene end must be later than its start");
inline const base::Error ErrTooManySkipScenes = base::NewError("library: a video can contain at most 512 skip scenes");
// Playback, books and conversion.
inline const base::Error ErrBookFormatUnsupported = base::NewError("library: book format is not supported");
inline const base::Error ErrConverterStalled = base::NewError("compatible playback: converter stalled");
inline const base::Error ErrCastTemporaryCapacity =
    base::NewError("compatible cast: insufficient managed temporary capacity");
inline const base::Error ErrCastProgressStalled = base::NewError("compatible cast: ffmpeg progress stalled");
inline const base::Error ErrCastOutputEmpty = base::NewError("compatible cast: final output is empty");
// Thumbnails.
inline const base::Error ErrPrimaryThumbnailCacheUnavailable =
    base::NewError("library: primary thumbnail cache unavailable");
inline const base::Error ErrThumbnailCacheEntryCorrupt = base::NewError("library: thumbnail cache entry is corrupt");
inline const base::Error ErrInvalidThumbnailCacheLocation =
    base::NewError("library: invalid thumbnail cache location");
inline const base::Error ErrThumbnailFallbackFull = base::NewError("library: local thumbnail fallback is full");
inline const base::Error ErrThumbnailRegenerationRunning =
    base::NewError("library: thumbnail regeneration is already running");
inline const base::Error ErrCurrentThumbnailUnavailable = base::NewError("library: a current thumbnail is unavailable");
inline const base::Error ErrThumbnailIdentityAmbiguous =
    base::NewError("library: thumbnail asset identity is ambiguous");
inline const base::Error ErrThumbnailsUnsupported = base::NewError("library: media type does not support thumbnails");
// Key ring, workspaces and their external player.
inline const base::Error ErrAlreadyMainKey = base::NewError("library: Secure Mode object already uses the Main key");
inline const base::Error ErrSelectProtectedAsset = base::NewError("library: select at least one protected asset");
inline const base::Error ErrWorkspaceOutputCollision = base::NewError("library: workspace output collision");
inline const base::Error ErrWorkspaceFreeSpace = base::NewError("library: insufficient workspace free space");
inline const base::Error ErrWorkspaceStorageUnavailable = base::NewError("library: workspace storage is unavailable");
inline const base::Error ErrWorkspaceFileChanged =
    base::NewError("library: workspace file changed during re-protection");
inline const base::Error ErrWorkspaceState = base::NewError("library: workspace is not in the required state");
inline const base::Error ErrChooseExternalPlayer =
    base::NewError("library: choose a separately installed external player");
// Recovery.
inline const base::Error ErrMovedMediaNotFound = base::NewError("library: moved protected media was not found");
inline const base::Error ErrProtectedMediaStillAvailable =
    base::NewError("library: the catalogue's protected media is still available at its current location");
inline const base::Error ErrProtectedMediaMismatch =
    base::NewError("library: protected media does not match the existing catalogue record");
inline const base::Error ErrProtectedMediaPresent = base::NewError("protected media is already present in the library");
// The reconnect and adopt of found protected media until recovery lands.
inline const base::Error ErrRecoveryNotAvailable = base::NewError("not available yet");
inline const base::Error ErrRecoverableMediaNotFound = base::NewError("recoverable protected media was not found");
inline const base::Error ErrProtectedFileValidation = base::NewError("protected file validation failed");
inline const base::Error ErrDuplicateAssetIdentity =
    base::NewError("more than one protected file claims the same asset identity");

// Values of the package that single features use.
// Subtitle files counted in folder views.
inline const std::set<std::string, std::less<>> subtitleExtensions = {".ass", ".srt", ".ssa", ".sub", ".txt", ".vtt"};
// Default names of markers, saved sessions and skip scenes (RE2 syntax).
inline constexpr std::string_view markerNamePattern = "^Marker ([1-9][0-9]*)$";
inline constexpr std::string_view sessionNamePattern = "^Session ([1-9][0-9]*)$";
inline constexpr std::string_view skipSceneNamePattern = "^Skip Scene ([1-9][0-9]*)$";
// One SRT cue time, for the conversion to WebVTT.
inline constexpr std::string_view srtTimestampPattern = R"(^(\d{1,3}):([0-5]\d):([0-5]\d),(\d{3})$)";
// Offline Shared Vault passphrases: base32 over this alphabet, no padding.
inline constexpr std::string_view offlinePassphraseAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace zelvane::library
