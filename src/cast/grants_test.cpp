/*
 * Drives a cast store through the life of its grants: creation and refusal, acquiring by token,
 * path, address and epoch, attaching readers and replays, and ending by idle time, hard limit or
 * stop. The fixture gives each test a fresh store on a fake clock plus one default owner, and the
 * helpers above it build owners and media that a test then spoils in one place. Time-based endings
 * need two steps, advancing the clock and then a call that looks at it, usually Sweep. Counting
 * closers show whether an ending reached a reader, and how often.
 */
#include "cast/grants.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cast/test_sources.h"
#include "serverhost/errors.h"

namespace zelvane::cast {
namespace {

using namespace std::chrono_literals;

using countingCloser = testing::CountingCloser;

// Gives zero bytes and an error on each read, so a store built on it fails when it draws random
// values.
class failingRandom final : public base::Reader {
public:
  base::IOResult Read(base::MutableByteView) override { return {0, base::ErrUnexpectedEOF}; }
};

const std::uint8_t kTV[4] = {192, 168, 1, 50};

// The ID is the same for each owner built here, so tests tell owners apart by token, device and
// epoch alone.
CastOwner owner(std::string token = std::string(64, 'a'), std::string device = "dev1", std::uint64_t epoch = 7) {
  CastOwner o;
  o.ID = std::string(64, 'e');
  o.Token = servermode::SecretBytes::Of(token);
  o.DeviceID = std::move(device);
  o.Epoch = epoch;
  o.Scope = "FULL";
  return o;
}

// The direct-play plan makes a grant start READY without a finished file; tests that need a
// conversion change the plan's kind afterwards.
CastMedia media(std::string mime = "video/mp4") {
  CastMedia m;
  m.ID = "0123456789abcdef0123456789ABCDEF";
  m.MIMEType = std::move(mime);
  m.Available = true;
  m.Size = 1000;
  mediacompat::Plan p;
  p.Kind = std::string(mediacompat::KindDirectPlay);
  m.CompatibilityPlan = p;
  return m;
}

class CastStoreTest : public ::testing::Test {
protected:
  // Declared before the store, which receives its address: members are built in this order and
  // destroyed in reverse, so the clock outlives the store.
  base::FakeClock clock;
  CastStore store{&clock};
  CastOwner o = owner();

  // Failure is reported with EXPECT, because ASSERT cannot be used in a function that returns a
  // value. The test then goes on with an empty grant.
  CastGrant create(const CastOwner& who, const CastMedia& m = media(), servermode::CompatibleMediaSource prepared = {}) {
    auto g = store.CreateRepresentation(&who, kTV, "cast-attempt-0001", m, {}, std::move(prepared));
    EXPECT_TRUE(g) << (g ? "" : g.error().Text());
    return g ? *g : CastGrant{};
  }
  // Asks through AcquireOwned, which does not renew the idle time: grants found held at 119 s
  // below still end at 120 s.
  bool held(const CastGrant& g) { return static_cast<bool>(store.AcquireOwned(g.ID, &o)); }
};

TEST_F(CastStoreTest, CreationShapesTheGrant) {
  // The parameter and the capitals must vanish from the grant's type. Of the container words, mov
  // and then mp4 name extensions and m4a does not, so the path ends in video.mp4.
  auto m = media("Video/MP4; codecs=x");
  m.Container = "mov,mp4,m4a";
  auto g = create(o, m);
  EXPECT_EQ(g.ID.size(), 32u);
  EXPECT_EQ(g.Token.text().size(), 64u);
  EXPECT_EQ(g.RequestPath.text(), "/cast/" + std::string(g.Token.text()) + "/video.mp4");
  EXPECT_EQ(g.ReceiverIP, "192.168.1.50");
  EXPECT_EQ(g.MIMEType, "video/mp4");
  EXPECT_EQ(g.Epoch, 7u);
  EXPECT_EQ(g.Scope, "FULL");
  EXPECT_EQ(g.Delivery->Snapshot().State, "READY");
  // A converting plan without a finished file starts planned; the mapped
  // IPv6 form of an IPv4 address is accepted.
  auto conv = media();
  conv.CompatibilityPlan->Kind = std::string(mediacompat::KindRemux);
  // Ten zero bytes and two 0xFF bytes mark the mapped form; the last four bytes are the address,
  // 10.0.0.9.
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 9};
  auto planned = store.CreateRepresentation(&o, mapped, "a", conv, {}, {});
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->ReceiverIP, "10.0.0.9");
  EXPECT_EQ(planned->Delivery->Snapshot().State, "PLANNED");
  // The plan is the same remux as before, so the Finalised flag alone turns the starting state
  // from PLANNED to READY.
  servermode::CompatibleMediaSource finished;
  finished.Finalised = true;
  auto ready = store.CreateRepresentation(&o, kTV, "a", conv, {}, finished);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Delivery->Snapshot().State, "READY");
}

