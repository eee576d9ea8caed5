// The playback grants on a clock the test moves: the limits, the idle and
// age edges, ownership, the stops and what they close, and the sweeps.
#include "servermode/playback_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "servermode/errors.h"

namespace zelvane::servermode {
namespace {

using namespace std::chrono_literals;

const std::string kMedia = "0123456789abcdef0123456789abcdef";

struct countingCloser final : base::Closer {
  std::atomic<int>* closes;
  explicit countingCloser(std::atomic<int>* c) : closes(c) {}
  base::Status Close() override {
    ++*closes;
    return base::Ok();
  }
};

struct emptyReader final : base::ReaderAt {
  base::IOResult ReadAt(base::MutableByteView, std::int64_t) const override { return {0, base::ErrEOF}; }
};

struct failingRandom final : base::Reader {
  base::IOResult Read(base::MutableByteView) override { return {0, base::NewError("random: broken")}; }
};

class PlaybackStoreTest : public ::testing::Test {
protected:
  AccessSession session(const std::string& token, const std::string& device, std::uint64_t epoch = 5) {
    AccessSession s;
    s.Token = SecretBytes::Of(std::string(64 - std::min<std::size_t>(64, token.size()), '0') + token);
    s.DeviceID = device;
    s.Epoch = epoch;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    s.Context = ctx;
    cancels.push_back(cancel);
    return s;
  }
  std::shared_ptr<base::Closer> closer() { return std::make_shared<countingCloser>(&closes); }

  base::FakeClock clock;
  PlaybackStore store{&clock, nullptr};
  std::atomic<int> closes{0};
  std::vector<base::CancelFunc> cancels;
};

TEST_F(PlaybackStoreTest, Limits) {
  auto a = session("a", std::string(32, 'a'));
  std::vector<PlaybackGrant> held;
  for (int i = 0; i < 8; ++i) {
    auto g = store.CreateWithPlan(a, kMedia, {});
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->ID.size(), 64u);
    held.push_back(*g);
  }
  EXPECT_TRUE(base::Is(store.CreateWithPlan(a, kMedia, {}).error(), ErrRefused));
  store.Stop(held[3].ID);
  EXPECT_TRUE(store.CreateWithPlan(a, kMedia, {}).ok());
  // 128 in all: fifteen more sessions of eight fill the store.
  for (int s = 0; s < 15; ++s) {
    auto other = session("s" + std::to_string(s), std::string(32, 'b'));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(store.CreateWithPlan(other, kMedia, {}).ok()) << s << " " << i;
  }
  EXPECT_EQ(store.size(), 128u);
  auto late = session("late", std::string(32, 'c'));
  EXPECT_TRUE(base::Is(store.CreateWithPlan(late, kMedia, {}).error(), ErrRefused));

