/*
 * Checks how one preparation moves from a request to a finished output and then to a grant, using
 * a fake clock that only the tests advance. A request with an identity either starts background
 * work or joins the entry already there; waitDone blocks until that work has settled, and
 * completeGrant then turns its output into a grant in the store. Ownership is followed through a
 * closer that counts its closes. Works capture locals by reference, so a test waits for the work
 * before reading what it wrote and before those locals go away.
 */
#include "cast/preparations.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/context_value.h"
#include "cast/test_sources.h"
#include "serverhost/errors.h"

namespace zelvane::cast {
namespace {

using namespace std::chrono_literals;

using countingCloser = testing::CountingCloser;

struct scopeKey {};
// The context value is keyed by this object's address, so the lookup must use the same object; the
// struct needs no contents.
const scopeKey kScope{};

const std::uint8_t kTV[4] = {10, 0, 0, 7};

// The closer is shared with the caller, which keeps its own pointer to count closes after the
// output has been handed over.
servermode::CompatibleMediaSource finished(std::shared_ptr<countingCloser> closer) {
  servermode::CompatibleMediaSource s;
  s.Closer = std::move(closer);
  s.MIMEType = "video/mp4";
  s.JobID = "job-1";
  s.Size = 4096;
  s.Finalised = true;
  return s;
}

// Acceptable media for a grant; a test that needs a refusal changes the MIME type of its copy.
CastMedia media() {
  CastMedia m;
  m.ID = "00112233445566778899aabbccddeeff";
  m.MIMEType = "video/mp4";
  m.Available = true;
  mediacompat::Plan p;
  p.Kind = "REMUX";
  m.CompatibilityPlan = p;
  return m;
}

// Members are destroyed in reverse order, so preps goes before the clock, store, mutex and records
// it points to or captures. Keep it declared after them.
class PreparationsTest : public ::testing::Test {
protected:
  base::FakeClock clock;
  CastStore store{&clock};
  std::mutex recordsMu;
  std::vector<std::pair<std::string, std::string>> records;
  CastPreparations preps{&store,
                         [this](const std::string& c, const std::string& n, const diagnostics::Fields&) {
                           // Records can arrive from the work's thread as well as the test's,
                           // hence the lock here and wherever a test reads them while tasks may
                           // run.
                           std::lock_guard<std::mutex> l(recordsMu);
                           records.emplace_back(c, n);
                         },
                         &clock};
  CastOwner owner;
  mediacompat::Plan plan;

