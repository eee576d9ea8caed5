/*
 * Tests how the journal is read back through Events and copied out through Export. Each test opens
 * a store in the fixture's folder, records events or plants session files by hand, moves the
 * fixture's clock where times matter, and then compares the listing or the exported bytes. Planted
 * files carry a name dated 2020, so they come before the session file the store itself writes.
 * Several tests lose an event on purpose, because a loss adds entries that a plain recording does
 * not have.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "diagnostics/test_support.h"

namespace zelvane::diagnostics {
namespace {

using namespace std::chrono_literals;
using testing::modeOf;
using testing::namesOf;
using testing::readAll;

// Helpers shared by the listing and export tests. dropOne works because its 300000-byte field
// makes a line above the 262144-byte ceiling for one event, so the store counts it as lost and
// writes RetentionLimitReached in its place, once per session.
class DiagnosticsListing : public testing::StoreTest {
protected:
  // One event that no session file can keep, so the counters show a loss.
  void dropOne(Store& s) { s.Record("Big", "Dropped", {{"blob", std::string(300000, 'b')}}); }

  std::vector<Event> events(Store& s, const std::vector<std::string>& categories = {}) {
    // A failed listing is reported here but does not stop the test; the caller then gets an empty
    // vector, so tests that index into the result check its size first.
    auto r = s.Events(base::Context::Background(), categories);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : std::vector<Event>{};
  }
};

// The trimming applies to the filter entry, while a recorded category is compared lower-cased but
// with its blanks. That is why " Player\t" finds "Player" and "player" but not the event recorded
// as "PLAYER ".
TEST_F(DiagnosticsListing, FiltersByTrimmedLowerCasedCategory) {
  auto s = openEnabled();
  s->RecordBatch({{"Player", "A", {}}, {"player", "B", {}}, {"PLAYER ", "C", {}}, {"Cast", "D", {}}, {"", "E", {}}});
  dropOne(*s);

  EXPECT_EQ(namesOf(events(*s, {" Player\t"})), (std::vector<std::string>{"Player/A", "player/B"}));
  // No "session" in the filter, no loss entry.
  EXPECT_EQ(namesOf(events(*s, {"cast"})), (std::vector<std::string>{"Cast/D"}));
  // A blank entry matches only the empty category.
  EXPECT_EQ(namesOf(events(*s, {"  "})), (std::vector<std::string>{"/E"}));

  auto all = events(*s);
  // Eight entries: SessionStarted, the five events A to E, RetentionLimitReached at index 6, and
  // the loss entry the listing adds at the end.
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(namesOf(all).front(), "Session/SessionStarted");
  EXPECT_EQ(all[6].Name, "RetentionLimitReached");
  const Event& loss = all.back();
  EXPECT_EQ(loss.Category, "Session");
  EXPECT_EQ(loss.Name, "RetentionLossCurrent");
  EXPECT_EQ(loss.FormatVersion, 1);
  EXPECT_EQ(loss.SessionID, s->Status().SessionID);
  EXPECT_EQ(loss.Fields.at("droppedEvents"), Value(1));
  EXPECT_EQ(loss.Fields.at("markerReserveBytes"), Value(65536));

  // The three are SessionStarted, RetentionLimitReached and the added loss entry, which goes
  // through the filter under the category "Session".
  auto sessionOnly = events(*s, {"SESSION"});
  ASSERT_EQ(sessionOnly.size(), 3u);
  EXPECT_EQ(sessionOnly.back().Name, "RetentionLossCurrent");
}

// Switching off clears the session id but leaves the loss counters and the session's start time in
// place, so the listing can still report the loss, with an empty id.
TEST_F(DiagnosticsListing, LossSurvivesSwitchingOffWithAnEmptySessionID) {
  auto s = openEnabled();
  clock.Advance(2500ms);
  dropOne(*s);
  ASSERT_TRUE(s->SetEnabled(false).ok());
  clock.Advance(500ms);
  auto all = events(*s);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().Name, "RetentionLossCurrent");
  EXPECT_EQ(all.back().SessionID, "");
  // 2500 ms before switching off and 500 ms after it: the elapsed time still runs from the start
  // of the ended session.
  EXPECT_EQ(all.back().ElapsedMS, 3000);
  EXPECT_EQ(all.back().Timestamp, "2025-03-14T09:15:05.0482137Z");
  // The summary was written at switching off.
  EXPECT_EQ(all[all.size() - 2].Name, "RetentionLossSummary");
}

// The file holds SessionStarted and 2500 events, 2501 lines in all. The newest 2000 therefore
// begin at E500 and end at E2499.
TEST_F(DiagnosticsListing, ReturnsTheNewest2000InFileOrder) {
  auto s = openEnabled();
  std::vector<Record> batch;
  for (int i = 0; i < 2500; ++i) batch.push_back({"Player", "E" + std::to_string(i), {}});
  s->RecordBatch(batch);
  auto all = events(*s);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().Name, "E500");
  EXPECT_EQ(all.back().Name, "E2499");
  dropOne(*s);
  all = events(*s);
  // The loss entry counts towards the 2000 instead of coming on top, so it and
  // RetentionLimitReached push older events out at the front.
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all[all.size() - 3].Name, "E2499");
  EXPECT_EQ(all[all.size() - 2].Name, "RetentionLimitReached");
  EXPECT_EQ(all.back().Name, "RetentionLossCurrent");
}

// A hostile line (garbage, or nesting deep enough to exhaust a recursive
// decoder) is skipped like any line that is not an event.
TEST_F(DiagnosticsListing, ReadsEveryFileAndSkipsWhatIsNotAnEvent) {
  // The old file is planted before the store is opened, so the folder has to be made here first.
  ASSERT_TRUE(base::MakeDirs(dir).ok());
  // The name follows the session file pattern of a timestamp and 32 hex digits, which gets the
  // file listed. Its lines cover a CRLF ending, plain garbage, an empty line, a deeply nested
  // event and a last line without a line feed; the first and last must come through as One and
  // Two.
  testing::writeAll(dir + "/session-20200101T000000.000000000Z-" + std::string(32, 'a') + ".jsonl",
                    "{\"category\":\"Old\",\"name\":\"One\"}\r\n"
                    "garbage\n"
                    "\n"
                    "{\"category\":\"Old\",\"name\":\"Deep\",\"fields\":{\"a\":" + std::string(300000, '[') +
                        std::string(300000, ']') + "}}\n"
                    "{\"category\":\"Old\",\"name\":\"Two\",\"fields\":{\"n\":1.5}}");
  // A valid event in a file whose name does not match the pattern must stay out of the listing.
  testing::writeAll(dir + "/other.jsonl", "{\"category\":\"Not\",\"name\":\"Listed\"}\n");
  auto s = openEnabled();
  auto all = events(*s);
  EXPECT_EQ(namesOf(all), (std::vector<std::string>{"Old/One", "Old/Two", "Session/SessionStarted"}));
  EXPECT_EQ(all[1].Fields.at("n"), Value(1.5));
}

// The same path is reused for one kind of broken session file after another, so each must be
// removed before the next is made. One bad file fails the whole listing instead of giving a
// partial one.
TEST_F(DiagnosticsListing, FailuresReturnNoEvents) {
  auto s = openEnabled();
  std::string old = dir + "/session-20200101T000000.000000000Z-" + std::string(32, 'a') + ".jsonl";
  // A line longer than 1 MiB.
  testing::writeAll(old, std::string(1 << 20, 'x') + "\n");
  EXPECT_FALSE(s->Events(base::Context::Background(), {}).ok());
  // With its line feed this line is exactly 1048576 bytes and is accepted, then skipped as
  // garbage; the one before was a byte longer and failed.
  testing::writeAll(old, std::string((1 << 20) - 1, 'x') + "\n");
  EXPECT_TRUE(s->Events(base::Context::Background(), {}).ok());
  // A file that cannot be read.
  ASSERT_EQ(::unlink(old.c_str()), 0);
  // A directory cannot be read as a file whichever user runs the test, which would not hold for a
  // file with its permissions taken away.
  ASSERT_EQ(::mkdir(old.c_str(), 0700), 0);
  EXPECT_FALSE(s->Events(base::Context::Background(), {}).ok());
  ASSERT_EQ(::rmdir(old.c_str()), 0);
  // A symlink loop in place of a session file.
  ASSERT_EQ(::symlink(old.c_str(), old.c_str()), 0);
  EXPECT_FALSE(s->Events(base::Context::Background(), {}).ok());
  ASSERT_EQ(::unlink(old.c_str()), 0);
  // A cancelled context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The folder is in order again by now, so the error can come from the cancelled context alone.
  cancel();
  auto r = s->Events(ctx, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

class DiagnosticsExport : public DiagnosticsListing {
protected:
  // Builds the exact header line, with keys in alphabetical order and angle brackets escaped. It
  // matches only if the test has set ToolkitVersion to "GTK <3>" and moved the clock on by one
  // second before exporting. The kernel release is read at run time because it differs between
  // machines.
  std::string expectedHeader() {
    struct utsname u;
    EXPECT_EQ(::uname(&u), 0);
    return std::string("{\"category\":\"Export\",\"environment\":{\"architecture\":\"amd64\",\"buildCommit\":\"abc123\","
                       "\"catalogueSchema\":8,\"fastPlanVersion\":2,\"packaged\":true,\"productVersion\":\"1.2.3\","
                       "\"secureFormat\":3,\"toolkitVersion\":\"GTK \\u003c3\\u003e\",\"warning\":\"") +
           kSensitivityWarning + "\",\"webView2Version\":\"\",\"windowsVersion\":\"Linux " + u.release +
           "\"},\"exportedAt\":\"2025-03-14T09:15:03.0482137Z\",\"formatVersion\":1,\"name\":\"EnvironmentHeader\","
           "\"warning\":\"" + kSensitivityWarning + "\"}\n";
  }
};

// The old file has no final line feed and none is put in, so the first line of the current session
// follows directly on its last bytes.
TEST_F(DiagnosticsExport, HeaderThenEveryFileByteForByte) {
  header.ToolkitVersion = "GTK <3>";
  auto s = openEnabled();
  std::string old = dir + "/session-20200101T000000.000000000Z-" + std::string(32, 'a') + ".jsonl";
  testing::writeAll(old, "old bytes, not re-encoded <&>\nno final line feed");
  s->Record("Player", "Opened", {{"assetId", "a1"}});
  clock.Advance(1s);
  std::string target = root + "/export.jsonl";
  ASSERT_TRUE(s->Export(target).ok());
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(readAll(target), expectedHeader() + readAll(old) + readAll(currentPath(*s)));
}

// The exported summary shares its name with the one written into a session file, but has the
// category "Export". It stands ahead of the copied files, so SessionStarted moves to the third
// line.
TEST_F(DiagnosticsExport, LossSummaryIsTheSecondLine) {
  auto s = openEnabled();
  std::string id = s->Status().SessionID;
  dropOne(*s);
  clock.Advance(1s);
  std::string target = root + "/export.jsonl";
  ASSERT_TRUE(s->Export(target).ok());
  auto lines = testing::splitLines(readAll(target));
  ASSERT_GE(lines.size(), 3u);
  auto summary = DecodeEvent(lines[1]);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Category, "Export");
  EXPECT_EQ(summary->Name, "RetentionLossSummary");
  EXPECT_EQ(summary->SessionID, id);
  EXPECT_EQ(summary->ElapsedMS, 1000);
  EXPECT_EQ(summary->Fields.at("droppedEvents"), Value(1));
  EXPECT_EQ(DecodeEvent(lines[2])->Name, "SessionStarted");
}

// The store is opened without being switched on, so there is no session file to copy and no loss
// to report.
TEST_F(DiagnosticsExport, WithoutSessionFilesOnlyTheHeader) {
  header.ToolkitVersion = "GTK <3>";
  auto s = open();
  clock.Advance(1s);
  std::string target = root + "/export.jsonl";
  ASSERT_TRUE(s->Export(target).ok());
  EXPECT_EQ(readAll(target), expectedHeader());
}

TEST_F(DiagnosticsExport, NeverReplacesOrFollowsWhatIsThere) {
  auto s = openEnabled();
  std::string existing = root + "/existing.jsonl";
  testing::writeAll(existing, "keep me");
  EXPECT_FALSE(s->Export(existing).ok());
  EXPECT_EQ(readAll(existing), "keep me");

  // A symlink, even a dangling one, is not followed.
  std::string link = root + "/link.jsonl";
  ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(s->Export(link).ok());
  // Creating the file through the dangling link would have made this target appear.
  EXPECT_FALSE(base::Exists(root + "/elsewhere").value());

  std::string loop = root + "/loop";
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  EXPECT_FALSE(s->Export(loop).ok());
  // Here the loop is the parent folder of the target, not the target itself.
  EXPECT_FALSE(s->Export(loop + "/x.jsonl").ok());

  std::string folder = root + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_FALSE(s->Export(folder).ok());
  EXPECT_FALSE(s->Export("/dev/full").ok());
  // The parent exists but is a device, not a directory.
  EXPECT_FALSE(s->Export("/dev/full/x.jsonl").ok());
  // The user's folder is not created.
  EXPECT_FALSE(s->Export(root + "/missing/x.jsonl").ok());
  EXPECT_FALSE(base::Exists(root + "/missing").value());
}

TEST_F(DiagnosticsExport, AFailedCopyLeavesNoPartialFile) {
  auto s = openEnabled();
  std::string bad = dir + "/session-20200101T000000.000000000Z-" + std::string(32, 'a') + ".jsonl";
  // The directory bears a valid session file name, so the export picks it up and fails on copying
  // it.
  ASSERT_EQ(::mkdir(bad.c_str(), 0700), 0);
  std::string target = root + "/export.jsonl";
  EXPECT_FALSE(s->Export(target).ok());
  EXPECT_FALSE(base::Exists(target).value());
}

}  // namespace
}  // namespace zelvane::diagnostics
