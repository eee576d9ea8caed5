/*
 * Checks the cleaning of requests, the batch import and the JSON form of a progress record. The
 * batch tests put their own functions into the service's recovery places, or leave the default
 * ones there, and then compare counts, errors, progress and diagnostic events. Time comes from a
 * fake clock that the tests move by hand, so throttling and elapsed times are exact.
 */
#include <nlohmann/json.hpp>

#include "catalogue/ids.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "library/asset_view.h"
#include "library/errors.h"
#include "library/fast_portability_test_access.h"
#include "library/protected_media_batch.h"
#include "library/recovery_progress.h"
#include "library/test_support.h"
#include "testsupport/matchers.h"

namespace zelvane::library {

namespace {

using base::ErrorIs;
using base::IsOk;

// Leaves both diagnostic ids empty; the mode is empty unless given.
ProtectedMediaImportRequest req(std::string id, std::string path, std::string action, std::string mode = "") {
  return {std::move(id), std::move(path), std::move(action), std::move(mode), "", ""};
}

// Exactly 32 characters and already in lower case, so cleaning leaves it as it is and results can
// be compared with it directly.
const std::string kID = "0123456789abcdef0123456789abcdef";

TEST(ProtectedMediaBatch, NormalisationCleansAndDeduplicates) {
  const std::vector<ProtectedMediaImportRequest> in = {
      req(" 0123456789ABCDEF0123456789abcdef\t", " /m/A/x.bak ", " Adopt ", " FAST "),
      req(kID, "/m/A/x.bak", "adopt"),           // the first again: dropped
      req(kID, "/m/A/x.bak", "reconnect"),       // another action: kept
      req(kID, "/m/a/x.bak", "adopt"),           // a case-only path twin: another object here
      req(kID, "m/A/x.bak", "adopt"),            // relative: dropped
      req(kID, "", "adopt"),                     // no path
      req(kID.substr(1), "/m/A/x.bak", "adopt"),  // 31 characters
      req(kID, "/m/A/x.bak", "relink"),          // unknown action
  };
  const auto out = normaliseProtectedMediaBatch(in);
  ASSERT_EQ(out.size(), 3u);
  // The first request survives with its mode lower-cased to "fast". The second has the same
  // action, id and path after cleaning, so its empty mode is lost with it.
  EXPECT_EQ(out[0], req(kID, "/m/A/x.bak", "adopt", "fast"));
  EXPECT_EQ(out[1], req(kID, "/m/A/x.bak", "reconnect"));
  EXPECT_EQ(out[2], req(kID, "/m/a/x.bak", "adopt"));
}

// Runs the service on the fixture's fake clock and unlocks it before each test. Since time stands
// still unless a test advances it, a batch whose items do not touch the clock takes 0 ms.
class BatchTest : public ServiceFixture {
protected:
  const base::Clock* clockForService() override { return &clock; }
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
  }
  // Returns a reference, so a function assigned through it is the one the service's next batch
  // calls.
  recoveryPlaces& places() { return fastPortabilityTestAccess::places(*s); }
  // Each request gets a new id and a numbered path, so none is dropped as a duplicate and n
  // requests stay n items.
  std::vector<ProtectedMediaImportRequest> requests(std::size_t n, std::string_view action = "adopt",
                                                    std::string_view mode = "") {
    std::vector<ProtectedMediaImportRequest> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(req(catalogue::NewID(), "/drive/x" + std::to_string(i) + ".bak", std::string(action),
                        std::string(mode)));
    }
    return out;
  }
  base::FakeClock clock;
};

