/*
 * Checks the critical-work count by itself and then through the service. The first tests drive a
 * coordinator directly: overlapping begins add up and a release counts once, however often or from
 * wherever it is called. The fixture tests begin critical work on a real Service and look at the
 * diagnostic events and at what becomes of a thumbnail job.
 */
#include <thread>

#include "diagnostics/store.h"
#include "library/test_support.h"
#include "library/workload.h"

namespace zelvane::library {
namespace {

TEST(Workload, OverlappingRunsAndDoubleReleases) {
  auto w = mediaWorkloadCoordinator::create();
  EXPECT_FALSE(w->criticalActive());
  EXPECT_FALSE(criticalActive(nullptr));
  ReleaseFunc first = w->beginCritical();
  EXPECT_TRUE(criticalActive(w.get()));
  ReleaseFunc second = w->beginCritical();
  EXPECT_EQ(w->count(), 2);
  first();
  EXPECT_EQ(w->count(), 1);
  first();  // a second call of the same release changes nothing
  EXPECT_EQ(w->count(), 1);
  EXPECT_TRUE(w->criticalActive());
  second();
  EXPECT_EQ(w->count(), 0);
  EXPECT_FALSE(w->criticalActive());
}

TEST(Workload, ReleasesRacingFromManyThreadsLowerTheCountOnceEach) {
  auto w = mediaWorkloadCoordinator::create();
  std::vector<ReleaseFunc> releases;
  for (int i = 0; i < 16; ++i) releases.push_back(w->beginCritical());
  std::vector<std::thread> threads;
  // Four threads each call all 16 releases, 64 calls in total, of which 16 may count. Without the
  // once-only exchange the count could fall to -48.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (auto& r : releases) r();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(w->count(), 0);
}

class CriticalWorkTest : public testing::Test {
protected:
  void SetUp() override {
    auto made = New(dir.file("data"), testServiceOptions(&clock));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    s = std::move(*made);
    // The event test reads diagnostic events back, so recording is switched on before any critical
    // work begins.
    ASSERT_TRUE(s->SetDeveloperDiagnosticsEnabled(true).ok());
  }
  std::vector<diagnostics::Event> thumbnailEvents() {
    auto events = s->ListDeveloperDiagnosticEvents(base::Context(), {"thumbnail"});
    EXPECT_TRUE(events.ok());
    return events.ok() ? *events : std::vector<diagnostics::Event>{};
  }
  TempFolder dir;
  base::FakeClock clock;
  std::unique_ptr<Service> s;
};

TEST_F(CriticalWorkTest, EveryBeginRecordsItsEventEvenWithoutAThumbnailJob) {
  ReleaseFunc a = ServiceTestAccess::beginCriticalMediaWork(*s);
  ReleaseFunc b = ServiceTestAccess::beginCriticalMediaWork(*s);
  EXPECT_EQ(ServiceTestAccess::workload(*s).count(), 2);
  auto events = thumbnailEvents();
  // Two begins give two events although no thumbnail job exists.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.Category, "Thumbnail");
    EXPECT_EQ(e.Name, "WaitingForCriticalWork");
    EXPECT_EQ(e.Fields, (diagnostics::Fields{{"state", "waiting_for_encryption"}}));
  }
  a();
  a();
  EXPECT_EQ(ServiceTestAccess::workload(*s).count(), 1);
  b();
  EXPECT_FALSE(ServiceTestAccess::workload(*s).criticalActive());
}

TEST_F(CriticalWorkTest, ACancellableThumbnailJobGivesWay) {
  int cancels = 0;
  ServiceTestAccess::setThumbnailJob(*s, true, [&] { ++cancels; });
  ReleaseFunc r = ServiceTestAccess::beginCriticalMediaWork(*s);
  // Both effects are wanted: the state tells that the job waits, and the running item's cancel
  // function has been called once.
  EXPECT_EQ(ServiceTestAccess::thumbnailState(*s), "waiting_for_encryption");
  EXPECT_EQ(cancels, 1);
  r();

  // A job that cannot be cancelled now is left alone, but the count rises.
  ServiceTestAccess::setThumbnailJob(*s, false, [&] { ++cancels; });
  ReleaseFunc again = ServiceTestAccess::beginCriticalMediaWork(*s);
  EXPECT_EQ(ServiceTestAccess::thumbnailState(*s), "generating");
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(ServiceTestAccess::workload(*s).criticalActive());
  again();
  // A cancellable job with no item running.
  ServiceTestAccess::setThumbnailJob(*s, true, nullptr);
  // Releases at once. With no item running there is no cancel function to call, yet the job must
  // still change to waiting, and the release does not set it back.
  ServiceTestAccess::beginCriticalMediaWork(*s)();
  EXPECT_EQ(ServiceTestAccess::thumbnailState(*s), "waiting_for_encryption");
}

}  // namespace
}  // namespace zelvane::library
