/*
 * Exercises the sizing functions with fixed inputs, then the cached reader over small pattern
 * sources. PatternByte gives the expected byte for an offset, HookReader lets a test fail or hold
 * a chosen load, and the counters of PlaybackBufferSnapshot show which pages were loaded and how.
 * Several tests use pages of 4 or 10 bytes, so the expected numbers can be worked out by hand.
 * Read-ahead runs on a background thread, so tests that watch it poll or sleep for a bounded time
 * instead of expecting an immediate result.
 */
#include "playback/adaptive_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "playback/errors.h"
#include "playback/test_readers.h"

namespace zelvane::playback {
namespace {

using namespace std::chrono_literals;
using testing::HookReader;
using testing::PatternByte;
using testing::PatternReader;

constexpr std::int64_t kGiB = 1073741824;
constexpr std::int64_t kMiB = 1048576;

// The expected values pin the rounding as well as the limits: with 2 GiB and no duration the
// initial fill is 64424509, which is 3 % of the size rounded down, and the capacity is twice that.
// For 10 MiB all three amounts equal the file size, since there is nothing beyond it to hold.
TEST(PlanAdaptiveBuffer, WorkedPlans) {
  struct Case {
    std::int64_t size;
    std::uint64_t durationMS;
    AdaptiveBufferPolicy want;
  };
  const Case cases[] = {
      {0, 0, {4194304, 0, 0, 0}},
      {-5, 1000, {4194304, 0, 0, 0}},
      {8 * kGiB, 7200000, {4194304, 257698037, 402653184, 134217728}},
      {kGiB, 60000, {4194304, 268435456, 402653184, 134217728}},
      {100 * kMiB, 600000, {4194304, 33554432, 67108864, 33554432}},
      {2 * kGiB, 0, {4194304, 64424509, 128849018, 64424509}},
      {10 * kMiB, 0, {4194304, 10485760, 10485760, 10485760}},
  };
  for (const auto& c : cases) {
    // The size is printed with a failure, which tells the table rows apart.
    SCOPED_TRACE(c.size);
    EXPECT_EQ(PlanAdaptiveBuffer(c.size, c.durationMS), c.want);
  }
}

TEST(RequireInitialBuffer, RaisesUpToTheSharedCeiling) {
  const std::int64_t size = 8 * kGiB;
  AdaptiveBufferPolicy plan = PlanAdaptiveBuffer(size, 7200000);
  // A twentieth of 8 GiB would be 429,496,730 bytes; the ceiling holds.
  EXPECT_EQ(ExternalPlayerPrebufferBytes(size), kMaxPrebufferBytes);
  // The read-ahead is not part of the raise, so it must come back exactly as planned.
  AdaptiveBufferPolicy raised = RequireInitialBuffer(plan, size, (size + 19) / 20);
  EXPECT_EQ(raised.InitialBytes, kMaxPrebufferBytes);
  EXPECT_EQ(raised.CapacityBytes, kMaxPrebufferBytes);
  EXPECT_EQ(raised.ReadAheadBytes, plan.ReadAheadBytes);

  AdaptiveBufferPolicy small = PlanAdaptiveBuffer(100 * kMiB, 0);
  EXPECT_EQ(ExternalPlayerPrebufferBytes(100 * kMiB), 5242880);
  EXPECT_EQ(RequireInitialBuffer(small, 100 * kMiB, 5242880), small);  // already above
  // 90 MiB lies below both the file size and the ceiling, so it is taken whole, and the capacity
  // has to follow because a fill larger than the capacity could not stay cached.
  AdaptiveBufferPolicy big = RequireInitialBuffer(small, 100 * kMiB, 90 * kMiB);
  EXPECT_EQ(big.InitialBytes, 90 * kMiB);
  EXPECT_EQ(big.CapacityBytes, 90 * kMiB);
  // With a minimum of 0 or a size of 0 the smallest of the three bounds is 0, so nothing is
  // raised.
  EXPECT_EQ(RequireInitialBuffer(small, 100 * kMiB, 0), small);
  EXPECT_EQ(RequireInitialBuffer(small, 0, 5), small);
}

std::shared_ptr<AdaptiveBufferedReaderAt> make(std::shared_ptr<const base::ReaderAt> src, std::int64_t size,
                                               AdaptiveBufferPolicy p) {
  auto b = AdaptiveBufferedReaderAt::New(std::move(src), size, p);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : nullptr;
}

TEST(AdaptiveBuffer, NormalisesAndBoundsTheCache) {
  EXPECT_EQ(AdaptiveBufferedReaderAt::New(nullptr, 10, {}).error(), ErrInvalidAsset);
  EXPECT_EQ(AdaptiveBufferedReaderAt::New(std::make_shared<PatternReader>(1), -1, {}).error(), ErrInvalidAsset);

  auto src = std::make_shared<PatternReader>(10 * kMiB);
  auto b = make(src, 10 * kMiB, {});
  // An empty policy gets the default page size and room for one page, the least with which a read
  // can work.
  EXPECT_EQ(b->Policy(), (AdaptiveBufferPolicy{4194304, 0, 4194304, 0}));
  std::uint8_t byte;
  ASSERT_EQ(b->ReadAt({&byte, 1}, 0).n, 1u);
  // Offset 9 MiB falls in page 2, which starts at 8 MiB. Storing it has to push out page 0, as the
  // capacity is a single page.
  ASSERT_EQ(b->ReadAt({&byte, 1}, 9 * kMiB).n, 1u);
  EXPECT_EQ(byte, PatternByte(9 * kMiB));
  // Leaves time for an unwanted background load to show up in the counters; the read-ahead is 0,
  // so none may start.
  std::this_thread::sleep_for(50ms);
  BufferSnapshot s = b->PlaybackBufferSnapshot(0, 1);
  EXPECT_EQ(s.CachedBytes, 10 * kMiB - 8 * kMiB);  // only the last (short) page
  EXPECT_EQ(s.PrefetchPages, 0u);
  EXPECT_EQ(s.DemandMisses, 2u);
}

// A read that crosses the end returns what there is together with the end of data: 10 bytes asked
// at offset 6 of 10 give 4. At the end itself the count is 0, and an empty destination inside the
// data is no error.
TEST(AdaptiveBuffer, ReadEdges) {
  auto b = make(std::make_shared<PatternReader>(10), 10, {});
  std::uint8_t buf[10];
  auto r = b->ReadAt(buf, 6);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.err, base::ErrEOF);
  EXPECT_EQ(buf[0], PatternByte(6));
  r = b->ReadAt(buf, 10);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, base::ErrEOF);
  EXPECT_EQ(b->ReadAt(buf, -1).err, ErrInvalidAsset);
  EXPECT_FALSE(b->ReadAt({buf, 0}, 3).err);
}

