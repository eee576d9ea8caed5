/*
 * Serves random reads of a slow source from a bounded cache of fixed-size pages and loads ahead of
 * the reader. ReadAt, Warm and the prefetch thread all get pages through ensurePage, which lets
 * one caller load a page while others wait for it. After a read, schedulePrefetch leaves one
 * window for the thread, and a newer window replaces it. One mutex guards the cache, running
 * loads, counters and closed flag, and it is released during source reads. Close sets the flag
 * first, then waits for the thread and the running loads before it drops the pages.
 */
#include "playback/adaptive_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "base/large_buffer.h"
#include "base/parallel.h"
#include "playback/errors.h"

namespace zelvane::playback {

namespace {

constexpr std::int64_t kMiB = 1048576;
// Threads that fill a warm's pages at once.
constexpr std::size_t kWarmThreads = 8;

std::int64_t clampBuffer(std::int64_t v, std::int64_t low, std::int64_t high) {
  if (v < low) return low;
  if (v > high) return high;
  return v;
}

// p % of size, floored, without overflow.
std::int64_t percentOf(std::int64_t size, std::int64_t p) { return (size / 100) * p + ((size % 100) * p) / 100; }

// For a >= 0 and b > 0; unlike (a + b - 1) / b it cannot overflow near the top of the range.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// The start buffer is the larger of 3 % of the file and 30 seconds at its average rate. For 4000
// MiB over two hours these are 120 MiB and about 17 MiB, so initial is 120 MiB, capacity max(200,
// 240) = 240 MiB and read-ahead 120 MiB.
AdaptiveBufferPolicy PlanAdaptiveBuffer(std::int64_t size, std::uint64_t durationMS) {
  AdaptiveBufferPolicy p;
  p.PageBytes = kAdaptivePageBytes;
  if (size <= 0) return p;
  std::int64_t initial = percentOf(size, 3);
  if (durationMS > 0) {
    double bytes30s = static_cast<double>(size) * 30000.0 / static_cast<double>(durationMS);
    auto rate = static_cast<std::int64_t>(bytes30s);
    initial = std::max(initial, rate);
  }
  // The cap at size comes after the clamp, whose lower bound may exceed a small file: for 10 MiB
  // all three amounts end up as 10 MiB.
  initial = std::min(clampBuffer(initial, 32 * kMiB, 256 * kMiB), size);
  std::int64_t capacity = std::max(percentOf(size, 5), initial * 2);
  capacity = std::min(clampBuffer(capacity, 64 * kMiB, 384 * kMiB), size);
  std::int64_t readAhead = std::min(clampBuffer(initial, 32 * kMiB, 128 * kMiB), capacity);
  p.InitialBytes = initial;
  p.CapacityBytes = capacity;
  p.ReadAheadBytes = readAhead;
  return p;
}

AdaptiveBufferPolicy RequireInitialBuffer(AdaptiveBufferPolicy policy, std::int64_t size, std::int64_t minimum) {
  if (size <= 0 || minimum <= 0) return policy;
  // Raises the policy and never lowers it. The request is cut to the file and the prebuffer limit,
  // and capacity follows so that the start buffer still fits.
  std::int64_t want = std::min({minimum, size, kMaxPrebufferBytes});
  policy.InitialBytes = std::max(policy.InitialBytes, want);
  policy.CapacityBytes = std::max(policy.CapacityBytes, policy.InitialBytes);
  return policy;
}

std::int64_t ExternalPlayerPrebufferBytes(std::int64_t size) {
  if (size <= 0) return 0;
  // One twentieth rounded up, so even a 1-byte file asks for 1 byte and not 0.
  return std::min(ceilDiv(size, 20), kMaxPrebufferBytes);
}

// A page's bytes, zeroed when the last holder lets go.
struct AdaptiveBufferedReaderAt::PageData {
  explicit PageData(std::size_t n) : bytes(n) {}
  base::LargeBuffer bytes;
};

// A tag for the constructor, which make_shared has to be able to call; New passes it after
// checking the source and bounding the policy.
struct AdaptiveBufferedReaderAt::Private {};

base::Result<std::shared_ptr<AdaptiveBufferedReaderAt>> AdaptiveBufferedReaderAt::New(
    std::shared_ptr<const base::ReaderAt> source, std::int64_t size, AdaptiveBufferPolicy policy) {
  if (!source || size < 0) return ErrInvalidAsset;
  AdaptiveBufferPolicy p = policy;
  if (p.PageBytes <= 0) p.PageBytes = kAdaptivePageBytes;
  if (p.CapacityBytes < p.PageBytes) p.CapacityBytes = std::min(p.PageBytes, size);
  // With both held to the capacity, a warm asks for no more pages than evictLocked keeps.
  p.InitialBytes = std::min(p.InitialBytes, p.CapacityBytes);
  p.ReadAheadBytes = std::min(p.ReadAheadBytes, p.CapacityBytes);
  return std::make_shared<AdaptiveBufferedReaderAt>(Private{}, std::move(source), size, p);
}

AdaptiveBufferedReaderAt::AdaptiveBufferedReaderAt(Private, std::shared_ptr<const base::ReaderAt> source,
                                                   std::int64_t size, AdaptiveBufferPolicy policy)
    : source_(std::move(source)), size_(size), policy_(policy) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // Started last, because the loop uses ctx_ and the members set before it.
  prefetcher_ = std::thread([this] { prefetchLoop(); });
}

AdaptiveBufferedReaderAt::~AdaptiveBufferedReaderAt() { (void)Close(); }

// Returns the page from the cache, from a load already running, or by loading it here. Call it
// without mu_, which it takes itself. The returned pointer keeps the bytes alive even if the page
// is evicted straight after.
AdaptiveBufferedReaderAt::PageResult AdaptiveBufferedReaderAt::ensurePage(const base::Context& ctx,
                                                                          std::int64_t index,
                                                                          bool prefetch) const {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return {nullptr, ErrAdaptiveBufferClosed};
    auto cached = pages_.find(index);
    if (cached != pages_.end()) {
      cached->second.used = ++sequence_;
      ++cacheHits_;
      return {cached->second.data, {}};
    }
    auto running = inflight_.find(index);
    if (running == inflight_.end()) break;
    std::shared_ptr<Load> load = running->second;
    while (!load->done) {
      if (closed_) return {nullptr, ErrAdaptiveBufferClosed};
      if (auto e = ctx.Err()) return {nullptr, e};
      // Cancelling ctx does not signal this condition, so the wait wakes every 20 ms to look at
      // it.
      loadsChanged_.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Waiters share the loader's failure. It is not cached, so a later call tries the source
    // again.
    if (load->err) return {nullptr, load->err};
    // Loaded: normally a hit now; a page evicted meanwhile loads again.
  }

  auto load = std::make_shared<Load>();
  inflight_.emplace(index, load);
  if (prefetch) {
    ++prefetchPages_;
  } else {
    ++demandMisses_;
  }
  // Counted before the mutex is released, so Close cannot miss a load that is about to read.
  ++loads_;
  lock.unlock();

  const std::int64_t offset = index * policy_.PageBytes;
  // The last page may be short: with 4-byte pages and size 10, page 2 starts at 8 and holds 2
  // bytes.
  const std::int64_t length = std::min(policy_.PageBytes, size_ - offset);
  auto page = std::make_shared<PageData>(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  base::IOResult r = source_->ReadAt(page->bytes.view(), offset);
  base::Error err;
  const bool full = r.n == page->bytes.size();
  // A source may report the end of file along with a complete last page, which is a success; fewer
  // bytes without an error become ErrUnexpectedEOF.
  if (r.err && !(full && base::Is(r.err, base::ErrEOF))) {
    err = r.err;
  } else if (!full) {
    err = base::ErrUnexpectedEOF;
  }

  lock.lock();
  // Close may have come during the read; the page must then stay out of the cache.
  if (!err && closed_) err = ErrAdaptiveBufferClosed;
  std::shared_ptr<const PageData> stored;
  if (!err) {
    pages_[index] = Entry{page, ++sequence_};
    sourceBytes_ += length;
    evictLocked(index);
    stored = page;
  }
  // A failed or discarded page is zeroed by its destructor when page goes.
  load->done = true;
  load->err = err;
  // Removed under the same lock that stored the page, so another caller sees either the running
  // load or its result and does not start a second one between the two.
  inflight_.erase(index);
  --loads_;
  lock.unlock();
  loadsChanged_.notify_all();
  return {stored, err};
}

void AdaptiveBufferedReaderAt::evictLocked(std::int64_t keep) const {
  // Capacity is rounded up to whole pages, at least one: 10 bytes with 4-byte pages keep 3 pages.
  const std::int64_t maxPages = std::max<std::int64_t>(1, ceilDiv(policy_.CapacityBytes, policy_.PageBytes));
  while (static_cast<std::int64_t>(pages_.size()) > maxPages) {
    auto victim = pages_.end();
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
      // The page just loaded is spared; among the others the smallest used number is the least
      // recently used.
      if (it->first == keep) continue;
      if (victim == pages_.end() || it->second.used < victim->second.used) victim = it;
    }
    if (victim == pages_.end()) return;
    pages_.erase(victim);  // zeroed once no reader holds it
  }
}

// A read that reaches past the end returns what there is with ErrEOF. With 4-byte pages, size 10,
// offset 3 and room for 10 bytes, pages 0, 1 and 2 give 1, 4 and 2 bytes, so the result is 7. A
// failure on the way returns the bytes copied before it.
base::IOResult AdaptiveBufferedReaderAt::ReadAt(base::MutableByteView dst, std::int64_t off) const {
  if (off < 0) return {0, ErrInvalidAsset};
  if (dst.empty()) return {};
  if (off >= size_) return {0, base::ErrEOF};
  const std::int64_t count = std::min<std::int64_t>(static_cast<std::int64_t>(dst.size()), size_ - off);
  const std::int64_t end = off + count;
  std::size_t copied = 0;
  for (std::int64_t index = off / policy_.PageBytes; index * policy_.PageBytes < end; ++index) {
    PageResult r = ensurePage(ctx_, index, false);
    if (r.err) return {copied, r.err};
    std::lock_guard<std::mutex> lock(mu_);
    // Checked and copied under one lock, so no bytes are handed out once Close has set the flag.
    if (closed_) return {copied, ErrAdaptiveBufferClosed};
    auto it = pages_.find(index);
    // The page may have been evicted since ensurePage returned; r.page still holds its bytes, so
    // just the use mark is skipped.
    if (it != pages_.end()) it->second.used = ++sequence_;
    const std::int64_t pageStart = index * policy_.PageBytes;
    const std::int64_t from = std::max(off, pageStart);
    const std::int64_t to = std::min(end, pageStart + static_cast<std::int64_t>(r.page->bytes.size()));
    if (to <= from) return {copied, base::ErrUnexpectedEOF};
    std::memcpy(dst.data() + (from - off), r.page->bytes.data() + (from - pageStart),
                static_cast<std::size_t>(to - from));
    copied += static_cast<std::size_t>(to - from);
  }
  if (policy_.ReadAheadBytes > 0 && end < size_) schedulePrefetch(end);
  if (static_cast<std::size_t>(count) == dst.size()) return {static_cast<std::size_t>(count), {}};
  return {static_cast<std::size_t>(count), base::ErrEOF};
}

void AdaptiveBufferedReaderAt::schedulePrefetch(std::int64_t end) const {
  Window w;
  // The start is rounded down and the end up. With 4-byte pages, end 10, 8 bytes of read-ahead and
  // a larger file, the window is pages 2 to 4.
  w.start = end / policy_.PageBytes;
  w.end = ceilDiv(std::min(end + policy_.ReadAheadBytes, size_), policy_.PageBytes);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    requests_ = w;  // the newest window replaces a waiting one
  }
  requestsChanged_.notify_all();
}