TEST_F(CastStoreTest, CreationRefusals) {
  // The remaining twelve bytes are zero. Without the mapped prefix there is no IPv4 address to
  // take from it, so creation is refused.
  const std::uint8_t v6[16] = {0x20, 1, 0x0d, 0xb8};
  auto noToken = owner("");
  auto badID = media();
  badID.ID = "0123";
  auto unavailable = media();
  unavailable.Available = false;
  struct row {
    const char* name;
    const CastOwner* who;
    base::ByteView ip;
    CastMedia m;
    base::Error want;
  };
  // Each row spoils one argument and keeps the others valid, so the error can come only from that
  // argument.
  const std::vector<row> rows = {
      {"no session", nullptr, kTV, media(), servermode::ErrInvalidRequest},
      {"empty token", &noToken, kTV, media(), servermode::ErrInvalidRequest},
      {"short media id", &o, kTV, badID, servermode::ErrInvalidRequest},
      {"no receiver", &o, {}, media(), servermode::ErrInvalidRequest},
      {"ipv6 receiver", &o, base::ByteView(v6, 16), media(), servermode::ErrInvalidRequest},
      {"audio", &o, kTV, media("audio/mpeg"), ErrUnsupportedCastMedia},
      {"unavailable", &o, kTV, unavailable, servermode::ErrRefused},
  };
  for (const auto& r : rows) {
    auto g = store.CreateRepresentation(r.who, r.ip, "a", r.m, {}, {});
    ASSERT_FALSE(g) << r.name;
    EXPECT_TRUE(base::Is(g.error(), r.want)) << r.name << ": " << g.error().Text();
  }
  failingRandom bad;
  CastStore broken(&clock, &bad);
  auto g = broken.CreateRepresentation(&o, kTV, "a", media(), {}, {});
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::Is(g.error(), base::ErrUnexpectedEOF));
  // This is the fixture's store, which the rows ran against: no refused creation left an entry
  // behind.
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(CastStoreTest, ThirtyThirdGrantRefusedUntilExpiredOnesArePruned) {
  // The owner and attempt ID are the same in each round, yet each call adds a separate grant until
  // the limit is reached.
  for (std::size_t i = 0; i < CastStore::kMaxGrants; ++i) create(o);
  auto more = store.CreateRepresentation(&o, kTV, "a", media(), {}, {});
  ASSERT_FALSE(more);
  EXPECT_TRUE(base::Is(more.error(), servermode::ErrRefused));
  EXPECT_EQ(store.size(), 32u);
  // No Sweep follows, so creation itself must drop the expired grants. All 32 are exactly kIdle
  // old, which already counts as expired, and only the new one remains.
  clock.Advance(CastStore::kIdle);
  ASSERT_TRUE(store.CreateRepresentation(&o, kTV, "a", media(), {}, {}));
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(CastStoreTest, IdleStopOnlyWithoutReaders) {
  auto g = create(o);
  // One second short of the 120 s idle limit.
  clock.Advance(119s);
  store.Sweep();
  EXPECT_TRUE(held(g));
  auto reader = std::make_shared<countingCloser>();
  auto release = store.RegisterSource(g.ID, reader);
  ASSERT_TRUE(release);
  // Far past the idle limit but below the two-hour hard limit, so the registered reader is what
  // keeps the grant.
  clock.Advance(1h);
  store.Sweep();
  EXPECT_TRUE(held(g));
  // Active follows the readers: true while a registration is open, false once its release has run.
  EXPECT_TRUE(store.Snapshot(7).at(0).Active);
  ASSERT_TRUE((*release)());
  EXPECT_FALSE(store.Snapshot(7).at(0).Active);
  // The release counts as use: the idle time starts again there.
  clock.Advance(119s);
  store.Sweep();
  EXPECT_TRUE(held(g));
  // Now 120 s have passed since the release, although held was asked in between.
  clock.Advance(1s);
  store.Sweep();
  EXPECT_EQ(store.size(), 0u);
  EXPECT_TRUE(g.Context.Done());
  // The release closed the reader, and the idle stop afterwards did not close it again.
  EXPECT_EQ(reader->closes.load(), 1);
}

TEST_F(CastStoreTest, HardLimitEndsAStreamingCopy) {
  auto g = create(o);
  auto reader = std::make_shared<countingCloser>();
  auto release = store.RegisterSource(g.ID, reader);
  ASSERT_TRUE(release);
  // Sweeps each minute up to 119 minutes. The open reader holds off the idle stop, so only the
  // hard limit can end the grant.
  for (int i = 0; i < 119; ++i) {
    clock.Advance(1min);
    store.Sweep();
  }
  EXPECT_FALSE(g.Context.Done());
  // The 120th minute reaches the hard limit, which closes the reader even though its release has
  // not run.
  clock.Advance(1min);
  store.Sweep();
  EXPECT_TRUE(g.Context.Done());
  EXPECT_EQ(reader->closes.load(), 1);
  EXPECT_EQ(store.size(), 0u);
  // The late release closes nothing more.
  ASSERT_TRUE((*release)());
  EXPECT_EQ(reader->closes.load(), 1);
}

TEST_F(CastStoreTest, MovingTheWallClockEndsAndExtendsNothing) {
  auto g = create(o);
  const auto created = store.Snapshot(7).at(0).CreatedUnixMs;
  // Three hours is past the hard limit, but only on the wall clock; the age of a grant is measured
  // on the steady clock.
  clock.SetWall(clock.WallNow() + 3h);
  store.Sweep();
  EXPECT_TRUE(held(g));
  // Leaves the wall clock three hours behind its start, which must not lengthen the grant's life
  // either.
  clock.SetWall(clock.WallNow() - 6h);
  clock.Advance(119s);
  store.Sweep();
  EXPECT_TRUE(held(g));
  auto views = store.Snapshot(7);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].CreatedUnixMs, created);
  // 7200000 ms is the two-hour hard limit, added to the creation time that both clock jumps left
  // unchanged.
  EXPECT_EQ(views[0].ExpiresUnixMs, created + 7200000);
  clock.Advance(1s);
  store.Sweep();
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(CastStoreTest, AcquireTable) {
  auto g = create(o);
  const std::string token(g.Token.text());
  const std::string path(g.RequestPath.text());
  // The path in that row is built from the upper-case token too, so letter case is the only
  // difference from the real grant.
  std::string upper = token;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  struct row {
    const char* name;
    std::string token, path, ip;
    std::uint64_t epoch;
    bool ok;
  };
  // The good row comes last, which also shows that the refusals before it did no harm. All
  // refusals carry the same error, whichever part failed to match.
  const std::vector<row> rows = {
      {"another IPv4", token, path, "192.168.1.51", 7, false},
      {"mkv for mp4", token, "/cast/" + token + "/video.mkv", "192.168.1.50", 7, false},
      {"upper-case token", upper, "/cast/" + upper + "/video.mp4", "192.168.1.50", 7, false},
      {"older epoch", token, path, "192.168.1.50", 6, false},
      {"unknown token", std::string(64, '0'), path, "192.168.1.50", 7, false},
      {"its own", token, path, "192.168.1.50", 7, true},
  };
  for (const auto& r : rows) {
    auto got = store.Acquire(r.token, r.path, r.ip, r.epoch);
    EXPECT_EQ(static_cast<bool>(got), r.ok) << r.name;
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), servermode::ErrUnauthorised)) << r.name;
    }
    // A mismatch leaves the grant for its receiver.
    EXPECT_EQ(store.size(), 1u) << r.name;
  }
  // Acquire counts as use.
  clock.Advance(100s);
  ASSERT_TRUE(store.Acquire(token, path, "192.168.1.50", 7));
  // 200 s have passed since creation but only 100 s since the last acquire, so the sweep keeps the
  // grant.
  clock.Advance(100s);
  store.Sweep();
  EXPECT_EQ(store.size(), 1u);
  // The session ending: the next acquire stops the grant.
  auto [sctx, endSession] = base::WithCancel(base::Context::Background());
  auto ending = owner(std::string(64, 'b'), "dev2");
  // The grant is tied to this context. Once it ends, the refused acquire removes the grant without
  // any Sweep, and only g is left.
  ending.Context = sctx;
  auto g2 = create(ending);
  endSession();
  EXPECT_FALSE(store.Acquire(g2.Token.text(), g2.RequestPath.text(), "192.168.1.50", 7));
  EXPECT_EQ(store.size(), 1u);
  // Another session of the same device may not take it over.
  auto other = owner(std::string(64, 'c'));
  EXPECT_FALSE(store.AcquireOwned(g.ID, &other));
  // Same token and device, but a later epoch: ownership needs the epoch to match as well.
  auto stale = owner(std::string(64, 'a'), "dev1", 8);
  EXPECT_FALSE(store.AcquireOwned(g.ID, &stale));
  EXPECT_TRUE(store.AcquireOwned(g.ID, &o));
}