  void SetUp() override {
    owner.ID = std::string(64, 'e');
    owner.Token = servermode::SecretBytes::Of(std::string(64, 'a'));
    owner.DeviceID = "dev";
    owner.Epoch = 3;
    plan.Kind = "REMUX";
  }
  base::Context scoped(std::string scope) {
    // Stored as a shared pointer to a const string; the reader casts the untyped value back to
    // exactly that type.
    return base::WithValue(base::Context::Background(), &kScope, std::make_shared<const std::string>(std::move(scope)));
  }
  // Fixes every argument but the identity and the work, so two calls differ only in what a test
  // varies. The bool is true when the call created the entry and false when it joined one.
  std::pair<CastPreparations::Handle, bool> get(const std::string& identity, CastPreparations::Work work) {
    return preps.getOrCreate(identity, "cast-attempt-1", "clientreq-1", "castreq-1", "BasicTV", plan, 900s,
                             scoped("FAMILY"), std::move(work));
  }
};

// The ids derive from the identity through three fixed labels; changing a
// label would split every preparation in flight from its later requests.
TEST(CastPreparationIDs, Golden) {
  CastPreparationReceiver receiver{"  Samsung ", "QE55", " UE-1 "};
  mediacompat::Plan plan;
  plan.Kind = "REMUX";
  const auto identity =
      castPreparationIdentity(std::string(64, 'e'), "cast-attempt-1", "10.0.0.7", 3, "00112233445566778899aabbccddeeff",
                              receiver, plan);
  EXPECT_EQ(identity.size(), 64u);
  // The same texts after trimming and lower-casing give the same identity.
  CastPreparationReceiver same{"samsung", "qe55", "ue-1"};
  EXPECT_EQ(identity, castPreparationIdentity(std::string(64, 'e'), "cast-attempt-1", "10.0.0.7", 3,
                                              "00112233445566778899aabbccddeeff", same, plan));
  // A new attempt or a new epoch must not join older work, even with the same media, receiver and
  // plan.
  EXPECT_NE(identity, castPreparationIdentity(std::string(64, 'e'), "cast-attempt-2", "10.0.0.7", 3,
                                              "00112233445566778899aabbccddeeff", same, plan));
  EXPECT_NE(identity, castPreparationIdentity(std::string(64, 'e'), "cast-attempt-1", "10.0.0.7", 4,
                                              "00112233445566778899aabbccddeeff", same, plan));
  // The last argument counts bytes, and each byte gives two hex digits: 16 gives 32 digits, 12
  // gives 24.
  const std::string fixed(64, '1');
  EXPECT_EQ(castPreparationOpaqueID(fixed, kPreparationIDLabel, 16), "3e51bdfab5603569173fd13738ff4fa8");
  EXPECT_EQ(castPreparationOpaqueID(fixed, kRepresentationIDLabel, 16), "98c1f32668b3ac42bf06a754bdae2bf4");
  EXPECT_EQ(castPreparationOpaqueID(fixed, kConversionJobIDLabel, 12), "94440cdf84c30a67f926fc30");
}

// The rows fit twice the duration plus 300 s, held between 900 s and 4 h. For 3600000 ms that is
// 7200 + 300 = 7500 s; 300000 ms lands exactly on the 900 s floor; 7200000 ms would give 14700 s
// and is cut to 14400 s. The largest 64-bit input must reach the cap too, not wrap round to a
// small limit.
TEST(CastPreparationLimit, Table) {
  const std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> rows = {
      {0, 900s},          {60000, 900s},        {300000, 900s},   {3600000, 7500s},
      {7200000, 4h},      {~0ULL, 4h},           {6000000, 12300s}};
  for (auto [d, want] : rows) EXPECT_EQ(castPreparationLimit(d), want) << d;
}

TEST_F(PreparationsTest, WorkSeesTheSendersScopeAndItsCorrelation) {
  std::string seenScope;
  std::shared_ptr<const CastPreparationCorrelation> seen;
  auto [p, created] = get("id1", [&](const base::Context& ctx) -> base::Result<servermode::CompatibleMediaSource> {
    seenScope = *std::static_pointer_cast<const std::string>(base::ContextValue(ctx, &kScope));
    seen = castPreparationCorrelation(ctx);
    // The work's context carries a deadline although the one passed to get has none.
    EXPECT_TRUE(ctx.HasDeadline());
    return finished(std::make_shared<countingCloser>());
  });
  EXPECT_TRUE(created);
  // The two captured variables are written on the work's thread, so they are read only after this
  // wait.
  ASSERT_TRUE(preps.waitDone(base::Context::Background(), p, 10s));
  EXPECT_EQ(seenScope, "FAMILY");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->PreparationID, "castprep-" + castPreparationOpaqueID("id1", kPreparationIDLabel, 16));
  EXPECT_EQ(seen->ConversionJobID.size(), 24u);
  EXPECT_EQ(seen->ServerRequestID, "castreq-1");
  EXPECT_EQ(preps.state(p), "REPRESENTATION_READY");
  auto snap = preps.snapshot(p);
  EXPECT_TRUE(snap.Source.Finalised);
  EXPECT_EQ(snap.Source.JobID, "job-1");
  // Ends the task before the records are compared, as the list must include the one for completed
  // work.
  preps.JoinTasks();
  std::lock_guard<std::mutex> l(recordsMu);
  // The comparison is exact, so an added, missing or reordered record fails the test.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"CastingPreparation", "LogicalPreparationCreated"}, {"CastingPreparation", "RepresentationCreated"},
      {"MediaConversion", "ConversionJobCreated"},         {"CastingPreparation", "PreparationLaunchStarted"},
      {"CastingPreparation", "PreparationWorkCompleted"}};
  EXPECT_EQ(records, want);
}