void AdaptiveBufferedReaderAt::prefetchLoop() const {
  for (;;) {
    Window w;
    {
      std::unique_lock<std::mutex> lock(mu_);
      requestsChanged_.wait(lock, [&] { return closed_ || requests_.has_value(); });
      if (closed_) return;
      w = *requests_;
      requests_.reset();
    }
    for (std::int64_t index = w.start; index < w.end; ++index) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_ || ctx_.Done()) return;
        // A newer window, for instance after a seek, drops the rest of the old one. The index is
        // set one too low because continue still runs ++index.
        if (requests_) {
          w = *requests_;
          requests_.reset();
          index = w.start - 1;
          continue;
        }
      }
      PageResult r = ensurePage(ctx_, index, true);
      if (r.err) {
        if (base::Is(r.err, base::ErrCanceled) || base::Is(r.err, ErrAdaptiveBufferClosed)) continue;
        // The error is not kept: a later read of the page tries again and reports its own failure.
        break;  // abandon this window
      }
    }
  }
}

WarmResult AdaptiveBufferedReaderAt::Warm(const base::Context& ctx) const {
  const std::int64_t target = std::min(policy_.InitialBytes, size_);
  const auto pages = static_cast<std::size_t>(ceilDiv(target, policy_.PageBytes));
  // The pages load side by side: each is authenticated on its own, and a
  // fresh page's memory costs as much to fault in as to decrypt into, so a
  // large prebuffer fills several times faster across cores than in turn.
  // The first failure in page order is the answer, as a sequential fill
  // would have stopped there.
  std::vector<base::Error> errs(pages);
  // Just a hint to skip pages not yet begun, so relaxed order is enough. The errors have a slot
  // per page and are read after ParallelFor, which must not return before its tasks are done.
  std::atomic<bool> failed{false};
  base::ParallelFor(
      pages,
      [&](std::size_t i) {
        if (failed.load(std::memory_order_relaxed)) return;
        if (auto e = ctx.Err()) {
          errs[i] = e;
        } else {
          // Passed as a prefetch, so warmed pages do not count as demand misses.
          errs[i] = ensurePage(ctx, static_cast<std::int64_t>(i), true).err;
        }
        if (errs[i]) failed.store(true, std::memory_order_relaxed);
      },
      kWarmThreads, 1);
  for (const base::Error& e : errs) {
    if (e) return {PlaybackBufferSnapshot(0, target), e};
  }
  return {PlaybackBufferSnapshot(0, target), {}};
}