TEST(AdaptiveBuffer, SnapshotCountsConsecutivePages) {
  // Three pages of 4 bytes. Reading at 0 and 8 loads pages 0 and 2 and leaves a hole at page 1, so
  // 8 bytes are cached but the run from 0 stops at 4.
  auto b = make(std::make_shared<PatternReader>(12), 12, {4, 0, 100, 0});
  std::uint8_t byte;
  ASSERT_FALSE(b->ReadAt({&byte, 1}, 0).err);
  ASSERT_FALSE(b->ReadAt({&byte, 1}, 8).err);
  BufferSnapshot at0 = b->PlaybackBufferSnapshot(0, 1);
  EXPECT_TRUE(at0.RequestReady);
  EXPECT_EQ(at0.ReadyAheadBytes, 4);
  EXPECT_EQ(at0.CachedBytes, 8);
  BufferSnapshot at5 = b->PlaybackBufferSnapshot(5, 1);
  EXPECT_FALSE(at5.RequestReady);
  EXPECT_EQ(at5.ReadyAheadBytes, 0);
  ASSERT_FALSE(b->ReadAt({&byte, 1}, 5).err);
  // The read at 5 filled the hole, so the run from offset 2 now reaches the end: 12 - 2 = 10.
  EXPECT_EQ(b->PlaybackBufferSnapshot(2, 1).ReadyAheadBytes, 10);
  EXPECT_EQ(b->PlaybackBufferSnapshot(12, 1).ReadyAheadBytes, 0);
  EXPECT_FALSE(b->PlaybackBufferSnapshot(0, -1).RequestReady);
}