TEST_F(CastStoreTest, AtMostFourReplays) {
  // The process ID keeps runs side by side apart, which the check for an empty directory at the
  // end relies on.
  const auto dir = std::filesystem::temp_directory_path() / ("cast-grants-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<CastGrant> grants;
  for (int i = 0; i < 5; ++i) grants.push_back(create(o));
  std::vector<std::shared_ptr<ProgressiveReplay>> replays;
  for (int i = 0; i < 4; ++i) {
    auto r = store.CompatibleReplay(grants[i].ID, dir.string());
    ASSERT_TRUE(r);
    // The flag tells a new replay (true) from one the grant already had (false).
    EXPECT_TRUE(r->second);
    replays.push_back(r->first);
  }
  auto fifth = store.CompatibleReplay(grants[4].ID, dir.string());
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(base::Is(fifth.error(), servermode::ErrRefused));
  // The limit counts replays, not requests: with four in use, a grant that has one still gets the
  // same object back.
  auto again = store.CompatibleReplay(grants[0].ID, dir.string());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first, replays[0]);
  EXPECT_EQ(*store.CompatibleReplaySnapshot(grants[0].ID), replays[0]);
  // A live grant without a replay gives a successful null, while a stopped grant below gives an
  // error.
  EXPECT_EQ(*store.CompatibleReplaySnapshot(grants[4].ID), nullptr);
  // Stopping a grant deletes its replay file and frees the place, so the fifth grant can have a
  // replay further down.
  store.Stop(grants[0].ID);
  EXPECT_FALSE(std::filesystem::exists(replays[0]->path()));
  EXPECT_FALSE(store.CompatibleReplaySnapshot(grants[0].ID));
  ASSERT_TRUE(store.CompatibleReplay(grants[4].ID, dir.string()));
  store.StopAll();
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST_F(CastStoreTest, StopTearsEverythingDown) {
  const auto dir = std::filesystem::temp_directory_path() / ("cast-stop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto preparedCloser = std::make_shared<countingCloser>();
  servermode::CompatibleMediaSource prepared;
  prepared.Closer = preparedCloser;
  prepared.Finalised = true;
  auto g = create(o, media(), prepared);
  auto replay = store.CompatibleReplay(g.ID, dir.string());
  ASSERT_TRUE(replay);
  auto conv = std::make_shared<testing::FakeConversion>(1LL << 40, 5, 1000);
  // The callback captures locals by reference, so the test waits for the store's tasks before it
  // returns.
  store.StartReplay(replay->first, g.Context, [&](const base::Context&) { return base::Result(testing::sourceOf(conv)); });
  auto a = std::make_shared<countingCloser>();
  auto b = std::make_shared<countingCloser>();
  auto releaseA = store.RegisterSource(g.ID, a);
  auto releaseB = store.RegisterSource(g.ID, b);
  ASSERT_TRUE(releaseA && releaseB);
  // Reader a is released before the stop and b is still open, so the two show both orders of
  // release and stop.
  ASSERT_TRUE((*releaseA)());
  EXPECT_EQ(a->closes.load(), 1);
  store.Stop(g.ID);
  // A second stop must change nothing: the close counts below stay at one.
  store.Stop(g.ID);
  EXPECT_TRUE(g.Context.Done());
  EXPECT_EQ(g.Delivery->Snapshot().State, "CANCELLED");
  EXPECT_EQ(preparedCloser->closes.load(), 1);
  EXPECT_EQ(b->closes.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(replay->first->path()));
  EXPECT_TRUE(base::Is(replay->first->snapshot().Err, base::ErrCanceled));
  // A release after the stop closes only its own reader, and only once.
  ASSERT_TRUE((*releaseB)());
  ASSERT_TRUE((*releaseA)());
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_EQ(b->closes.load(), 1);
  // Registering on a stopped grant closes what it was given.
  auto c = std::make_shared<countingCloser>();
  auto late = store.RegisterSource(g.ID, c);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), servermode::ErrUnauthorised));
  EXPECT_EQ(c->closes.load(), 1);
  // A null reader is an invalid request even here, where the grant is already gone and a real
  // reader gets the unauthorised error.
  EXPECT_TRUE(base::Is(store.RegisterSource(g.ID, nullptr).error(), servermode::ErrInvalidRequest));
  EXPECT_TRUE(store.WaitTasks(base::Context::Background()));
  // Checked after the tasks have ended; how often the replay closes its conversion beyond once is
  // left open.
  EXPECT_GE(conv->closes.load(), 1);
  std::filesystem::remove_all(dir);
}

