// The thumbnail job as far as critical media work and the lock need to see
// it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.h"
#include "base/error.h"

namespace zelvane::library {

inline constexpr std::string_view kThumbnailCacheVersion = "quarn18.4-cache-v1";
inline constexpr std::string_view kThumbnailPrimary = "primary";
inline constexpr std::string_view kThumbnailFallback = "fallback";
// The fallback root's cap and the fixed estimate each new frame counts for.
inline constexpr std::uint64_t kThumbnailFallbackCap = 256ull << 20;
inline constexpr std::uint64_t kThumbnailFallbackFrameEstimate = 512ull << 10;

// One frame to store: its position (0 for the chosen image) and its PNG.
struct thumbnailFramePayload {
  std::uint8_t position = 0;
  base::Bytes image;
};

// What the cache settings show; counted from the catalogue's records only.
struct ThumbnailCacheStatus {
  std::string Location;
  std::string DefaultLocation;
  std::string PrimaryState;
  bool UsingCustom = false;
  bool UsingFallback = false;
  std::uint64_t ApproximateBytes = 0;
  std::int64_t ApproximateFiles = 0;
  std::uint64_t FallbackBytes = 0;
  std::int64_t FallbackFiles = 0;
  std::int64_t LegacyRecords = 0;
  std::string CacheVersion;
};
void to_json(nlohmann::ordered_json& j, const ThumbnailCacheStatus& s);

// The root check of a cache folder: created (0700) and proved writable by
// a probe file that is flushed and removed again.
base::Status validateThumbnailCacheRoot(const std::string& path);
// Writes a sealed frame as root/<first two of id>/<id>.zvtc through a
// private temporary, flushed and renamed, with the folder flushed after.
base::Status writeThumbnailCacheBlob(const std::string& root, const std::string& cacheID, base::ByteView blob);
// The frame file's path in a root.
std::string thumbnailFramePath(const std::string& root, const std::string& cacheID);
// The associated data that binds a frame file to its reference.
base::Bytes thumbnailFrameContext(std::string_view assetID, std::string_view cacheID, unsigned index,
                                  unsigned position);
// True when the two paths name one folder: the same device and inode, or,
// when either cannot be examined, the same clean path.
bool sameThumbnailFolder(const std::string& a, const std::string& b);

// The code word of a thumbnail failure ("GenerationFailed" for none).
std::string thumbnailErrorCode(const base::Error& err);

struct thumbnailJobState {
  std::string StatusState;
  bool StatusCancellable = false;
  std::string StopReason;
  // The asset whose thumbnail is being generated; empty between items.
  std::string CurrentAsset;
  // Cancels the job and the item being generated; empty when none runs.
  std::function<void()> cancelCurrent;
};

// Guarded by the Service's thumbnailMu.
struct thumbnailState {
  std::shared_ptr<thumbnailJobState> thumbnailJob;
  std::map<std::string, std::string> thumbnailFailures;
};

}  // namespace zelvane::library