TEST(AdaptiveBuffer, FailedLoadIsNotCachedAndRetried) {
  std::atomic<int> failures{1};
  auto src = std::make_shared<HookReader>(std::make_shared<PatternReader>(64), [&](std::int64_t off) {
    // The source is asked for whole pages, so offset 12 is the start of page 3. The counter begins
    // at 1: the first load takes it and fails, the second sees 0 and passes.
    if (off == 12 && failures.fetch_sub(1) > 0) return base::NewError("disk said no");
    return base::Error();
  });
  auto b = make(src, 64, {4, 0, 64, 0});
  std::uint8_t buf[4];
  auto first = b->ReadAt(buf, 12);
  EXPECT_EQ(first.err.Text(), "disk said no");
  EXPECT_EQ(b->PlaybackBufferSnapshot(0, 1).CachedBytes, 0);
  auto second = b->ReadAt(buf, 12);
  EXPECT_FALSE(second.err);
  EXPECT_EQ(buf[0], PatternByte(12));
  // The failed load counts as a miss too, hence 2 for one page that was finally stored.
  EXPECT_EQ(b->PlaybackBufferSnapshot(0, 1).DemandMisses, 2u);
}

TEST(AdaptiveBuffer, ReadAheadLoadsTheWindowInTheBackground) {
  auto b = make(std::make_shared<PatternReader>(100), 100, {10, 0, 100, 30});
  std::uint8_t buf[5];
  ASSERT_FALSE(b->ReadAt(buf, 0).err);
  // The count rises as a prefetch starts, the ready run once its page is
  // stored: wait for both.
  auto loaded = [&] {
    BufferSnapshot now = b->PlaybackBufferSnapshot(0, 1);
    return now.PrefetchPages >= 3 && now.ReadyAheadBytes >= 40;
  };
  // Gives up after 200 polls, about a second, so that missing read-ahead fails the checks below
  // rather than hanging the test.
  for (int i = 0; i < 200 && !loaded(); ++i) std::this_thread::sleep_for(5ms);
  BufferSnapshot s = b->PlaybackBufferSnapshot(0, 1);
  EXPECT_EQ(s.PrefetchPages, 3u);  // pages 1 to 3: the page after the read through 30 bytes on (page 0 was a hit)
  EXPECT_EQ(s.ReadyAheadBytes, 40);
}

TEST(AdaptiveBuffer, WarmAndClose) {
  auto b = make(std::make_shared<PatternReader>(100), 100, {10, 35, 100, 0});
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  // The context has ended before the warm begins, so not even the first page may be loaded.
  cancel();
  WarmResult refused = b->Warm(ended);
  EXPECT_EQ(refused.Err, base::ErrCanceled);
  EXPECT_EQ(refused.Snapshot.CachedBytes, 0);
  WarmResult warm = b->Warm(base::Context::Background());
  EXPECT_FALSE(warm.Err);
  // The warm loads whole pages: 35 planned bytes need four pages of 10, so 40 are cached. They
  // count as prefetched pages, not as demand misses.
  EXPECT_EQ(warm.Snapshot.CachedBytes, 40);
  EXPECT_EQ(warm.Snapshot.PrefetchPages, 4u);
  EXPECT_TRUE(warm.Snapshot.RequestReady);

  EXPECT_TRUE(b->Close().ok());
  // Closing twice must succeed, since the destructor or a second owner may come after an explicit
  // close.
  EXPECT_TRUE(b->Close().ok());
  std::uint8_t byte;
  EXPECT_EQ(b->ReadAt({&byte, 1}, 0).err, ErrAdaptiveBufferClosed);
  EXPECT_EQ(b->Warm(base::Context::Background()).Err, ErrAdaptiveBufferClosed);
  BufferSnapshot s = b->PlaybackBufferSnapshot(0, 1);
  EXPECT_TRUE(s.Closed);
  EXPECT_EQ(s.CachedBytes, 0);
}

