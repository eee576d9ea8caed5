/*
 * Exercises the session table through its public calls, with time and the security epoch under the
 * test's control. The fixture builds a new manager, fake clock, epoch and 1000-byte reader for
 * each of its tests, so no session carries over between them. Time moves only when a test advances
 * the clock, which lets expiry be checked to the nanosecond without waiting. Two tests stand
 * outside the fixture: one feeds the manager a fixed random source, the other looks only at the
 * error values.
 */
#include "playback/manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "localisation/localisation.h"
#include "playback/adaptive_buffer.h"
#include "playback/test_readers.h"

namespace zelvane::playback {
namespace {

using namespace std::chrono_literals;
using testing::PatternReader;

// The manager keeps a pointer to the clock and a callback that reads the epoch, so both are
// declared before it: they are then built first and destroyed last.
class ManagerTest : public ::testing::Test {
protected:
  base::FakeClock clock;
  std::atomic<std::uint64_t> epoch{1};
  Manager manager{ManagerOptions{&clock, nullptr, [this] { return epoch.load(); }}};
  std::shared_ptr<PatternReader> reader = std::make_shared<PatternReader>(1000);

  // A failed creation is recorded as a test failure and yields an empty string, because the result
  // may only be dereferenced when it is ok.
  std::string create(SessionOptions o = {}, std::string asset = "asset-1") {
    auto t = manager.Create(asset, reader, reader->size(), "video/mp4", o);
    EXPECT_TRUE(t.ok()) << t.error().Text();
    return t.ok() ? *t : std::string();
  }
  // For dead tokens only. The check applies expiry, so asking has a side effect: an expired
  // session gives its own reason once and is gone on the next call.
  std::string reason(std::string_view token) {
    auto st = manager.Check(token);
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(base::Is(st.error(), ErrSessionUnavailable));
    return SessionUnavailableReason(st.error());
  }
};

TEST_F(ManagerTest, CreateValidatesAndMakesHexTokens) {
  struct Case {
    std::chrono::nanoseconds idle, absolute;
    bool ok;
  };
  // Defaults are filled in before the two limits are compared: {0s, 60s} becomes 120 s idle
  // against 60 s absolute and is refused, while {-1s, -1s} becomes 120 s against 30 min and
  // passes. Equal limits are allowed.
  const Case cases[] = {{10min, 5min, false}, {5min, 5min, true}, {0s, 60s, false}, {0s, 0s, true}, {-1s, -1s, true}};
  for (const auto& c : cases) {
    SessionOptions o;
    o.IdleTimeout = c.idle;
    o.AbsoluteTimeout = c.absolute;
    auto t = manager.Create("a", reader, 10, "", o);
    EXPECT_EQ(t.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(t.error(), ErrInvalidAsset);
    }
  }
  EXPECT_EQ(manager.Create("", reader, 10, "", {}).error(), ErrInvalidAsset);
  EXPECT_EQ(manager.Create("a", nullptr, 10, "", {}).error(), ErrInvalidAsset);
  EXPECT_EQ(manager.Create("a", reader, -1, "", {}).error(), ErrInvalidAsset);

  std::string token = create();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(create(), token);
}

TEST(Manager, TokenSourceFailureAndCollision) {
  base::Bytes twice(64, 0xab);  // both draws give the same 32 bytes
  base::BytesReader same(twice);
  Manager m(ManagerOptions{nullptr, &same, nullptr});
  auto reader = std::make_shared<PatternReader>(10);
  auto first = m.Create("a", reader, 10, "", {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, base::HexEncode(base::Bytes(32, 0xab)));
  EXPECT_EQ(m.Create("a", reader, 10, "", {}).error(), ErrTokenCollision);
  auto third = m.Create("a", reader, 10, "", {});  // the source is empty now
  ASSERT_FALSE(third.ok());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the source's own error text open.
  EXPECT_EQ(third.error().Text().rfind("playback: generate token: ", 0), 0u);
  // Neither the collision nor the failed draw may disturb the session that already holds the
  // token.
  EXPECT_TRUE(m.Check(*first).ok());
}

TEST_F(ManagerTest, IdleAndAbsoluteExpiry) {
  std::string idle = create();
  clock.Advance(120s);
  EXPECT_TRUE(manager.Check(idle).ok());  // exactly at the limit is live
  clock.Advance(1ns);
  EXPECT_EQ(reason(idle), "IdleExpired");
  EXPECT_EQ(reason(idle), "SessionRevoked");  // removed on first sight

  // Heartbeats every 10 s keep it from idling, not past its absolute limit.
  std::string busy = create();
  // 180 beats of 10 s make 1800 s, exactly the default 30 min, and the last one still succeeds
  // because the limit itself is live. One more second passes it, with only 1 s of idleness, so the
  // reason must be the absolute limit.
  for (std::uint64_t i = 1; i <= 180; ++i) {
    clock.Advance(10s);
    ASSERT_TRUE(manager.Heartbeat(busy, "asset-1", i * 1000, true).ok()) << i;
  }
  clock.Advance(1s);
  auto hb = manager.Heartbeat(busy, "asset-1", 999999, true);
  ASSERT_FALSE(hb.ok());
  EXPECT_EQ(SessionUnavailableReason(hb.error()), "AbsoluteExpired");
}

TEST_F(ManagerTest, HeartbeatRules) {
  std::string t = create();
  auto h0 = manager.Heartbeat(t, "asset-1", 0, true);
  ASSERT_TRUE(h0.ok());
  // Position 0 is no progress from the start, so the beat is accepted but leaves no activity time.
  EXPECT_FALSE(h0->Advanced);
  EXPECT_TRUE(h0->Snapshot.LastActivity.IsZero());
  clock.Advance(1s);
  auto h1 = manager.Heartbeat(t, "asset-1", 1, true);
  ASSERT_TRUE(h1.ok());
  EXPECT_TRUE(h1->Advanced);
  EXPECT_EQ(h1->Snapshot.LastActivity.UnixMilli(), clock.NowUnixMilli());
  EXPECT_EQ(h1->Snapshot.LastActivity.Steady, clock.SteadyNow());
  EXPECT_FALSE(manager.Heartbeat(t, "asset-1", 1, true)->Advanced);
  // The position rises from 1 to 5, but a paused player does not count as advancing.
  EXPECT_FALSE(manager.Heartbeat(t, "asset-1", 5, false)->Advanced);

  // A beat naming another asset gets the same reason as a revoked token, yet the session itself
  // stays live.
  auto other = manager.Heartbeat(t, "asset-2", 9, true);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(SessionUnavailableReason(other.error()), "SessionRevoked");
  EXPECT_TRUE(manager.Check(t).ok());
}

TEST_F(ManagerTest, RecentActivityProgressAndStops) {
  std::string t = create();
  EXPECT_FALSE(manager.HasRecentActivity(90s));
  auto p = manager.Progress(t);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->MaxServedEnd, -1);
  EXPECT_EQ(p->ActivityReads, 0u);
  EXPECT_EQ(p->Size, 1000);
  ASSERT_TRUE(manager.Heartbeat(t, "asset-1", 10, true).ok());
  EXPECT_TRUE(manager.HasRecentActivity(90s));
  // 91 s is outside the 90 s window but within the 120 s idle limit, so the answer changes while
  // the session is still live.
  clock.Advance(91s);
  EXPECT_FALSE(manager.HasRecentActivity(90s));

  manager.Stop(std::string(64, '0'));  // unknown: nothing happens
  std::string u = create();
  manager.StopAll();
  EXPECT_EQ(reason(t), "SessionRevoked");
  EXPECT_EQ(reason(u), "SessionRevoked");
  EXPECT_EQ(manager.Progress(t).error(), ErrSessionUnavailable);
  EXPECT_EQ(manager.Buffer(t, 0, 1).error(), ErrSessionUnavailable);
}

TEST_F(ManagerTest, EpochMoveRevokes) {
  std::string t = create();
  // The session recorded epoch 1 when it was created, so any other value ends it.
  epoch = 2;
  EXPECT_EQ(reason(t), "SessionRevoked");
  std::string fresh = create();
  EXPECT_TRUE(manager.Check(fresh).ok());
  epoch = 0;
  EXPECT_EQ(manager.Create("a", reader, 10, "", {}).error(), ErrSessionUnavailable);
}

TEST_F(ManagerTest, GoneListsWhatNoLongerServes) {
  std::string live = create();
  SessionOptions shortIdle;
  shortIdle.IdleTimeout = 5s;
  std::string expiring = create(shortIdle);
  std::string stopped = create();
  manager.Stop(stopped);
  clock.Advance(6s);
  std::string unknown(64, 'f');
  auto gone = manager.Gone({live, expiring, stopped, unknown});
  // The result follows the order of the tokens passed in.
  EXPECT_EQ(gone, (std::vector<std::string>{expiring, stopped, unknown}));
  EXPECT_TRUE(manager.Check(live).ok());
  EXPECT_EQ(manager.Progress(expiring).error(), ErrSessionUnavailable);
}

TEST_F(ManagerTest, WarmPlainAndBuffered) {
  std::string plain = create();
  WarmResult w = manager.Warm(base::Context::Background(), plain);
  EXPECT_FALSE(w.Err);
  EXPECT_EQ(w.Snapshot, BufferSnapshot{});

  AdaptiveBufferPolicy policy{4096, 8192, 16384, 0};
  // The test owns this buffer and closes it at the end, since the manager never does.
  auto buffer = AdaptiveBufferedReaderAt::New(std::make_shared<PatternReader>(100000), 100000, policy);
  ASSERT_TRUE(buffer.ok());
  auto t = manager.Create("asset-1", *buffer, 100000, "", {});
  ASSERT_TRUE(t.ok());
  WarmResult warmed = manager.Warm(base::Context::Background(), *t);
  EXPECT_FALSE(warmed.Err);
  EXPECT_EQ(warmed.Snapshot.CachedBytes, 8192);
  EXPECT_EQ(warmed.Snapshot.PrefetchPages, 2u);
  auto snap = manager.Buffer(*t, 4096, 1);
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap->RequestReady);
  // Warming cached bytes 0 to 8191, so from offset 4096 there are 8192 - 4096 = 4096 bytes ready.
  EXPECT_EQ(snap->ReadyAheadBytes, 4096);

  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  WarmResult refused = manager.Warm(ended, *t);
  // The ended context is reported even though the buffer is already warm.
  EXPECT_EQ(refused.Err, base::ErrCanceled);
  EXPECT_TRUE(base::Is(manager.Warm(base::Context::Background(), std::string(64, '1')).Err, ErrSessionUnavailable));
  (void)(*buffer)->Close();
}

TEST(ManagerErrors, LocalisedIdentities) {
  auto m = localisation::Describe(ErrSessionUnavailable);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Text, "playback: session unavailable");
  EXPECT_EQ(m->Key, "errors.player.playback_session_unavailable");
  auto b = localisation::Describe(ErrAdaptiveBufferClosed);
  EXPECT_EQ(b->Key, "errors.player.playback_adaptive_buffer_is_closed");
  base::Error typed = NewSessionUnavailable("IdleExpired");
  EXPECT_EQ(typed.Text(), "playback: session unavailable");
  EXPECT_TRUE(base::Is(typed, ErrSessionUnavailable));
  EXPECT_EQ(SessionUnavailableReason(base::Errorf("wrapped: %w", typed)), "IdleExpired");
  // An error that carries no reason falls back to this one.
  EXPECT_EQ(SessionUnavailableReason(base::NewError("other")), "SessionRevoked");
}

}  // namespace
}  // namespace zelvane::playback