TEST_F(PreparationsTest, TwoRequestsShareOneWork) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  // Holds the work open until the test releases it or its context is cancelled, which makes the
  // RUNNING state below certain rather than a matter of timing.
  auto work = [&](const base::Context& ctx) -> base::Result<servermode::CompatibleMediaSource> {
    ++runs;
    while (!release && !ctx.Done()) std::this_thread::sleep_for(1ms);
    // Tells the two ways out of the loop apart: a cancelled context becomes an error, and so a
    // FAILED preparation.
    if (auto e = ctx.Err()) return e;
    return finished(std::make_shared<countingCloser>());
  };
  auto [first, c1] = get("id", work);
  auto [second, c2] = get("id", work);
  EXPECT_TRUE(c1);
  EXPECT_FALSE(c2);
  EXPECT_EQ(first, second);
  EXPECT_EQ(preps.state(first), "RUNNING");
  // The first client leaves after the second arrived: nothing is cancelled.
  EXPECT_FALSE(preps.cancelUnacknowledged(first));
  release = true;
  ASSERT_TRUE(preps.waitDone(base::Context::Background(), first, 10s));
  EXPECT_EQ(preps.state(first), "REPRESENTATION_READY");
  EXPECT_EQ(runs.load(), 1);

  // A lone creator leaving before it answered cancels; an acknowledged one not.
  release = false;
  auto [lone, c3] = get("lone", work);
  // release is still false here, so only the cancellation can end this work.
  EXPECT_TRUE(preps.cancelUnacknowledged(lone));
  ASSERT_TRUE(preps.waitDone(base::Context::Background(), lone, 10s));
  EXPECT_EQ(preps.state(lone), "FAILED");
  auto [acked, c4] = get("acked", work);
  preps.acknowledge(acked);
  EXPECT_FALSE(preps.cancelUnacknowledged(acked));
  release = true;
  ASSERT_TRUE(preps.waitDone(base::Context::Background(), acked, 10s));
  EXPECT_EQ(preps.state(acked), "REPRESENTATION_READY");
}

TEST_F(PreparationsTest, FailedUntilFifteenMinutesPass) {
  std::atomic<int> runs{0};
  auto failing = [&](const base::Context&) -> base::Result<servermode::CompatibleMediaSource> {
    ++runs;
    return base::ErrUnexpectedEOF;
  };
  auto [p, created] = get("id", failing);
  ASSERT_TRUE(preps.waitDone(base::Context::Background(), p, 10s));
  // Asks again at minutes 1 to 14. Each request gets the old failure, and none of them may extend
  // its life, since the entry must still go at minute 15.
  for (int i = 0; i < 14; ++i) {
    clock.Advance(1min);
    preps.Sweep();
    auto [again, c] = get("id", failing);
    EXPECT_FALSE(c);
    EXPECT_EQ(preps.state(again), "FAILED");
    // Asking for a grant reports the work's own error, not a general refusal.
    auto g = preps.completeGrant(base::Context::Background(), again, &owner, kTV, media(), {});
    EXPECT_TRUE(base::Is(g.error(), base::ErrUnexpectedEOF));
  }
  clock.Advance(1min);
  preps.Sweep();
  EXPECT_EQ(preps.size(), 0u);
  auto [fresh, c] = get("id", failing);
  EXPECT_TRUE(c);
  // p still holds the old entry, so its address cannot be reused and the comparison is sound.
  EXPECT_NE(fresh, p);
  ASSERT_TRUE(preps.waitDone(base::Context::Background(), fresh, 10s));
  // One run for the first request and one for the fresh entry; the fourteen repeats started
  // nothing.
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(PreparationsTest, EightRequestsMakeOneGrant) {
  auto closer = std::make_shared<countingCloser>();
  const auto p = get("id", [&](const base::Context&) { return base::Result(finished(closer)); }).first;
  ASSERT_TRUE(preps.waitDone(base::Context::Background(), p, 10s));
  std::vector<std::thread> threads;
  std::mutex idsMu;
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto g = preps.completeGrant(base::Context::Background(), p, &owner, kTV, media(), {});
      // A failed assertion leaves only this thread's lambda; the other threads and the test body
      // carry on.
      ASSERT_TRUE(g) << g.error().Text();
      std::lock_guard<std::mutex> l(idsMu);
      ids.insert(g->ID);
    });
  }
  for (auto& t : threads) t.join();
  // The set drops duplicates, so size one means that the requests which succeeded got the same
  // grant.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(preps.state(p), "SESSION_READY");
  const std::string id = *ids.begin();
  // The grant holds the prepared output: a finished file starts ready.
  auto g = preps.snapshot(p).Grant;
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Delivery->Snapshot().State, "READY");
  // Forgetting the grant refuses later requests.
  store.Stop(id);
  // Stopping the grant closes the output it took over, exactly once.
  EXPECT_EQ(closer->closes.load(), 1);
  // Another grant's id must change nothing, so a late call about an old grant cannot drop the
  // current one.
  preps.forgetGrant(p, "another");
  EXPECT_EQ(preps.state(p), "SESSION_READY");
  preps.forgetGrant(p, id);
  preps.forgetGrant(nullptr, id);
  EXPECT_EQ(preps.state(p), "REPRESENTATION_READY");
  // The state reads ready again, but the output went to the first grant and is closed, so no
  // second grant can be built from it.
  auto later = preps.completeGrant(base::Context::Background(), p, &owner, kTV, media(), {});
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::Is(later.error(), servermode::ErrRefused));
}