BufferSnapshot AdaptiveBufferedReaderAt::PlaybackBufferSnapshot(std::int64_t start, std::int64_t length) const {
  std::lock_guard<std::mutex> lock(mu_);
  BufferSnapshot s;
  for (const auto& [index, entry] : pages_) s.CachedBytes += static_cast<std::int64_t>(entry.data->bytes.size());
  s.SourceBytes = sourceBytes_;
  s.CacheHits = cacheHits_;
  s.DemandMisses = demandMisses_;
  s.PrefetchPages = prefetchPages_;
  s.Closed = closed_;
  // A start outside the file still gets the counters, but no readiness.
  if (start < 0 || start >= size_ || length < 0) return s;
  std::int64_t index = start / policy_.PageBytes;
  if (!pages_.count(index)) return s;
  s.RequestReady = true;
  while (pages_.count(index + 1)) ++index;
  // The run of cached pages ends at the file's end at the latest: with 4-byte pages, size 10,
  // pages 1 and 2 cached and start 5, it ends at min(12, 10) = 10, so 5 bytes are ready.
  std::int64_t runEnd = std::min((index + 1) * policy_.PageBytes, size_);
  s.ReadyAheadBytes = runEnd - start;
  return s;
}

base::Status AdaptiveBufferedReaderAt::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Ok();
    // Set before anything is woken, so that the waiters see it and no new load begins.
    closed_ = true;
  }
  cancel_();
  requestsChanged_.notify_all();
  loadsChanged_.notify_all();
  if (prefetcher_.joinable()) {
    // A thread cannot join itself, so a Close that runs on the prefetch thread detaches it.
    if (prefetcher_.get_id() == std::this_thread::get_id()) {
      prefetcher_.detach();
    } else {
      prefetcher_.join();
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  // A source read cannot be interrupted: wait for the loads to finish.
  loadsChanged_.wait(lock, [&] { return loads_ == 0; });
  // Nothing can refill the cache now: no load is running, and one that ended after the flag was
  // set did not store its page.
  pages_.clear();
  requests_.reset();
  return base::Ok();
}

}  // namespace zelvane::playback
