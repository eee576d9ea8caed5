// The pure parts of a mode change: the plan, the evidence drawn from a
// timeline, and the readable timeline lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostservice/journal.h"
#include "hostservice/mode_change.h"

namespace zelvane::hostservice {
namespace {

// Refusals are compared by their whole text, so rewording a message in planModeTransition means
// changing it here too.
TEST(ModeChangePlan, DecidedByStateModeAndKey) {
  const std::string unlock = "background service: unlock the library locally before enabling this mode";
  const std::string unknown =
      "background service: Windows service state is unknown; inspect the recorded Windows error before retrying";
  // Rows with an error leave the three flags at their defaults; the loop moves on before it reads
  // them.
  struct Case {
    std::string installation, mode;
    bool key;
    std::string error;  // "" when planned
    bool start = false, authorise = false, store = false;
  };
  // OFF is planned without a key, while the other two modes are refused without one. With a key,
  // BACKGROUND_UNLOCK_AFTER_RESTART sends it after the start and stores nothing, whereas ALWAYS_ON
  // stores it and sends nothing. A missing service refuses even OFF.
  const Case cases[] = {
      {"INSTALLED_RUNNING", "OFF", false, "", false, false, false},
      {"INSTALLED_STOPPED_OR_DISABLED", "BACKGROUND_UNLOCK_AFTER_RESTART", true, "", true, true, false},
      {"INSTALLED_RUNNING", "ALWAYS_ON", true, "", true, false, true},
      {"INSTALLED_RUNNING", "ALWAYS_ON", false, unlock},
      {"INSTALLED_RUNNING", "BACKGROUND_UNLOCK_AFTER_RESTART", false, unlock},
      {"NOT_INSTALLED", "OFF", true, "background service: install the optional service first"},
      {"UNKNOWN_QUERY_FAILED", "OFF", true, unknown},
      // Modes are compared exactly, before the installation state.
      {"NOT_INSTALLED", "off", true, "background service: invalid operating mode"},
      {"INSTALLED_RUNNING", " ALWAYS_ON", true, "background service: invalid operating mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installation + " " + c.mode);
    auto p = planModeTransition(c.installation, c.mode, c.key);
    // A refused result holds no plan, so the row must end here, before the reads through p->
    // below.
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->mode, c.mode);
    EXPECT_EQ(p->startService, c.start);
    EXPECT_EQ(p->authoriseAfterStart, c.authorise);
    // ALWAYS_ON expects both this flag and clearProtectedAuthorisation, so storing a new key does
    // not spare the old one.
    EXPECT_EQ(p->storeProtectedAuthorisation, c.store);
    EXPECT_TRUE(p->clearProtectedAuthorisation);
  }
  // Size and scope must both hold: 31 bytes fail despite a good scope, and "full" fails by case
  // alone despite 32 bytes.
  EXPECT_TRUE(hostKeyPresent(32, "FAMILY"));
  EXPECT_FALSE(hostKeyPresent(31, "FULL"));
  EXPECT_FALSE(hostKeyPresent(32, ""));
  EXPECT_FALSE(hostKeyPresent(32, "full"));
}

// Timestamp, ElapsedMS and Message keep their defaults, so a test sets just those it needs.
ServiceDiagnosticEvent event(const std::string& source, const std::string& stage, const std::string& result,
                             Details d = {}) {
  ServiceDiagnosticEvent e;
  e.Source = source;
  e.Stage = stage;
  e.Result = result;
  e.Details = std::move(d);
  return e;
}

TEST(ModeChangeEvidence, FromTimelineAndSnapshots) {
  ServiceModeDiagnostic r;
  r.ApplicationReady = true;  // reset first
  r.Timeline = std::vector<ServiceDiagnosticEvent>{
      event("elevated-mode-helper", "service_start_request", "SUCCESS"),
      event(kSourceService, "service_process_launch", "SUCCESS",
            {{"processId", DetailValue{"4321.0"}},
             {"processAccount", DetailValue::Text("zelvane")},
             {"actualWorkingDirectory", DetailValue::Int(7)}}),
      event(kSourceService, "service_application_readiness", "SUCCESS"),
      event(kSourceDesktop, "service_application_readiness", "FAILED"),  // never set back
      event(kSourceService, "network_listener_initialisation", "FAILED"),
  };
  // The exit evidence comes from this snapshot, not from the timeline: STOPPED with the service's
  // own code 3 is reported below as an exited process with exit code 3.
  WindowsServiceSnapshot failed;
  failed.SCMState = "STOPPED";
  failed.ServiceSpecificExitCode = 3;
  r.FailureState = failed;
  applyTimelineEvidence(r);
  EXPECT_TRUE(r.ServiceStartAccepted);
  EXPECT_TRUE(r.ServiceProcessLaunched);
  // The detail is the number 4321.0, which has to be read as the whole id 4321.
  EXPECT_EQ(r.ServiceProcessID, 4321u);
  EXPECT_EQ(r.ServiceProcessAccount, "zelvane");
  EXPECT_EQ(r.ServiceWorkingDirectory, "");  // not a text
  EXPECT_TRUE(r.ApplicationReady);
  // A FAILED listener event still proves that the stage was reached, so it counts as begun but not
  // as initialised.
  EXPECT_TRUE(r.ListenerInitialisationBegan);
  EXPECT_FALSE(r.ListenerInitialised);
  EXPECT_TRUE(r.ServiceProcessExited);
  EXPECT_EQ(r.ServiceProcessExitCode, 3u);
  EXPECT_TRUE(serviceOwnFailureStage("network_listener_initialisation"));
  EXPECT_FALSE(serviceOwnFailureStage("service_application_readiness"));
}

TEST(ModeChangeTimeline, LinesAndCorrelation) {
  ServiceDiagnosticEvent e = event(kSourceDesktop, "final_service_snapshot", "SUCCESS");
  e.Timestamp = "2026-12-17T10:00:00.5Z";
  // With no elapsed time and no message set, the line ends at the result, without a trailing dash.
  EXPECT_EQ(chronologicalLine(e), "2026-12-17T10:00:00.5Z  final_service_snapshot  SUCCESS");
  e.ElapsedMS = 12;
  e.Message = "bind: address in use";
  EXPECT_EQ(chronologicalLine(e),
            "2026-12-17T10:00:00.5Z  final_service_snapshot  SUCCESS \u2014 12 ms \u2014 bind: address in use");
  // "A" and "B" are not times, so the bounds must go into the text as given, without being parsed.
  EXPECT_THAT(eventLogCorrelation("A", "B"), ::testing::AllOf(::testing::HasSubstr("zelvane-host.service"),
                                                              ::testing::HasSubstr("inspect A through B")));
}

}  // namespace
}  // namespace zelvane::hostservice