// The first failure settles the grant for later callers: the output is already closed, so even
// acceptable media gets the same error.
TEST_F(PreparationsTest, AFailedGrantCreationClosesTheOutputAndIsShared) {
  auto closer = std::make_shared<countingCloser>();
  auto [p, created] = get("id", [&](const base::Context&) { return base::Result(finished(closer)); });
  ASSERT_TRUE(preps.waitDone(base::Context::Background(), p, 10s));
  auto bad = media();
  bad.MIMEType = "audio/mpeg";
  auto g = preps.completeGrant(base::Context::Background(), p, &owner, kTV, bad, {});
  EXPECT_TRUE(base::Is(g.error(), ErrUnsupportedCastMedia));
  EXPECT_EQ(closer->closes.load(), 1);
  auto again = preps.completeGrant(base::Context::Background(), p, &owner, kTV, media(), {});
  EXPECT_TRUE(base::Is(again.error(), ErrUnsupportedCastMedia));
}

TEST_F(PreparationsTest, ClearingDuringWorkClosesItsOutput) {
  std::atomic<bool> release{false};
  auto closer = std::make_shared<countingCloser>();
  // This work ignores its context and returns an output after the clear, when the table no longer
  // has an entry to receive it.
  auto [p, created] = get("id", [&](const base::Context&) {
    while (!release) std::this_thread::sleep_for(1ms);
    return base::Result(finished(closer));
  });
  preps.clear();
  EXPECT_EQ(preps.size(), 0u);
  release = true;
  preps.JoinTasks();
  EXPECT_EQ(closer->closes.load(), 1);
  // The handle outlives its removal from the table, but must not expose the closed output.
  EXPECT_TRUE(preps.snapshot(p).Source.Closer == nullptr);
}

// The work may wait for a lock the stopping thread's caller holds (the
// library's, while a session lock runs): the stop cancels and waits only
// as long as its own context allows.
TEST_F(PreparationsTest, AStopWhileTheWorkWaitsReturnsWithinItsContext) {
  std::mutex library;
  library.lock();
  // Blocks on the mutex without looking at its context, so cancelling cannot end it early.
  auto [p, created] = get("id", [&](const base::Context&) -> base::Result<servermode::CompatibleMediaSource> {
    std::lock_guard<std::mutex> l(library);
    return base::ErrCanceled;
  });
  preps.clear();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  // Measured on the real clock, because the fake one stands still. The 1 s bound leaves slack over
  // the 100 ms timeout for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(preps.WaitTasks(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  cancel();
  // Must come before JoinTasks, which would otherwise wait for a work that waits for this thread.
  // The join then ends the work before the mutex goes out of scope.
  library.unlock();
  preps.JoinTasks();
  EXPECT_TRUE(preps.WaitTasks(base::Context::Background()));
}

}  // namespace
}  // namespace zelvane::cast
