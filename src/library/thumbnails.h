// The thumbnail system as the library runs it: the job record and its
// queue, the status records the shell shows, the frame cache's records and
// the error code words.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "catalogue/assets.h"
#include "catalogue/media_index.h"
#include "catalogue/settings.h"
#include "catalogue/thumbnails.h"
#include "base/io.h"
#include "diagnostics/value.h"
#include "thumbnail/extractor.h"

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

// The status of the current or last thumbnail job.
struct ThumbnailJobStatus {
  std::string ID;  // left out when empty
  std::string State;
  std::int64_t Total = 0;
  std::int64_t Completed = 0;
  std::int64_t Failed = 0;
  std::int64_t Skipped = 0;
  std::string CurrentAsset;  // left out when empty
  std::string CurrentName;   // left out when empty
  std::int64_t Pending = 0;
  bool Cancellable = false;
  std::string LastErrorCode;  // left out when empty
};
void to_json(nlohmann::ordered_json& j, const ThumbnailJobStatus& s);

struct ThumbnailSystemStatus {
  thumbnail::Capability Capability;
  std::string AlgorithmVersion;
  ThumbnailJobStatus Job;
};
void to_json(nlohmann::ordered_json& j, const ThumbnailSystemStatus& s);

// ConfigureThumbnailProvider's answer: the status on every path, with the
// error when there is one.
struct ThumbnailProviderOutcome {
  ThumbnailSystemStatus Status;
  base::Error Err;
};

// How an id was resolved to the item whose thumbnail is meant: the
// canonical id, the lookup path word, the asset and the error.
struct thumbnailResolution {
  std::string canonical;
  std::string path;
  catalogue::Asset asset;
  base::Error err;
};

// The change fingerprint of a plain file and the asset record that stands
// for it.
std::array<std::uint8_t, 32> unprotectedSourceFingerprint(const catalogue::IndexedMedia& entry);
catalogue::Asset unprotectedThumbnailAsset(const catalogue::IndexedMedia& entry);
// The 13 diagnostic fields of one resolution.
diagnostics::Fields thumbnailLookupDiagnostic(std::string_view requested, const thumbnailResolution& r);

// One item's source during its generation.
struct thumbnailSource {
  std::string AssetID;
  std::string Token;  // empty for embedded artwork
  std::string URL;
  std::string MIMEType;
  std::uint64_t DurationMS = 0;
  std::array<std::uint8_t, 32> Fingerprint{};
};

struct thumbnailEmbedded {
  base::Bytes art;  // the artwork or cover; empty when none
  thumbnailSource source;
  bool found = false;
};

// The frame engine as the job calls it.
struct thumbnailGenerationHooks {
  std::function<thumbnail::Extractor::Generated(const base::Context&, std::string_view, std::uint64_t)> generate;
  std::function<base::Result<std::uint64_t>(const base::Context&, std::string_view)> probeDuration;
};

// The per-item thumbnail state the window shows.
struct ThumbnailAssetStatus {
  std::string State;
  std::string ErrorCode;  // left out when empty; only with "failed"
  bool Regeneratable = false;
};
void to_json(nlohmann::ordered_json& j, const ThumbnailAssetStatus& s);

// The decrypted PNG of an image session: the session's only closer, which
// wipes it. Reads and the wipe are serialised, since the loopback server
// reads from its own threads while the library may close at any time.
class wipingReaderAt final : public base::ReaderAt, public base::Closer {
public:
  explicit wipingReaderAt(base::Bytes image);
  ~wipingReaderAt() override;
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override EXCLUDES(mu_);
  base::Status Close() override EXCLUDES(mu_);

private:
  mutable base::Mutex mu_;
  base::Bytes image_ GUARDED_BY(mu_);
};

// A thumbnail record ready to deliver, with the settings its frames are
// read under.
struct thumbnailDeliverable {
  bool notDeliverable = false;
  bool stale = false;  // made by another algorithm version
  catalogue::ThumbnailRecord record;
  catalogue::QUARN7SettingsPrivate settings;
};

// Overwrite an asset's artwork and cover, or a record's inline images, with
// zeros.
void wipeThumbnailArt(catalogue::Asset& a);
void wipeThumbnailRecordImages(catalogue::ThumbnailRecord& r);
// The version-2 record of freshly written frames.
catalogue::ThumbnailRecord newThumbnailRecord(const std::string& assetID,
                                              const std::array<std::uint8_t, 32>& fingerprint,
                                              std::uint64_t durationMS,
                                              const std::vector<catalogue::ThumbnailFrameRef>& frames);

// The root check of a cache folder: created (0700) and proved writable by
// a probe file that is flushed and removed again.
base::Status validateThumbnailCacheRoot(const std::string& path);
// Writes a sealed frame as root/<first two of id>/<id>.zvtc through a
// private temporary, flushed and renamed, with the folder flushed after.
base::Status writeThumbnailCacheBlob(const std::string& root, const std::string& cacheID, base::ByteView blob);
// A cache id is 32 lower-case hex, so a stored reference never names a
// path of its own.
bool thumbnailCacheID(std::string_view id);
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

// The in-memory job; never persisted. Every field is guarded by the
// Service's thumbnailMu.
struct thumbnailJobState {
  std::string ID;
  std::string StatusState;
  bool StatusCancellable = false;
  // The word the job was cancelled with, if any.
  std::string StopReason;
  std::int64_t Total = 0, Completed = 0, Failed = 0, Skipped = 0;
  // The item being generated, in its queued form; empty between items.
  std::string CurrentAsset;
  std::string CurrentName;
  std::string LastErrorCode;
  std::deque<std::string> pending;
  // The job's own context, derived from the Service's thumbnail context
  // (which Shutdown cancels), and its cancel.
  base::Context ctx;
  base::CancelFunc cancel;
  // Cancels the item in progress; empty between items.
  std::function<void()> cancelCurrent;

  ThumbnailJobStatus status() const;
};

// Guarded by the Service's thumbnailMu.
struct thumbnailState {
  thumbnailState();
  std::shared_ptr<thumbnailJobState> thumbnailJob;
  std::map<std::string, std::string> thumbnailFailures;
  // No new item starts before this (playback pre-emption).
  std::chrono::steady_clock::time_point thumbnailResumeAfter{};
  // The jobs the worker thread has still to run, oldest first; and whether
  // it is to stop.
  std::deque<std::shared_ptr<thumbnailJobState>> runQueue;
  bool stopping = false;
  base::CondVar wake;
  // The parent of every job context; Shutdown cancels it.
  base::Context background;
  base::CancelFunc cancelBackground;
};

}  // namespace zelvane::library