TEST_F(CastStoreTest, StopsBySessionDeviceAndSnapshotsByEpoch) {
  auto other = owner(std::string(64, 'b'), "dev2");
  auto g1 = create(o);
  auto g2 = create(other);
  auto g3 = create(other);
  EXPECT_TRUE(store.Snapshot(8).empty());
  auto views = store.Snapshot(7);
  ASSERT_EQ(views.size(), 3u);
  // The ordered type keeps keys in the order they were written, which the search across
  // neighbouring fields below needs.
  nlohmann::ordered_json j = views[0];
  // The view knows the TV's address and the item; its JSON (the devices'
  // session list) tells neither.
  EXPECT_EQ(views[0].ReceiverIP, "192.168.1.50");
  EXPECT_EQ(views[0].MediaID, media().ID);
  EXPECT_EQ(j.dump().find("192.168.1.50"), std::string::npos) << j.dump();
  EXPECT_EQ(j.dump().find(media().ID), std::string::npos) << j.dump();
  // The closing quote in the shorter search keeps it from matching receiverClassIdentity, so both
  // searches aim at the start of the same field.
  EXPECT_EQ(j.dump().find("\"receiverClass\":\"Basic TV\",\"receiverClassIdentity\":{\"text\":\"\",\"key\":"
                          "\"target.casting.receiver_class\"},\"active\":false"),
            j.dump().find("\"receiverClass\""));
  // The session is named by its token, here the default owner's, so g1 ends and the two grants of
  // the other token stay.
  store.StopSession(std::string(64, 'a'));
  EXPECT_TRUE(g1.Context.Done());
  EXPECT_EQ(store.size(), 2u);
  // One call ends both grants of the device.
  store.StopDevice("dev2");
  EXPECT_TRUE(g2.Context.Done() && g3.Context.Done());
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace zelvane::cast
