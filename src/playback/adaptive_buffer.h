// A paged read-ahead cache in front of a slow random-access source (a
// protected container decrypted chunk by chunk): pages load on demand, a
// background task loads a window ahead of the last read, the cache can be
// warmed before a player starts, and it holds at most its capacity, evicting
// the least recently used page. Every dropped page is zeroed, so no
// decrypted media stays in memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "playback/buffer_state.h"

namespace zelvane::playback {

inline constexpr std::int64_t kAdaptivePageBytes = 4194304;
// The one ceiling on the external player's prebuffer: the raise of the
// initial fill and of the capacity stop here, and the external player's
// required prebuffer uses the same value, so a large file never holds more
// decrypted data than this and the two never disagree.
inline constexpr std::int64_t kMaxPrebufferBytes = 402653184;

struct AdaptiveBufferPolicy {
  std::int64_t PageBytes = 0;
  std::int64_t InitialBytes = 0;
  std::int64_t CapacityBytes = 0;
  std::int64_t ReadAheadBytes = 0;

  bool operator==(const AdaptiveBufferPolicy&) const = default;
};

// Sizes the cache from the file size and the media duration (0 = unknown).
AdaptiveBufferPolicy PlanAdaptiveBuffer(std::int64_t size, std::uint64_t durationMS);
// Raises the initial fill (and the capacity with it) to at least
// min(minimum, size, kMaxPrebufferBytes).
AdaptiveBufferPolicy RequireInitialBuffer(AdaptiveBufferPolicy policy, std::int64_t size, std::int64_t minimum);
// The external player's required prebuffer: a twentieth of the size,
// rounded up, capped by kMaxPrebufferBytes.
std::int64_t ExternalPlayerPrebufferBytes(std::int64_t size);

class AdaptiveBufferedReaderAt final : public base::ReaderAt,
                                       public base::Closer,
                                       public BufferReporter,
                                       public BufferWarmer {
public:
  // ErrInvalidAsset for a missing source or a negative size.
  static base::Result<std::shared_ptr<AdaptiveBufferedReaderAt>> New(std::shared_ptr<const base::ReaderAt> source,
                                                                     std::int64_t size,
                                                                     AdaptiveBufferPolicy policy);
  ~AdaptiveBufferedReaderAt() override;

  base::IOResult ReadAt(base::MutableByteView dst, std::int64_t off) const override;
  WarmResult Warm(const base::Context& ctx) const override;
  BufferSnapshot PlaybackBufferSnapshot(std::int64_t start, std::int64_t length) const override;
  // Waits for loads in progress, then drops every page. Never fails.
  base::Status Close() override;

  const AdaptiveBufferPolicy& Policy() const { return policy_; }
  std::int64_t Size() const { return size_; }

  struct Private;
  AdaptiveBufferedReaderAt(Private, std::shared_ptr<const base::ReaderAt> source, std::int64_t size,
                           AdaptiveBufferPolicy policy);

private:
  struct PageData;
  struct Entry {
    std::shared_ptr<const PageData> data;
    std::uint64_t used = 0;
  };
  struct Load {
    bool done = false;
    base::Error err;
  };
  struct Window {
    std::int64_t start = 0;
    std::int64_t end = 0;
  };
  struct PageResult {
    std::shared_ptr<const PageData> page;
    base::Error err;
  };

  // Loads (or finds) a page and returns it pinned: a reader holds its page
  // from the load to the copy, so an eviction in between never turns into
  // a false end of data.
  PageResult ensurePage(const base::Context& ctx, std::int64_t index, bool prefetch) const;
  void evictLocked(std::int64_t keep) const;
  void schedulePrefetch(std::int64_t end) const;
  void prefetchLoop() const;

  const std::shared_ptr<const base::ReaderAt> source_;
  const std::int64_t size_;
  const AdaptiveBufferPolicy policy_;

  mutable std::mutex mu_;
  mutable std::condition_variable loadsChanged_;
  mutable std::map<std::int64_t, Entry> pages_;
  mutable std::map<std::int64_t, std::shared_ptr<Load>> inflight_;
  mutable std::uint64_t sequence_ = 0;
  mutable std::int64_t sourceBytes_ = 0;
  mutable std::uint64_t cacheHits_ = 0;
  mutable std::uint64_t demandMisses_ = 0;
  mutable std::uint64_t prefetchPages_ = 0;
  mutable bool closed_ = false;
  mutable int loads_ = 0;
  mutable std::optional<Window> requests_;
  mutable std::condition_variable requestsChanged_;

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread prefetcher_;
};

}  // namespace zelvane::playback