// Goes through both ends of the size limit and then the scope, with a counter showing that a
// refused batch never reaches an item.
TEST_F(BatchTest, SizeBoundsAndScopeComeFirst) {
  int calls = 0;
  places().adoptDiscoveredProtectedMedia = [&](const base::Context&, std::string_view id, std::string_view,
                                               const RecoveryProgressFunc&, bool single) -> base::Result<AssetView> {
    ++calls;
    // Inside a batch the item function must be told that it is not running as a single item.
    EXPECT_FALSE(single);
    AssetView v;
    v.ID = std::string(id);
    return v;
  };
  // The one request has no path and is dropped in cleaning, so the batch is refused as empty
  // although the caller passed an item.
  auto none = s->ImportDiscoveredProtectedMediaBatch(ctx, {req(kID, "", "adopt")}, nullptr);
  EXPECT_EQ(none.err.Text(), "library: protected-media import batch must contain between 1 and 10000 unique items");
  EXPECT_EQ(none.result.Requested, 0);

  auto over = s->ImportDiscoveredProtectedMediaBatch(ctx, requests(10001), nullptr);
  EXPECT_TRUE(over.err);
  // A refused batch still reports how many unique items it had.
  EXPECT_EQ(over.result.Requested, 10001);
  EXPECT_EQ(over.result.Completed, 0);
  // Neither refusal ran an item.
  EXPECT_EQ(calls, 0);

  auto full = s->ImportDiscoveredProtectedMediaBatch(ctx, requests(10000), nullptr);
  EXPECT_FALSE(full.err);
  EXPECT_EQ(full.result.Completed, 10000);
  EXPECT_EQ(full.result.Adopted, 10000);
  EXPECT_EQ(calls, 10000);

  // A Family session is refused once the batch has its size.
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  // One item passes the size check, so the error can only come from the scope; the unchanged
  // counter below shows that the item was not run.
  EXPECT_THAT(base::Status(s->ImportDiscoveredProtectedMediaBatch(ctx, requests(1), nullptr).err),
              ErrorIs(ErrFullScopeRequired));
  EXPECT_EQ(calls, 10000);
}

// The cancellation comes from inside the third item, which still returns a view and is counted.
// The loop notices it before the fourth, so items four and five never run.
TEST_F(BatchTest, CancelledDuringTheThirdOfFiveLetsItFinish) {
  // Not a structured binding: clang 14 cannot capture one in a lambda.
  auto cancellable = base::WithCancel(ctx);
  auto& run = cancellable.first;
  auto& cancel = cancellable.second;
  int calls = 0;
  places().adoptDiscoveredProtectedMedia = [&](const base::Context&, std::string_view id, std::string_view,
                                               const RecoveryProgressFunc&, bool) -> base::Result<AssetView> {
    if (++calls == 3) cancel();
    AssetView v;
    v.ID = std::string(id);
    return v;
  };
  std::vector<RecoveryProgress> seen;
  auto out = s->ImportDiscoveredProtectedMediaBatch(run, requests(5), [&](const RecoveryProgress& p) { seen.push_back(p); });
  EXPECT_THAT(base::Status(out.err), ErrorIs(base::ErrCanceled));
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(out.result.Cancelled);
  EXPECT_EQ(out.result.Completed, 3);
  EXPECT_EQ(out.result.Requested, 5);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Phase, "cancelled");
  // Three items had run when the cancellation was noticed. The closing record goes out although
  // the clock has not moved since the first one, because it bypasses the throttle.
  EXPECT_EQ(seen.back().ItemIndex, 3);
  EXPECT_EQ(seen.back().ItemTotal, 5);
  nlohmann::ordered_json j = out.result;
  // Pins the order of the keys as well as the values. The empty failures are written as a list,
  // and elapsedMs is 0 because nothing advanced the clock.
  EXPECT_EQ(j.dump(), R"({"requested":5,"completed":3,"reconnected":0,"adopted":3,"failed":0,"cancelled":true,)"
                      R"("failures":[],"elapsedMs":0})");
}

