// The labels under which the working keys are derived from the master key.
// Fixed once: catalogues, thumbnail caches and server state files written
// under these keys depend on them. All five differ, and every subsystem that
// needs one of these keys derives it through these names.
#pragma once

#include <string_view>

namespace zelvane::library {

inline constexpr std::string_view kCatalogueKeyLabel = "zelvane.library.catalogue-key.v1";
inline constexpr std::string_view kMediaWrapKeyLabel = "zelvane.library.media-wrap-key.v1";
inline constexpr std::string_view kThumbnailCacheKeyLabel = "zelvane.library.thumbnail-cache-key.v1";
inline constexpr std::string_view kServerStateKeyLabel = "zelvane.library.server-state-key.v1";
inline constexpr std::string_view kSessionVerifierLabel = "zelvane.library.session-unlock-verifier.v1";

// The first element of every thumbnail frame file's associated data: names
// the frame cache and its format version 1.
inline constexpr std::string_view kThumbnailFrameLabel = "zelvane.library.thumbnail-cache.1";
static_assert(kThumbnailFrameLabel.size() == 33);

// The Fast Mode sidecar beside a protected object: the HMAC message that
// derives its key from a ring key, and the associated data of its blob.
inline constexpr std::string_view kFastPortabilityKeyLabel = "zelvane.library.fast-portability-key.1";
inline constexpr std::string_view kFastPortabilityLabel = "zelvane.library.fast-portability.1";
static_assert(kFastPortabilityKeyLabel.size() == 38);
static_assert(kFastPortabilityLabel.size() == 34);

}  // namespace zelvane::library