  // Bad arguments and a broken random source.
  EXPECT_TRUE(base::Is(store.CreateWithPlan(late, "not-hex", {}).error(), ErrInvalidRequest));
  AccessSession anonymous;
  EXPECT_TRUE(base::Is(store.CreateWithPlan(anonymous, kMedia, {}).error(), ErrInvalidRequest));
  failingRandom broken;
  PlaybackStore failing(&clock, &broken);
  EXPECT_EQ(failing.CreateWithPlan(late, kMedia, {}).error().Text(), "random: broken");
}

TEST_F(PlaybackStoreTest, IdleAndAgeEdges) {
  auto s = session("a", std::string(32, 'a'));
  auto g = store.CreateWithPlan(s, kMedia, {});
  ASSERT_TRUE(g.ok());
  clock.Advance(120s);
  EXPECT_TRUE(store.Acquire(g->ID, &s).ok());  // exactly 120 s idle: live, and refreshed
  clock.Advance(120s + 1ns);
  EXPECT_TRUE(base::Is(store.Acquire(g->ID, &s).error(), ErrUnauthorised));
  EXPECT_EQ(store.size(), 0u);

  // Used every 100 s, it lives to exactly 2 h of age and no longer.
  auto aged = store.CreateWithPlan(s, kMedia, {});
  ASSERT_TRUE(aged.ok());
  for (int i = 0; i < 72; ++i) {
    clock.Advance(100s);
    ASSERT_TRUE(store.Acquire(aged->ID, &s).ok()) << i;
  }
  clock.Advance(1ns);
  EXPECT_FALSE(store.Acquire(aged->ID, &s).ok());
}

TEST_F(PlaybackStoreTest, OnlyItsOwnSessionAcquires) {
  const std::string device(32, 'a');
  auto mine = session("a", device);
  auto g = store.CreateWithPlan(mine, kMedia, {});
  ASSERT_TRUE(g.ok());
  auto sameDevice = session("b", device);
  auto otherEpoch = mine;
  otherEpoch.Epoch = 6;
  auto otherDevice = mine;
  otherDevice.DeviceID = std::string(32, 'b');
  for (const AccessSession* s : {&sameDevice, &otherEpoch, &otherDevice, static_cast<AccessSession*>(nullptr)}) {
    EXPECT_TRUE(base::Is(store.Acquire(g->ID, s).error(), ErrUnauthorised));
  }
  EXPECT_TRUE(store.Acquire(g->ID, &mine).ok());
  EXPECT_FALSE(store.Acquire(std::string(64, 'f'), &mine).ok());
}

TEST_F(PlaybackStoreTest, StopsCloseRegisteredSources) {
  auto a = session("a", std::string(32, 'a'));
  auto b = session("b", std::string(32, 'b'));
  auto ga = store.CreateWithPlan(a, kMedia, {});
  auto gb = store.CreateWithPlan(b, kMedia, {});
  auto gb2 = store.CreateWithPlan(b, kMedia, {});
  ASSERT_TRUE(ga.ok() && gb.ok() && gb2.ok());
  auto ra = store.RegisterSource(ga->ID, closer());
  auto rb = store.RegisterSource(gb->ID, closer());
  auto rb2 = store.RegisterSource(gb2->ID, closer());
  ASSERT_TRUE(ra.ok() && rb.ok() && rb2.ok());
  EXPECT_TRUE(base::Is(store.RegisterSource(ga->ID, nullptr).error(), ErrInvalidRequest));

  store.StopSession(b.Token.text());
  EXPECT_EQ(closes, 2);
  EXPECT_TRUE(gb->Context.Done());
  EXPECT_FALSE(ga->Context.Done());
  // The handler's release after the store's stop closes nothing twice.
  EXPECT_TRUE((*rb)().ok());
  EXPECT_EQ(closes, 2);
  // A registration on a stopped grant closes the source itself.
  EXPECT_TRUE(base::Is(store.RegisterSource(gb->ID, closer()).error(), ErrUnauthorised));
  EXPECT_EQ(closes, 3);

  // The release closes at once and takes the source off the grant.
  EXPECT_TRUE((*ra)().ok());
  EXPECT_EQ(closes, 4);
  store.StopDevice(a.DeviceID);
  EXPECT_EQ(closes, 4);
  EXPECT_EQ(store.size(), 0u);

  auto c = session("c", std::string(32, 'c'));
  auto gc = store.CreateWithPlan(c, kMedia, {});
  ASSERT_TRUE(store.RegisterSource(gc->ID, closer()).ok());
  store.StopAll();
  EXPECT_EQ(closes, 5);
  EXPECT_TRUE(gc->Context.Done());

  // The session's end ends its grants.
  auto d = session("d", std::string(32, 'd'));
  auto gd = store.CreateWithPlan(d, kMedia, {});
  cancels.back()();
  EXPECT_TRUE(gd->Context.Done());
  EXPECT_FALSE(store.Acquire(gd->ID, &d).ok());
}

TEST_F(PlaybackStoreTest, SweepsJudgeIdlenessByLastUse) {
  auto a = session("a", std::string(32, 'a'));
  auto b = session("b", std::string(32, 'b'), 4);
  auto streaming = store.CreateWithPlan(a, kMedia, {});
  auto quiet = store.CreateWithPlan(a, kMedia, {});
  auto stale = store.CreateWithPlan(b, kMedia, {});
  ASSERT_TRUE(store.RegisterSource(streaming->ID, closer()).ok());
  ASSERT_TRUE(store.RegisterSource(stale->ID, closer()).ok());
  EXPECT_EQ(store.ActiveDevices(5), std::set<std::string>{a.DeviceID});
  EXPECT_EQ(closes, 1);  // the grant of epoch 4 went, its source closed
  EXPECT_TRUE(store.HasRecentActivity(5, 1s));
  store.Stop(streaming->ID);
  clock.Advance(30s);
  EXPECT_TRUE(store.HasRecentActivity(5, 30s));
  EXPECT_FALSE(store.HasRecentActivity(5, 29s));

  // A long response with its source open but no acquisition for more than
  // 120 s is cut by the next sweep.
  auto held = store.CreateWithPlan(a, kMedia, {});
  ASSERT_TRUE(store.RegisterSource(held->ID, closer()).ok());
  clock.Advance(121s);
  EXPECT_TRUE(store.ActiveDevices(5).empty());
  EXPECT_EQ(closes, 3);
  EXPECT_TRUE(held->Context.Done());
  EXPECT_FALSE(store.Live(quiet->ID));
}

TEST_F(PlaybackStoreTest, ConcurrentReleaseAndStopCloseOnce) {
  auto a = session("a", std::string(32, 'a'));
  for (int round = 0; round < 200; ++round) {
    auto g = store.CreateWithPlan(a, kMedia, {});
    ASSERT_TRUE(g.ok());
    auto release = store.RegisterSource(g->ID, closer());
    ASSERT_TRUE(release.ok());
    std::thread stopper([&] { store.Stop(g->ID); });
    (void)(*release)();
    stopper.join();
  }
  EXPECT_EQ(closes, 200);
}

// A grant's stream requests share one source: opened once, even by
// requests racing to open it, kept while the grant lives (a request's end
// closes nothing), counted as streaming while a request uses it, and
// closed once when the grant ends, also when it ends during the open.
TEST_F(PlaybackStoreTest, AGrantsRequestsShareOneSource) {
  auto a = session("a", std::string(32, 'a'));
  auto g = store.CreateWithPlan(a, kMedia, {});
  ASSERT_TRUE(g.ok());
  std::atomic<int> opens{0};
  auto reader = std::make_shared<emptyReader>();
  PlaybackStore::SourceOpener open = [&]() -> base::Result<MediaSource> {
    ++opens;
    std::this_thread::sleep_for(1ms);  // lets the other requests arrive meanwhile (they pass either way)
    return MediaSource{reader, closer(), 10, "video/mp4"};
  };
  std::vector<PlaybackStore::SharedSource> uses(8);
  std::vector<std::thread> requests;
  for (auto& use : uses) {
    requests.emplace_back([&] {
      auto shared = store.ShareSource(g->ID, open);
      ASSERT_TRUE(shared.ok());
      use = std::move(*shared);
    });
  }
  for (auto& t : requests) t.join();
  EXPECT_EQ(opens, 1);
  for (const auto& use : uses) EXPECT_EQ(use.Source.Reader.get(), reader.get());
  EXPECT_EQ(store.ActiveDevices(5), std::set<std::string>{a.DeviceID});
  for (auto& use : uses) EXPECT_TRUE(use.Done().ok());
  EXPECT_TRUE(store.ActiveDevices(5).empty());
  EXPECT_EQ(closes, 0);
  auto again = store.ShareSource(g->ID, open);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(opens, 1);
  store.Stop(g->ID);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(again->Done().ok());  // after the stop: nothing more closed
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(base::Is(store.ShareSource(g->ID, open).error(), ErrUnauthorised));
  EXPECT_EQ(opens, 1);

  // A failed open is the opener's error, and the next request opens again.
  auto h = store.CreateWithPlan(a, kMedia, {});
  ASSERT_TRUE(h.ok());
  const base::Error broken = base::NewError("host: broken");
  EXPECT_TRUE(base::Is(store.ShareSource(h->ID, [&]() -> base::Result<MediaSource> { return broken; }).error(),
                       broken));
  ASSERT_TRUE(store.ShareSource(h->ID, open).ok());
  EXPECT_EQ(opens, 2);
  store.StopAll();
  EXPECT_EQ(closes, 2);

  // A grant that ends while its source opens: that source is closed and
  // the request refused.
  auto k = store.CreateWithPlan(a, kMedia, {});
  ASSERT_TRUE(k.ok());
  auto late = store.ShareSource(k->ID, [&]() -> base::Result<MediaSource> {
    store.Stop(k->ID);
    return MediaSource{reader, closer(), 10, "video/mp4"};
  });
  EXPECT_TRUE(base::Is(late.error(), ErrUnauthorised));
  EXPECT_EQ(closes, 3);
}

}  // namespace
}  // namespace zelvane::servermode
