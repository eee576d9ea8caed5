// The journal and the report: ids, the line form, lenient reading, the
// sort by time, the Windows view of errors, and the report file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "hostservice/journal.h"
#include "hostservice/report.h"
#include "hostservice/test_support.h"

namespace zelvane::hostservice {
namespace {

using testing::TempDir;
using ::testing::ElementsAre;

// The cases mark the edges of the rule: seven characters ("25p-abc") are refused and eight
// ("25f-----") accepted, forty accepted and forty-one refused.
TEST(CorrelationID, NewAndValid) {
  std::string id = NewModeChangeID();
  // Four characters of "25p-" and twelve after it.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_TRUE(id.starts_with("25p-"));
  EXPECT_TRUE(validModeChangeID(id));
  EXPECT_TRUE(validModeChangeID("25p-1765948800123456789"));  // the decimal fallback
  EXPECT_TRUE(validModeChangeID("25f-----"));
  // Each id breaks one thing: upper-case digits, a wrong third character (q, then g), too few
  // characters, and a letter outside ASCII. The last is 14 bytes long, so its length is not what
  // refuses it.
  for (const char* bad : {"25p-ABCDEF012345", "25q-0123456789ab", "25p-abc", "25g-0123456789ab", "25p-01234567é"}) {
    EXPECT_FALSE(validModeChangeID(bad)) << bad;
  }
  // 4 + 37 is 41 characters, one too many; 4 + 36 on the next line is the longest id accepted.
  EXPECT_FALSE(validModeChangeID("25p-" + std::string(37, 'a')));
  EXPECT_TRUE(validModeChangeID("25p-" + std::string(36, 'a')));
}

// Follows one data directory through a refused begin, an accepted one, an entry, and a second
// operation that replaces the first. The steps build on each other, so their order matters.
TEST(Journal, BeginEmptiesItAndNamesTheOperation) {
  TempDir dir;
  const std::string data = dir.sub("data");
  EXPECT_EQ(beginServiceDiagnostic(data, "bad").error(), ErrInvalidCorrelationID);
  EXPECT_FALSE(*base::Exists(data));  // nothing touched
  ASSERT_TRUE(beginServiceDiagnostic(data, "25p-0123456789ab").ok());
  ServiceDiagnosticEvent e;
  e.CorrelationID = "25p-0123456789ab";
  e.Source = kSourceDesktop;
  e.Stage = "x";
  e.Result = "SUCCESS";
  ASSERT_TRUE(appendServiceDiagnosticEvent(data, e).ok());
  // A refused id must be caught before the journal is emptied, or a bad request would lose the
  // entries of the operation under way.
  EXPECT_EQ(beginServiceDiagnostic(data, "25Q-0").error(), ErrInvalidCorrelationID);
  EXPECT_EQ(loadServiceDiagnosticEvents(data, e.CorrelationID)->size(), 1u);  // untouched by the refusal
  ASSERT_TRUE(beginServiceDiagnostic(data, "25p-bbbbbbbbbbbb").ok());
  // The accepted begin leaves an empty file, not a removed one, and the active file holds the new
  // id with a line feed.
  EXPECT_EQ(testing::readText(data + "/background-service-diagnostic-events.jsonl"), "");
  EXPECT_EQ(testing::readText(data + "/background-service-diagnostic-active"), "25p-bbbbbbbbbbbb\n");
  EXPECT_EQ(activeServiceDiagnosticID(data), "25p-bbbbbbbbbbbb");
  // White space around the id, a carriage return included, is dropped on reading.
  ASSERT_TRUE(base::WriteFileAtomic(data + "/background-service-diagnostic-active",
                                    base::AsBytes(std::string_view("  25p-cccccccccccc \r\n")))
                  .ok());
  EXPECT_EQ(activeServiceDiagnosticID(data), "25p-cccccccccccc");
  // An active file whose content is not a valid id reads as no operation at all, so its text is
  // not passed on.
  ASSERT_TRUE(base::WriteFileAtomic(data + "/background-service-diagnostic-active",
                                    base::AsBytes(std::string_view("25x-cccccccccccc\n")))
                  .ok());
  EXPECT_EQ(activeServiceDiagnosticID(data), "");
}

// Compares the whole line as text, so a change of member order, omission or escaping in the writer
// shows up here.
TEST(Journal, TheLineFormOfAnEntry) {
  TempDir dir;
  ServiceDiagnosticEvent e;
  e.CorrelationID = "25p-0123456789ab";
  e.Source = kSourceService;
  e.Stage = "profile_write_preflight";
  e.Result = "SUCCESS";
  // Given as z, a, m and written as a, m, z, because the map sorts its keys.
  e.Details = {{"z", DetailValue::Text("<&>")}, {"a", DetailValue::Int(3)}, {"m", DetailValue::Bool(true)}};
  e.Timestamp = "2026-03-01T10:15:30.1234Z";
  // The append takes the entry by reference and fills it in, which is why FormatVersion is 2
  // afterwards although it was left at 0 here.
  ASSERT_TRUE(appendServiceDiagnosticEvent(dir.path, e).ok());
  EXPECT_EQ(e.FormatVersion, 2);
  // The leading line feed ends a line that an interrupted write may have left open. Empty members
  // such as operationId and elapsedMs are left out, while error stays as an empty object.
  EXPECT_EQ(testing::readText(dir.sub("background-service-diagnostic-events.jsonl")),
            "\n{\"formatVersion\":2,\"serviceModeChangeId\":\"25p-0123456789ab\","
            "\"timestamp\":\"2026-03-01T10:15:30.1234Z\",\"source\":\"windows-service\","
            "\"stage\":\"profile_write_preflight\",\"result\":\"SUCCESS\",\"error\":{},"
            "\"details\":{\"a\":3,\"m\":true,\"z\":\"\\u003c\\u0026\\u003e\"}}\n");
  // No time stamp: the current UTC time.
  ServiceDiagnosticEvent now = e;
  // The copy carries the stamp set above, so it has to be cleared before the append will put in
  // the current time.
  now.Timestamp.clear();
  ASSERT_TRUE(appendServiceDiagnosticEvent(dir.path, now).ok());
  EXPECT_TRUE(now.Timestamp.ends_with("Z"));
  EXPECT_TRUE(parseJournalTime(now.Timestamp).has_value());
  ServiceDiagnosticEvent bad = e;
  bad.CorrelationID = "nope";
  EXPECT_EQ(appendServiceDiagnosticEvent(dir.path, bad).error(), ErrInvalidCorrelationID);
}

TEST(Journal, StageEvents) {
  // Starting 1.5 seconds in the past gives a known lower bound for ElapsedMS without sleeping; the
  // clock keeps running, so there is no exact value to compare.
  auto start = std::chrono::system_clock::now() - std::chrono::milliseconds(1500);
  ServiceDiagnosticEvent ok = diagnosticStageEvent("25p-0123456789ab", kSourceService, "s", start,
                                                   std::chrono::seconds(8), {});
  EXPECT_EQ(ok.Result, "SUCCESS");
  EXPECT_EQ(ok.TimeoutMS, 8000);
  EXPECT_GE(ok.ElapsedMS, 1500);
  EXPECT_EQ(ok.OperationID, ok.CorrelationID);
  EXPECT_EQ(ok.Timestamp, ok.CompletedAt);
  // A zero timeout and a plain error: timeoutMs is left out, and "boom" appears as the entry's
  // message while its error object stays empty, having neither a number nor a symbol.
  auto line = encodeServiceDiagnosticEvent(diagnosticStageEvent("25p-0123456789ab", kSourceService, "s",
                                                                std::chrono::system_clock::now(), {},
                                                                base::NewError("boom")));
  auto j = nlohmann::json::parse(*line);
  EXPECT_EQ(j["result"], "FAILED");
  EXPECT_EQ(j["message"], "boom");
  EXPECT_FALSE(j.contains("timeoutMs"));
  EXPECT_EQ(j["error"], nlohmann::json::object());
}

TEST(Journal, ReadingSkipsWhatIsNotAWholeEntryAndSortsByTime) {
  const std::string id = "25p-0123456789ab";
  // Builds the lines by hand so that the stamps, their order in the file and the broken lines are
  // under the test's control.
  auto line = [&](const std::string& ts, const std::string& stage, const std::string& cid = "25p-0123456789ab") {
    return "{\"formatVersion\":2,\"serviceModeChangeId\":\"" + cid + "\",\"timestamp\":\"" + ts +
           "\",\"source\":\"windows-service\",\"stage\":\"" + stage + "\",\"result\":\"SUCCESS\",\"error\":{}," +
           "\"details\":{\"pid\":12.0}}\n";
  };
  // As text, ":30Z" sorts after ":30.5Z"; as times it comes first.
  std::string text = line("2026-03-01T10:15:30.5Z", "second") + "garbage\n" + line("2026-03-01T10:15:30Z", "first") +
                     line("2026-03-01T10:15:31Z", "other", "25p-bbbbbbbbbbbb") + "{\"stage\":5}\r\n" +
                     line("2026-03-01T10:15:30.5Z", "third") + "{\"formatVersion\":2,\"serviceModeChangeId\":\"" + id +
                     "\",\"timestamp\":\"2026-03-01T10:15:29Z\",\"stage\":\"torn";
  // Two entries share the stamp 30.5Z, so the stable sort keeps them in file order. The last line
  // has the earliest time, 29Z, and would come first if its torn text were taken for an entry.
  auto got = decodeServiceDiagnosticEvents(text, id);
  ASSERT_TRUE(got.ok());
  std::vector<std::string> stages;
  for (const auto& e : *got) stages.push_back(e.Stage);
  EXPECT_THAT(stages, ElementsAre("first", "second", "third"));
  // Written as 12.0, a floating-point form, yet still read as a number.
  EXPECT_EQ((*got)[0].Details.at("pid").Number(), 12.0);

  // The limit counts the line without its line feed. One character over it fails the whole read,
  // whereas the unreadable line of exactly the limit is merely skipped.
  EXPECT_FALSE(decodeServiceDiagnosticEvents(std::string(kMaxJournalLine + 1, 'x') + "\n", id).ok());
  EXPECT_TRUE(decodeServiceDiagnosticEvents(std::string(kMaxJournalLine, 'x') + "\n", id).ok());
}

TEST(WindowsErrors, SymbolsAndDetail) {
  EXPECT_EQ(windowsErrorSymbol(1060), "ERROR_SERVICE_DOES_NOT_EXIST");
  // A number without a name of its own gives "WIN32_" and the number.
  EXPECT_EQ(windowsErrorSymbol(1326), "WIN32_1326");
  EXPECT_EQ(windowsErrorSymbol(0), "");
  EXPECT_EQ(windowsErrorDetail({}), WindowsErrorDetail{});
  struct Case {
    base::Error err;
    std::uint32_t code;
    std::string symbol;
  };
  // The wrapped errors show that the whole chain is searched, not just the outermost error. EIO
  // has no Windows counterpart, so it keeps code 0 and no symbol.
  const Case cases[] = {
      {base::Errorf("background service: media root 1 access preflight: %w", base::PathErr("open", "/m", EACCES)), 5,
       "ERROR_ACCESS_DENIED"},
      {base::PathErr("open", "/m", EPERM), 5, "ERROR_ACCESS_DENIED"},
      {base::PathErr("open", "/m", ENOENT), 2, "ERROR_FILE_NOT_FOUND"},
      {base::PathErr("open", "/m", ENOTDIR), 3, "ERROR_PATH_NOT_FOUND"},
      {base::PathErr("open", "/m", EIO), 0, ""},
      {NewWindowsError(1063, "no service manager"), 1063, "ERROR_FAILED_SERVICE_CONTROLLER_CONNECT"},
      {base::Errorf("x: %w", base::ErrDeadlineExceeded), 0, "TIMEOUT"},
      {base::Errorf("x: %w", base::ErrCanceled), 0, "CANCELLED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    WindowsErrorDetail d = windowsErrorDetail(c.err);
    EXPECT_EQ(d.Code, c.code);
    EXPECT_EQ(d.Symbol, c.symbol);
    // The message is the full text with its wrapping, even when no number was found.
    EXPECT_EQ(d.Message, c.err.Text());
  }
}

TEST(Report, WrittenIndentedAndReadBack) {
  TempDir dir;
  ServiceModeDiagnostic r;
  r.CorrelationID = "25p-0123456789ab";
  r.OperationID = r.CorrelationID;
  r.Operation = "MODE_CHANGE";
  r.RequestedMode = "ALWAYS_ON";
  r.StartedAt = "2026-03-01T10:15:30Z";
  r.FinalResult = "IN_PROGRESS";
  r.UserMessage = "a <b> & c";
  // Writing fills in the version and the path on the caller's report, so the checks below can use
  // r.ReportPath.
  ASSERT_TRUE(writeServiceDiagnosticReport(dir.path, r).ok());
  EXPECT_EQ(r.FormatVersion, 2);
  EXPECT_EQ(r.ReportPath, dir.sub("background-service-diagnostic-latest.json"));
  const std::string text = testing::readText(r.ReportPath);
  EXPECT_TRUE(text.starts_with("{\n  \"formatVersion\": 2,\n  \"serviceModeChangeId\": \"25p-0123456789ab\",\n"));
  EXPECT_NE(text.find("\n  \"error\": {},\n"), std::string::npos);
  EXPECT_NE(text.find("\"userMessage\": \"a \\u003cb\\u003e \\u0026 c\""), std::string::npos);
  EXPECT_NE(text.find("\n  \"scmStateTransitions\": null,\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("  \"timeline\": null,\n  \"chronologicalTimeline\": null\n}\n"));
  auto back = loadServiceDiagnosticReport(dir.path);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->ReportPath, r.ReportPath);
  // The null written for an unset timeline reads back as unset, not as an empty list.
  EXPECT_FALSE(back->Timeline.has_value());

  ServiceDiagnosticEvent e = diagnosticStageEvent(r.CorrelationID, kSourceDesktop, "done", std::chrono::system_clock::now(),
                                                  {}, {}, {{"n", DetailValue::Int(1)}});
  r.Timeline = std::vector<ServiceDiagnosticEvent>{e};
  r.PreTransition = WindowsServiceSnapshot{};
  r.PreTransition->Label = "pre-transition";
  ASSERT_TRUE(writeServiceDiagnosticReport(dir.path, r).ok());
  // The second write replaced the first report, so the members set in between must now be there.
  back = loadServiceDiagnosticReport(dir.path);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->Timeline->size(), 1u);
  EXPECT_EQ(back->Timeline->at(0).Details.at("n").JSON, "1");
  EXPECT_EQ(back->PreTransition->Label, "pre-transition");
}

TEST(Report, ReadingIsLenientButChecksVersionAndID) {
  struct Case {
    std::string text;
    bool ok;
  };
  // In order: an unknown member is passed over, then an old version, a malformed id, a text where
  // a number belongs, and something that is not JSON are refused.
  const Case cases[] = {
      {R"({"formatVersion":2,"serviceModeChangeId":"25p-0123456789ab","unknown":[1,2]})", true},
      {R"({"formatVersion":1,"serviceModeChangeId":"25p-0123456789ab"})", false},
      {R"({"formatVersion":2,"serviceModeChangeId":"25p-XYZ"})", false},
      {R"({"formatVersion":2,"serviceModeChangeId":"25p-0123456789ab","elapsedMs":"x"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decodeServiceDiagnosticReport(c.text);
    EXPECT_EQ(r.ok(), c.ok);
  }
  EXPECT_EQ(decodeServiceDiagnosticReport(R"({"formatVersion":1,"serviceModeChangeId":"25p-0123456789ab"})").error(),
            ErrInvalidReport);
}

}  // namespace
}  // namespace zelvane::hostservice
