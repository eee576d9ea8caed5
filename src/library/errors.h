// The library's error values that callers test for by identity. The
// localised ones carry the key the frontend translates; the plain ones are
// text only.
#pragma once

#include "base/error.h"
#include "localisation/localisation.h"

namespace zelvane::library {

inline const base::Error ErrProfileLocked = localisation::Identify(
    base::NewError("library: profile is locked"), "errors.manage_media.library_profile_is_locked");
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
// Tag editing waits for the tag service; until it exists a tag change is
// refused rather than reported done.
inline const base::Error ErrTagsUnavailable = base::NewError("library: tag editing is not available yet");

}  // namespace zelvane::library
