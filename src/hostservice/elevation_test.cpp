// The launcher and the journal reading: stand-in launchers at absolute
// paths (a decline by 126 or 127, one that waits before it runs the helper),
// a helper's result as the journal shows it, a stalled helper on an
// injected clock, and the helpers' command lines.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fs.h"
#include "hostservice/elevation.h"
#include "hostservice/journal.h"
#include "hostservice/test_support.h"

namespace zelvane::hostservice {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kID = "25p-00112233aabb";

void script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

class ElevationTest : public ::testing::Test {
protected:
  void SetUp() override {
    HostPlaces p = testing::placesIn(dir.path);
    SetPlacesForTesting(p);
    ASSERT_TRUE(base::MakeDirs(data(), 0700).ok());
  }
  void TearDown() override {
    setElevationTimingsForTesting({});
    setElevationClockForTesting(nullptr);
  }
  std::string data() const { return dir.sub("data"); }
  void useLauncher(const std::string& body) {
    HostPlaces p = Places();
    p.elevationLauncher = dir.sub("launcher");
    script(p.elevationLauncher, body);
    SetPlacesForTesting(p);
  }
  void event(const std::string& source, const std::string& stage, const std::string& result,
             std::chrono::system_clock::time_point at = std::chrono::system_clock::now(), Details d = {},
             std::uint32_t code = 0) {
    ServiceDiagnosticEvent e;
    e.CorrelationID = e.OperationID = kID;
    e.Source = source;
    e.Stage = stage;
    e.Result = result;
    e.Timestamp = e.StartedAt = e.CompletedAt = formatJournalTime(at);
    if (result == "FAILED") e.Message = "step " + stage + " failed";
    e.Error.Code = code;
    e.Error.Symbol = windowsErrorSymbol(code);
    e.Details = std::move(d);
    ASSERT_TRUE(appendServiceDiagnosticEvent(data(), e).ok());
  }
  TempDir dir;
};

TEST_F(ElevationTest, DeclinedLaunchesEndAtOnce) {
  for (int code : {126, 127}) {
    useLauncher("exit " + std::to_string(code) + "\n");
    const auto t = std::chrono::steady_clock::now();
    base::Status s = launchElevated(base::Context::Background(), "/bin/true", {"--service-install"});
    EXPECT_LT(std::chrono::steady_clock::now() - t, 5s);
    const auto* w = base::As<WindowsError>(s.error());
    ASSERT_NE(w, nullptr) << code;
    EXPECT_EQ(w->code(), kErrCancelled);
    EXPECT_EQ(windowsErrorDetail(s.error()).Symbol, "ERROR_CANCELLED");
  }
  useLauncher("exit 3\n");
  EXPECT_FALSE(runElevated(base::Context::Background(), {"/bin/true"}).ok());
}

// The launcher takes its time (the person typing a password) before the
// helper runs: the launch returns only once the helper runs, so the wait
// that follows has its whole limit for the helper itself.
TEST_F(ElevationTest, WaitsBeginOnceTheHelperRuns) {
  ElevationTimings t;
  t.tick = 20ms;
  t.helperLimit = 1500ms;
  setElevationTimingsForTesting(t);
  useLauncher("sleep 2\nexec \"$@\"\n");
  const std::string helper = dir.sub("helper.sh");
  script(helper,
         "sleep 0.3\nprintf '\\n{\"formatVersion\":2,\"serviceModeChangeId\":\"%s\",\"operationId\":\"%s\","
         "\"timestamp\":\"%s\",\"source\":\"elevated-library-access-helper\",\"stage\":\"helper_result\","
         "\"result\":\"SUCCESS\"}\\n' \"$1\" \"$1\" \"$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)\" >> \"$2\"\n");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(launchElevated(base::Context::Background(), helper, {kID, data() + "/" + kJournalFileName}).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  base::Status w = waitForElevatedHelperAfter(base::Context::Background(), data(), kID,
                                              kSourceLibraryAccessHelper, std::nullopt);
  EXPECT_TRUE(w.ok()) << w.error().Text();
  reapElevatedHelpers();
}

TEST_F(ElevationTest, ResultFromTheJournal) {
  const auto now = std::chrono::system_clock::now();
  const std::string src = kSourceInstallHelper;
  // Nothing yet; a failure without the terminal event is no result yet.
  EXPECT_FALSE(elevatedHelperResultAfter(data(), kID, src, std::nullopt).succeeded);
  event(src, "create_service", "FAILED", now, {}, 5);
  HelperResult r = elevatedHelperResultAfter(data(), kID, src, std::nullopt);
  EXPECT_FALSE(r.succeeded);
  EXPECT_FALSE(r.err);
  // Another source's events never count.
  event(kSourceModeHelper, "helper_result", "SUCCESS", now);
  EXPECT_FALSE(elevatedHelperResultAfter(data(), kID, src, std::nullopt).err);
  // A failed step and then a successful end: failed at that step.
  event(src, "helper_result", "SUCCESS", now + 1ms);
  r = elevatedHelperResultAfter(data(), kID, src, std::nullopt);
  ASSERT_TRUE(r.err);
  const auto* f = base::As<elevatedHelperFailure>(r.err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Stage, "create_service");
  EXPECT_EQ(r.err.Text(), "background service: elevated helper failed at create_service: step create_service failed");
  EXPECT_EQ(windowsErrorDetail(r.err).Code, 5u);  // the code stays in the chain
  // With an after time, events before it are ignored.
  r = elevatedHelperResultAfter(data(), kID, src, (now + 1s).time_since_epoch().count());
  EXPECT_FALSE(r.succeeded);
  EXPECT_FALSE(r.err);
  event(src, "helper_result", "SUCCESS", now + 2s);
  r = elevatedHelperResultAfter(data(), kID, src, std::chrono::nanoseconds(now.time_since_epoch() + 1s).count());
  EXPECT_TRUE(r.succeeded);
  EXPECT_EQ(base::MakeError<elevatedHelperFailure>("s", "", 5, "ERROR_ACCESS_DENIED").Text(),
            "background service: elevated helper failed at s (Win32 5 ERROR_ACCESS_DENIED)");
  EXPECT_EQ(base::MakeError<elevatedHelperFailure>("s", "", 0, "").Text(), "background service: elevated helper failed at s");
}

TEST_F(ElevationTest, StalledUpdateHelperOnAnInjectedClock) {
  base::FakeClock clock(base::WallTime(std::chrono::system_clock::now().time_since_epoch()));
  setElevationClockForTesting(&clock);
  const std::string src = kSourceStageHelper;
  auto at = [&] { return std::chrono::system_clock::time_point(clock.WallNow().time_since_epoch()); };
  // No events of the source: never stalled, whatever the time.
  clock.Advance(10min);
  EXPECT_FALSE(elevatedHelperStalled(data(), kID, src, 90s));
  event(src, "helper_received_command", "SUCCESS", at());
  for (int i = 0; i < 60; ++i) {  // two minutes of heartbeats
    clock.Advance(2s);
    event(src, "helper_heartbeat", "SUCCESS", at(), {{"currentStage", DetailValue::Text("service_executable_staging")}});
    ASSERT_FALSE(elevatedHelperStalled(data(), kID, src, 90s)) << i;
  }
  clock.Advance(90s);
  EXPECT_FALSE(elevatedHelperStalled(data(), kID, src, 90s));  // exactly 90 s: not more
  clock.Advance(1ms);
  base::Error stalled = elevatedHelperStalled(data(), kID, src, 90s);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled.Text(),
            "background service: elevated helper failed at service_executable_staging: the elevated helper stopped "
            "reporting before a terminal result");
  event(src, "helper_result", "SUCCESS", at() - 10min);
  EXPECT_FALSE(elevatedHelperStalled(data(), kID, src, 90s));  // a terminal event ends the check
}

TEST(HelperCommandLines, AsTheDesktopBuildsThem) {
  using V = std::vector<std::string>;
  EXPECT_EQ(installHelperArguments("/d a\\", "1000", kID, {"/r1", ""}),
            (V{"--service-install", "--data-dir", "/d a\\", "--owner-sid", "1000", "--service-operation-id", kID,
               "--service-library-root", "/r1", "--service-library-root", ""}));
  EXPECT_EQ(updateHelperArguments("/d", kID, "OFF", "OFF"),
            (V{"--service-update", "--data-dir", "/d", "--service-operation-id", kID, "--service-mode", "OFF"}));
  EXPECT_EQ(updateHelperArguments("/d", kID, "ALWAYS_ON", "ALWAYS_ON"),
            (V{"--service-update", "--data-dir", "/d", "--service-operation-id", kID, "--service-mode", "ALWAYS_ON",
               "--restart-automatic"}));
  EXPECT_EQ(updateHelperArguments("/d", kID, "OFF", ""),
            (V{"--service-update", "--data-dir", "/d", "--service-operation-id", kID, "--restart-automatic"}));
  EXPECT_EQ(removalHelperArguments("/d"), (V{"--service-remove", "--data-dir", "/d"}));
}

}  // namespace
}  // namespace zelvane::hostservice