// The warm fills its pages side by side; the answer is still the failure a
// fill in page order would have stopped at, and the pages before it stay.
TEST(AdaptiveBuffer, WarmReportsTheFirstFailingPage) {
  const base::Error early = base::NewError("page 1 unreadable");
  const base::Error late = base::NewError("page 3 unreadable");
  auto src = std::make_shared<HookReader>(std::make_shared<PatternReader>(100), [&](std::int64_t off) {
    if (off == 10) return early;
    if (off == 30) return late;
    return base::Error();
  });
  auto b = make(src, 100, {10, 50, 100, 0});
  // The order in which parallel loads finish can differ from run to run, so one pass would prove
  // little. Failed pages are not kept, so each run meets both failures again.
  for (int run = 0; run < 20; ++run) {
    WarmResult w = b->Warm(base::Context::Background());
    EXPECT_EQ(w.Err, early);
    EXPECT_TRUE(w.Snapshot.RequestReady);  // page 0
  }
}

// With room for a single page, readers on different pages evict each
// other's pages all the time; a reader still gets its bytes, never a false
// end of data.
TEST(AdaptiveBuffer, ConcurrentReadersUnderEvictionGetTheirBytes) {
  // A read of 6000 bytes spans at least two pages of 4096 while the cache holds one, so every read
  // outlives the page it started with. The read-ahead of two pages adds evictions from the
  // background thread.
  const std::int64_t size = 16 * 4096;
  auto b = make(std::make_shared<PatternReader>(size), size, {4096, 0, 4096, 8192});
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread number gives each reader its own offsets, the same on every run.
      std::mt19937 rng(t);
      std::vector<std::uint8_t> buf(6000);
      for (int i = 0; i < 300; ++i) {
        std::int64_t off = rng() % (size - 6000);
        auto r = b->ReadAt(buf, off);
        if (r.err || r.n != buf.size()) {
          ++bad;
          continue;
        }
        for (std::size_t k = 0; k < buf.size(); k += 97) {
          if (buf[k] != PatternByte(off + static_cast<std::int64_t>(k))) ++bad;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(b->PlaybackBufferSnapshot(0, 1).CachedBytes, 4096);
}

// Close first marks the buffer closed, then waits for the load. The gates fix that order: the hook
// reports that the load has begun and holds it until release opens, so the test can look at the
// state in between.
TEST(AdaptiveBuffer, CloseWaitsForALoadInProgress) {
  testing::Gate entered, release;
  auto src = std::make_shared<HookReader>(std::make_shared<PatternReader>(100), [&](std::int64_t) {
    entered.Open();
    release.Wait(5s);
    return base::Error();
  });
  auto b = make(src, 100, {10, 0, 100, 0});
  std::thread reader([&] {
    std::uint8_t byte;
    auto r = b->ReadAt({&byte, 1}, 0);
    // The source read itself succeeds, but the buffer was closed meanwhile, so the reader gets the
    // closed error and no page is kept.
    EXPECT_EQ(r.err, ErrAdaptiveBufferClosed);
  });
  ASSERT_TRUE(entered.Wait(5s));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (void)b->Close();
    closed = true;
  });
  for (int i = 0; i < 500 && !b->PlaybackBufferSnapshot(0, 1).Closed; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(closed.load());  // marked closed, still waiting for the load
  release.Open();
  closer.join();
  reader.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(b->PlaybackBufferSnapshot(0, 1).CachedBytes, 0);
}

}  // namespace
}  // namespace zelvane::playback