// Leaves the default functions in place, so all three items fail and yet the call itself returns
// no error.
TEST_F(BatchTest, FailuresAreCountedInOrderAndTheCallSucceeds) {
  ASSERT_THAT(s->SetDeveloperDiagnosticsEnabled(true), IsOk());
  // Recovery is not built yet: every item fails with its stand-in.
  auto reqs = requests(2, "reconnect", "fast");
  reqs.push_back(req(kID, "/drive/y.bak", "adopt"));
  auto out = s->ImportDiscoveredProtectedMediaBatch(ctx, reqs, nullptr);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.result.Completed, 0);
  EXPECT_EQ(out.result.Failed, 3);
  ASSERT_EQ(out.result.Failures.size(), 3u);
  // The failures follow the order of the requests, and their ids and paths match the input because
  // cleaning had nothing to change.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out.result.Failures[i].AssetID, reqs[i].AssetID);
    EXPECT_EQ(out.result.Failures[i].CandidatePath, reqs[i].CandidatePath);
    EXPECT_EQ(out.result.Failures[i].ReasonCode, "FILE_PROCESSING_FAILED");
  }
  auto events = s->ListDeveloperDiagnosticEvents(ctx, {"Recovery"});
  ASSERT_THAT(events, IsOk());
  std::vector<std::string> names;
  for (const auto& e : *events) {
    names.push_back(e.Name);
    if (e.Name == "ProtectedMediaBatchCompleted") {
      // Nothing was adopted, so there was no thumbnail queue to flush.
      EXPECT_EQ(*e.Fields.at("thumbnailQueueFlushes").integer(), 0);
      EXPECT_EQ(*e.Fields.at("failed").integer(), 3);
    }
    if (e.Name == "FastProtectImportSummary") {
      EXPECT_EQ(*e.Fields.at("result").text(), "FAILURE");
      EXPECT_EQ(*e.Fields.at("reason").text(), "FILE_PROCESSING_FAILED");
    }
  }
  // Only the two requests that said Fast Mode carry a summary, written
  // together before the closing record.
  EXPECT_EQ(names, (std::vector<std::string>{"FastProtectImportSummary", "FastProtectImportSummary",
                                             "ProtectedMediaBatchCompleted"}));
}

// Each item takes 300 ms of fake time, which is shorter than the 500 ms interval, so ordinary
// records from different items have to share one throttle. A throttle started afresh for each item
// would let more of them through.
TEST_F(BatchTest, ProgressIsThrottledOnOneClock) {
  // Each item sends two records of its own, 300 ms apart.
  places().reconnectMovedProtectedMedia = [&](const base::Context&, std::string_view id, std::string_view,
                                              const RecoveryProgressFunc& progress, bool) -> base::Result<AssetView> {
    RecoveryProgress p;
    p.Operation = "reconnect";
    p.Phase = "verifying";
    // Falls at the same instant as the batch's own "importing" record for this item.
    progress(p);
    clock.Advance(std::chrono::milliseconds(300));
    progress(p);
    AssetView v;
    v.ID = std::string(id);
    return v;
  };
  std::vector<std::string> seen;
  auto out = s->ImportDiscoveredProtectedMediaBatch(ctx, requests(3, "reconnect"),
                                                   [&](const RecoveryProgress& p) {
                                                     seen.push_back(p.Phase + ":" + std::to_string(p.ItemIndex));
                                                   });
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.result.Reconnected, 3);
  // t=0 starting (always); item 1 and its first record dropped; t=300 its
  // second dropped; t=300 item 2 dropped, its first dropped, t=600 its
  // second sent; t=600 item 3 dropped... t=900 dropped; complete always.
  EXPECT_EQ(seen, (std::vector<std::string>{"starting:0", "verifying:0", "complete:3"}));
  // Three items of 300 ms each.
  EXPECT_EQ(out.result.ElapsedMS, 900);
}

// Detail is never set here, so its key must be missing from the text, while the location and the
// two counts that were set appear.
TEST(RecoveryProgressJSON, EmptyTextsAndCountsAreLeftOut) {
  RecoveryProgress p;
  p.Operation = "discovery_import";
  p.Phase = "importing";
  p.Location = "/drive/x.bak";
  p.ItemIndex = 1;
  p.ItemTotal = 2;
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(), R"({"operation":"discovery_import","phase":"importing","location":"/drive/x.bak",)"
                      R"("itemIndex":1,"itemTotal":2})");
}

}  // namespace
}  // namespace zelvane::library
