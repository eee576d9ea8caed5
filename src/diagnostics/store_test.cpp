/*
 * Runs the diagnostics store against a real temporary folder and checks the files it leaves there:
 * the consent marker enabled, the session.open marker and one file of JSON lines per session. A
 * typical test opens a store, switches it on, records events or changes the folder behind the
 * store's back, then reads the files again and compares. The fake clock makes timestamps, file
 * names and waiting times exact. Size limits are reached by padding a session file with filler,
 * which the event reader skips, so the tests need not record megabytes of events.
 */
#include "diagnostics/store.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/io.h"
#include "diagnostics/test_support.h"

namespace zelvane::diagnostics {
namespace {

using namespace std::chrono_literals;
using testing::eventsOf;
using testing::fillTo;
using testing::modeOf;
using testing::namesOf;
using testing::readAll;
using testing::sizeOf;

// TEST_F uses the class name as the suite name. Inside this namespace testing means
// zelvane::diagnostics::testing, which hides GoogleTest's own, so that one has to be written
// ::testing.
class DiagnosticsStore : public testing::StoreTest {};

TEST_F(DiagnosticsStore, SwitchingOnWritesMarkersAndFirstSession) {
  auto s = open();
  // Opening alone neither switches recording on nor writes the consent marker; that takes
  // SetEnabled.
  EXPECT_FALSE(s->Status().Enabled);
  EXPECT_FALSE(base::Exists(dir + "/enabled").value());
  ASSERT_TRUE(s->SetEnabled(true).ok());

  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(readAll(dir + "/enabled"), "enabled\n");
  EXPECT_EQ(modeOf(dir + "/enabled"), 0600u);

  auto st = s->Status();
  ASSERT_TRUE(st.Enabled);
  // An id is 32 lowercase hex digits, enough for 16 bytes.
  ASSERT_EQ(st.SessionID.size(), 32u);
  EXPECT_EQ(st.SessionID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The file name holds the start time without colons and with all nine fraction digits, so names
  // of equal width sort by time. The id follows, which is how currentPath finds the file again.
  std::string name = "session-20250314T091502.048213700Z-" + st.SessionID + ".jsonl";
  EXPECT_EQ(readAll(dir + "/session.open"), name + "\n");
  EXPECT_EQ(modeOf(dir + "/session.open"), 0600u);
  EXPECT_EQ(modeOf(dir + "/" + name), 0600u);

  auto events = eventsOf(dir + "/" + name);
  ASSERT_EQ(events.size(), 1u);
  const Event& first = events[0];
  EXPECT_EQ(first.FormatVersion, 1);
  EXPECT_EQ(first.SessionID, st.SessionID);
  // The same instant as in the file name, but JSON timestamps drop trailing zeros: 48213700 ns is
  // .048213700 there and .0482137 here.
  EXPECT_EQ(first.Timestamp, "2025-03-14T09:15:02.0482137Z");
  EXPECT_EQ(first.Category, "Session");
  EXPECT_EQ(first.Name, "SessionStarted");
  struct utsname u;
  // The system version depends on the machine that runs the test, so the expected text is built
  // from uname and not fixed.
  ASSERT_EQ(::uname(&u), 0);
  Fields env{{"productVersion", "1.2.3"}, {"buildCommit", "abc123"}, {"catalogueSchema", 8},
             {"secureFormat", 3}, {"fastPlanVersion", 2}, {"windowsVersion", std::string("Linux ") + u.release},
             {"architecture", "amd64"}, {"toolkitVersion", "GTK 3.24.38"}, {"webView2Version", ""},
             {"packaged", true}, {"warning", kSensitivityWarning}};
  EXPECT_EQ(first.Fields, env);
}

TEST_F(DiagnosticsStore, EventLinesCarryStartOffsetsFromTheSteadyClock) {
  auto s = openEnabled();
  std::string path = currentPath(*s);
  // The odd 999 us show that elapsed time is cut and not rounded: 1500.999 ms must be written as
  // 1500.
  clock.Advance(1500ms + 999us);
  // A wall-clock jump changes timestamps, never elapsed time.
  clock.SetWall(clock.WallNow() - std::chrono::hours(24));
  // The values sit at the edges of JSON writing: the largest 64-bit unsigned number must keep all
  // its digits, a whole double loses its fraction, and characters special to HTML are escaped. The
  // keys come out sorted, so note precedes ratio although it is passed last.
  s->Record("Player", "Opened", {{"assetId", "a1"}, {"bytes", std::uint64_t{18446744073709551615u}},
                                 {"ratio", 0.5}, {"whole", 3.0}, {"note", "<b>&"}});
  auto events = eventsOf(path);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].ElapsedMS, 1500);
  // 02.0482137 plus 1.500999 seconds gives 03.5492127, and the wall clock jump of 24 hours moves
  // the date back to the 13th.
  EXPECT_EQ(events[1].Timestamp, "2025-03-13T09:15:03.5492127Z");
  std::string raw = readAll(path);
  // The search for the previous line feed starts at size - 2 to step over the one that ends the
  // last line.
  std::string last = raw.substr(raw.rfind('\n', raw.size() - 2) + 1);
  EXPECT_EQ(last,
            "{\"formatVersion\":1,\"sessionId\":\"" + s->Status().SessionID +
                "\",\"timestamp\":\"2025-03-13T09:15:03.5492127Z\",\"elapsedMs\":1500,\"category\":\"Player\","
                "\"name\":\"Opened\",\"fields\":{\"assetId\":\"a1\",\"bytes\":18446744073709551615,"
                "\"note\":\"\\u003cb\\u003e\\u0026\",\"ratio\":0.5,\"whole\":3}}\n");
  // No field map, no "fields" key.
  s->Record("Player", "Closed");
  raw = readAll(path);
  // The expected tail is 37 characters long, line feed included: 20 for the category with its
  // comma, 15 for the name, then the brace and the line feed.
  EXPECT_EQ(raw.substr(raw.size() - 37), "\"category\":\"Player\",\"name\":\"Closed\"}\n");
}

// The name check reaches into nested maps and lists, and a hit costs the event but not its
// neighbours in the batch. Dropped events leave no retention marker behind, so they do not count
// as retention losses.
TEST_F(DiagnosticsStore, SensitiveFieldNamesDropTheWholeEventUncounted) {
  auto s = openEnabled();
  std::string path = currentPath(*s);
  // Names decide, not values: the note with a password in its text is kept. A map with number keys
  // drops its event as well, and mediaPayloadInspection passes as the boolean false but not as
  // text.
  s->RecordBatch({
      {"Cast", "A", {{"thumbnailUrl", "x"}}},
      {"Cast", "B", {{"device", Fields{{"name", "tv"}, {"sessionToken", "t"}}}}},
      {"Cast", "C", {{"byIndex", NumberKeyMap{{1, "one"}}}}},
      {"Cast", "D", {{"list", List{Fields{{"privateKeyPem", "k"}}}}}},
      {"Cast", "Kept", {{"note", "password=hunter2"}, {"contentType", "video/mp4"}}},
      {"Roots", "E", {{"mediaPayloadInspection", "no"}}},
      {"Roots", "Flag", {{"mediaPayloadInspection", false}}},
  });
  auto events = eventsOf(path);
  EXPECT_EQ(namesOf(events), (std::vector<std::string>{"Session/SessionStarted", "Cast/Kept", "Roots/Flag"}));
  EXPECT_EQ(events[1].Fields.at("note"), Value("password=hunter2"));
}

// Unlike a sensitive name, a value that JSON cannot hold loses the whole batch, including the good
// events before and after it. Nothing of the batch may reach the file, not even a partial line.
TEST_F(DiagnosticsStore, AnUnencodableValueSpoilsItsWholeBatch) {
  auto s = openEnabled();
  std::string path = currentPath(*s);
  auto before = readAll(path);
  s->RecordBatch({{"A", "Fine", {}}, {"A", "Bad", {{"ratio", std::nan("")}}}, {"A", "Later", {}}});
  s->Record("A", "Inf", {{"nested", Fields{{"x", List{std::numeric_limits<double>::infinity()}}}}});
  EXPECT_EQ(readAll(path), before);
  // The failure must not stick: the next call writes as usual.
  s->Record("A", "Next");
  EXPECT_EQ(namesOf(eventsOf(path)).back(), "A/Next");
}

TEST_F(DiagnosticsStore, InvalidTextIsReplacedNotRefused) {
  auto s = openEnabled();
  std::string path = currentPath(*s);
  // Category, key and value are all covered. The bytes c3 and a9 join to a valid character and
  // stay as they are, e2 80 a8 is the valid U+2028 and is written as an escape, and the stray ff
  // and fe each become the replacement character.
  s->Record("A\xff", "B", {{"file", std::string("caf\xc3") + "\xa9\xe2\x80\xa8"}, {"k\xfe", 1}});
  auto raw = readAll(path);
  EXPECT_NE(raw.find("\"category\":\"A\\ufffd\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"fields\":{\"file\":\"caf\xc3\xa9\\u2028\",\"k\\ufffd\":1}"), std::string::npos) << raw;
}

TEST_F(DiagnosticsStore, EventCeilingKeepsExactly256KiB) {
  auto s = openEnabled();
  std::string id = s->Status().SessionID;
  std::string path = currentPath(*s);
  // 256 KiB is 262144 bytes and includes the line feed, so this event just fits and the next, one
  // byte longer, is dropped. paddedTo computes the padding from the present clock, so the clock
  // must stay still until the event is recorded.
  s->Record("Big", "Exact", paddedTo(262144, id, "Big", "Exact"));
  s->Record("Big", "Over", paddedTo(262145, id, "Big", "Over"));
  auto events = eventsOf(path);
  ASSERT_EQ(namesOf(events), (std::vector<std::string>{"Session/SessionStarted", "Big/Exact",
                                                       "Session/RetentionLimitReached"}));
  EXPECT_EQ(events[2].Fields.at("droppedEvents"), Value(1));
  // Dropped bytes count the whole line with its line feed, although it was never written.
  EXPECT_EQ(events[2].Fields.at("droppedBytes"), Value(262145));
  EXPECT_EQ(events[2].Fields.at("priorityDroppedEvents"), Value(0));
}

TEST_F(DiagnosticsStore, PriorityEventsUseTheReserveAndTheFirstDropIsMarkedInTheSameWrite) {
  auto s = openEnabled();
  std::string id = s->Status().SessionID;
  std::string path = currentPath(*s);
  // This leaves 832 bytes below the regular limit. A line of 1000 bytes would end 168 bytes past
  // it, so the ordinary event is dropped while the priority event may go on into the reserve.
  fillTo(path, kRegularLimitBytes - 832);
  std::string before = readAll(path);
  Fields ordinary = paddedTo(1000, id, "Player", "Tick");
  Fields priority = paddedTo(1000, id, "CastingLifecycle", "Tick");
  s->RecordBatch({{"Player", "Tick", ordinary}, {"CastingLifecycle", "Tick", priority}});

  std::string after = readAll(path);
  // The old content must be an unchanged prefix, which shows that the batch was only appended.
  ASSERT_EQ(after.compare(0, before.size(), before), 0);
  auto added = testing::splitLines(after.substr(before.size()));
  ASSERT_EQ(added.size(), 2u);
  // splitLines strips the line feed, hence the one added back.
  EXPECT_EQ(added[0].size() + 1, 1000u);
  auto kept = DecodeEvent(added[0]);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Category, "CastingLifecycle");
  // The marker follows the kept events even though the dropped event came first in the batch.
  auto marker = DecodeEvent(added[1]);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->Name, "RetentionLimitReached");
  // The limits fit together: 20971520 - 65536 = 20905984 is the priority limit, and taking off
  // another 2097152 gives 18808832, the regular limit.
  Fields expected{{"droppedEvents", 1}, {"droppedBytes", 1000}, {"priorityDroppedEvents", 0},
                  {"priorityDroppedBytes", 0}, {"regularLimitBytes", 18808832}, {"priorityLimitBytes", 20905984},
                  {"maximumRetainedBytes", 20971520}, {"essentialReserveBytes", 2097152},
                  {"markerReserveBytes", 65536}};
  EXPECT_EQ(marker->Fields, expected);

  // The marker comes once per session; the summary at switching off. The
  // closing event is an ordinary one and finds no room either.
  s->Record("Player", "Tick", ordinary);
  EXPECT_EQ(sizeOf(path), static_cast<std::int64_t>(after.size()));
  ASSERT_TRUE(s->SetEnabled(false).ok());
  auto tail = eventsOf(path);
  ASSERT_EQ(namesOf(tail), (std::vector<std::string>{"Session/SessionStarted", "CastingLifecycle/Tick",
                                                     "Session/RetentionLimitReached",
                                                     "Session/RetentionLossSummary"}));
  // Three losses: the ordinary Tick in the batch, the one recorded after it, and the closing
  // event.
  EXPECT_EQ(tail.back().Fields.at("droppedEvents"), Value(3));
  EXPECT_EQ(tail.back().Fields.at("priorityDroppedEvents"), Value(0));
}

// An event has priority by its exact, case-sensitive category: CastingLifecycle in any event,
// MediaConversion just when castAttemptId or requestId holds non-empty text. A number does not
// count as an id, and an empty castAttemptId does not hide a good requestId.
TEST_F(DiagnosticsStore, PriorityRules) {
  auto s = openEnabled();
  std::string path = currentPath(*s);
  // At the regular limit only priority events still fit.
  fillTo(path, kRegularLimitBytes);
  struct Case {
    std::string category;
    Fields fields;
    bool priority;
  } cases[] = {
      {"CastingLifecycle", {}, true},
      {"castinglifecycle", {}, false},
      {"MediaConversion", {{"castAttemptId", ""}, {"requestId", "r1"}}, true},
      {"MediaConversion", {{"castAttemptId", "c1"}}, true},
      {"MediaConversion", {{"castAttemptId", 7}}, false},
      {"MediaConversion", {{"castAttemptId", 7}, {"requestId", ""}}, false},
      {"MediaConversion", {}, false},
      {"mediaconversion", {{"requestId", "r1"}}, false},
      {"Player", {{"requestId", "r1"}}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    s->Record(cases[i].category, "Case" + std::to_string(i), cases[i].fields);
  }
  // The marker for the first drop is written among the cases, so the check looks up names and does
  // not count lines.
  std::set<std::string> written;
  for (const auto& e : eventsOf(path)) written.insert(e.Name);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(written.count("Case" + std::to_string(i)), cases[i].priority ? 1u : 0u) << "case " << i;
  }
}

TEST_F(DiagnosticsStore, RetentionMarkerWaitsForRoomBelowTheMaximum) {
  auto s = openEnabled();
  std::string path = currentPath(*s);
  std::string start = readAll(path);
  // Ten bytes below the maximum there is no room for the event, nor for any marker line.
  fillTo(path, kMaximumRetainedBytes - 10);
  s->Record("Player", "Tick");
  EXPECT_EQ(sizeOf(path), kMaximumRetainedBytes - 10);
  // The closing event is dropped here too, and the loss summary finds no room. Close must still
  // succeed and leave the size alone.
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(sizeOf(path), kMaximumRetainedBytes - 10);
  // With room again, the next batch that drops writes the marker after all.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(start.size())), 0);
  fillTo(path, kRegularLimitBytes);
  s->Record("Player", "Tick");
  auto events = eventsOf(path);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Name, "RetentionLimitReached");
  // The count carries on across the failed marker and the Close: the first Tick, the closing event
  // and the second Tick make three.
  EXPECT_EQ(events.back().Fields.at("droppedEvents"), Value(3));
}

TEST_F(DiagnosticsStore, PruningKeepsTheCurrentFileEvenWhenOldest) {
  auto s = openEnabled();
  std::string current = currentPath(*s);
  std::vector<std::string> later;
  for (int i = 0; i < 8; ++i) {
    // One digit of i keeps the timestamps at equal width, so the names sort in the order of
    // creation. All of them are later than the 2025 time of the fake clock.
    std::string p = dir + "/session-20260101T00000" + std::to_string(i) + ".000000000Z-" + std::string(32, 'a') +
                    ".jsonl";
    testing::writeAll(p, "{}\n");
    later.push_back(p);
  }
  // Recording prunes as well as opening. Nine files are one too many, and as the current one is
  // spared, the oldest of the others goes.
  s->Record("Player", "Tick");
  auto names = sessionNames();
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(dir + "/" + names[0], current);
  EXPECT_FALSE(base::Exists(later[0]).value());
  EXPECT_TRUE(base::Exists(later[1]).value());
}

// The desktop and the background host may share one folder: each one's
// pruning spares the file the other is writing.
TEST_F(DiagnosticsStore, PruningSparesAnotherLiveSessionsFile) {
  auto first = openEnabled();
  const std::string firstPath = currentPath(*first);
  for (int i = 0; i < 8; ++i) {
    testing::writeAll(dir + "/session-20990101T00000" + std::to_string(i) + ".000000000Z-" + std::string(32, 'b') +
                          ".jsonl",
                      "{}\n");
  }
  // The consent marker already exists, so the second store starts its session while opening. That
  // makes ten files: the first session, eight from 2099 and the second. Both live files are the
  // oldest by name, yet two of the 2099 files have to go.
  auto second = openEnabled();  // its own open file description, as another process has
  EXPECT_TRUE(base::Exists(firstPath).value());
  EXPECT_TRUE(base::Exists(currentPath(*second)).value());
  EXPECT_EQ(sessionNames().size(), 8u);
  // Once the first has closed, its file is an old one like any other.
  ASSERT_TRUE(first->Close().ok());
  for (int i = 0; i < 4; ++i) second->Record("Player", "Tick");
  // A ninth file puts the count over the limit again. The first session now has the oldest name
  // that pruning may take.
  testing::writeAll(dir + "/session-20990102T000000.000000000Z-" + std::string(32, 'c') + ".jsonl", "{}\n");
  second->Record("Player", "Tick");
  EXPECT_FALSE(base::Exists(firstPath).value());
}

TEST_F(DiagnosticsStore, PruningKeepsTheTotalSize) {
  std::string old1 = dir + "/session-20200101T000000.000000000Z-" + std::string(32, '1') + ".jsonl";
  std::string old2 = dir + "/session-20200102T000000.000000000Z-" + std::string(32, '2') + ".jsonl";
  std::string old3 = dir + "/session-20200103T000000.000000000Z-" + std::string(32, '3') + ".jsonl";
  ASSERT_TRUE(base::MakeDirs(dir).ok());
  // The three files add up to exactly 20 MiB, the allowed maximum, so the few bytes of the new
  // session tip the balance. Without the oldest file 12 MiB remain, and pruning stops there.
  fillTo(old1, 8 << 20);
  fillTo(old2, 8 << 20);
  fillTo(old3, 4 << 20);
  auto s = openEnabled();
  // 20 MiB plus the new session is too much: only the oldest goes.
  EXPECT_FALSE(base::Exists(old1).value());
  EXPECT_TRUE(base::Exists(old2).value());
  EXPECT_TRUE(base::Exists(old3).value());
  // A folder that holds only the current file is never pruned.
  ASSERT_TRUE(s->Clear().ok());
  std::string current = currentPath(*s);
  // One byte over the maximum with nothing else to delete: the current file has to survive.
  fillTo(current, kMaximumRetainedBytes + 1);
  s->Record("Player", "Tick");
  EXPECT_EQ(sessionNames().size(), 1u);
}

// The consent marker is the switch, and someone outside the store may remove it or put it back.
// Recording notices both, but looks for a returned marker only after 250 ms.
TEST_F(DiagnosticsStore, ConsentMarkerRemovedAndPutBackFromOutside) {
  auto s = openEnabled();
  std::string firstId = s->Status().SessionID;
  std::string first = currentPath(*s);
  ASSERT_EQ(::unlink((dir + "/enabled").c_str()), 0);

  // The next recording call ends the session without a closing event.
  s->Record("Player", "Lost");
  EXPECT_EQ(namesOf(eventsOf(first)), (std::vector<std::string>{"Session/SessionStarted"}));
  EXPECT_TRUE(base::Exists(dir + "/session.open").value());

  testing::writeAll(dir + "/enabled", "enabled\n");
  // One millisecond short of the interval, so the marker is not seen yet; the next step makes it
  // exactly 250 ms.
  clock.Advance(249ms);
  s->Record("Player", "TooSoon");
  EXPECT_EQ(sessionNames().size(), 1u);
  clock.Advance(1ms);
  s->Record("Player", "Back");
  auto names = sessionNames();
  ASSERT_EQ(names.size(), 2u);
  std::string second = dir + "/" + names[1];
  // The call that finds the marker again starts a new session and also records its own event in
  // it.
  EXPECT_EQ(namesOf(eventsOf(second)), (std::vector<std::string>{"Session/SessionStarted", "Player/Back"}));
  EXPECT_NE(s->Status().SessionID, firstId);
  // The session.open file left by the first session must not be taken for a crash, as the same
  // store wrote it.
  EXPECT_FALSE(s->Status().UncleanPrior);
}

TEST_F(DiagnosticsStore, StatusFollowsTheMarkerAtOnce) {
  auto s = open();
  testing::writeAll(dir + "/enabled", "enabled\n");
  // The clock has not moved, so unlike recording, Status looks at the marker on each of these
  // calls without waiting.
  EXPECT_TRUE(s->Status().Enabled);
  ASSERT_EQ(::unlink((dir + "/enabled").c_str()), 0);
  EXPECT_FALSE(s->Status().Enabled);
  EXPECT_TRUE(s->Status().SessionID.empty());
}

TEST_F(DiagnosticsStore, OpenAfterAnUncleanEnd) {
  std::string firstPath;
  {
    auto s = openEnabled();
    firstPath = currentPath(*s);
    // The process ends without Close: the session marker stays.
  }
  clock.Advance(1s);
  auto s = open();
  auto st = s->Status();
  // Consent together with a leftover session.open means that the previous session ended without
  // Close. The new session reports it once, right after its start event.
  EXPECT_TRUE(st.UncleanPrior);
  auto events = eventsOf(currentPath(*s));
  EXPECT_EQ(namesOf(events), (std::vector<std::string>{"Session/SessionStarted", "Crash/PriorSessionUnclean"}));
  EXPECT_EQ(events[1].Fields, (Fields{{"detected", true}}));
  EXPECT_EQ(readAll(dir + "/session.open"), base::BaseName(currentPath(*s)) + "\n");

  // A clean close removes the marker, and the next start is not unclean.
  ASSERT_TRUE(s->Close().ok());
  EXPECT_FALSE(base::Exists(dir + "/session.open").value());
  // Close ends the session but keeps consent and the id, which currentPath still needs here.
  EXPECT_EQ(namesOf(eventsOf(currentPath(*s))).back(), "Session/SessionClosed");
  EXPECT_TRUE(s->Status().Enabled);
  s.reset();
  clock.Advance(1s);
  EXPECT_FALSE(open()->Status().UncleanPrior);
}

// Without consent a leftover session.open is neither reported nor touched, and switching on later
// does not turn it into a crash report.
TEST_F(DiagnosticsStore, LeftoverSessionMarkerWithoutConsentReportsNothing) {
  ASSERT_TRUE(base::MakeDirs(dir).ok());
  testing::writeAll(dir + "/session.open", "session-old.jsonl\n");
  auto s = open();
  auto st = s->Status();
  EXPECT_FALSE(st.Enabled);
  EXPECT_FALSE(st.UncleanPrior);
  EXPECT_EQ(readAll(dir + "/session.open"), "session-old.jsonl\n");
  EXPECT_TRUE(sessionNames().empty());
  // The next start overwrites it, still without an unclean report.
  ASSERT_TRUE(s->SetEnabled(true).ok());
  EXPECT_EQ(readAll(dir + "/session.open"), base::BaseName(currentPath(*s)) + "\n");
  EXPECT_EQ(namesOf(eventsOf(currentPath(*s))), (std::vector<std::string>{"Session/SessionStarted"}));
}

TEST_F(DiagnosticsStore, SwitchingOnAndOff) {
  auto s = open();
  // Off while disabled only makes sure the consent marker is gone.
  testing::writeAll(dir + "/session.open", "x\n");
  ASSERT_TRUE(s->SetEnabled(false).ok());
  EXPECT_TRUE(base::Exists(dir + "/session.open").value());
  EXPECT_TRUE(sessionNames().empty());

  ASSERT_TRUE(s->SetEnabled(true).ok());
  std::string id = s->Status().SessionID;
  // Switching on twice must keep the running session and not start a second file.
  ASSERT_TRUE(s->SetEnabled(true).ok());
  EXPECT_EQ(s->Status().SessionID, id);
  EXPECT_EQ(sessionNames().size(), 1u);

  std::string path = currentPath(*s);
  // Switching off removes both markers but keeps the recorded file, now ended by a closing event.
  ASSERT_TRUE(s->SetEnabled(false).ok());
  EXPECT_FALSE(base::Exists(dir + "/enabled").value());
  EXPECT_FALSE(base::Exists(dir + "/session.open").value());
  auto st = s->Status();
  EXPECT_FALSE(st.Enabled);
  EXPECT_TRUE(st.SessionID.empty());
  s->Record("Player", "Ignored");
  auto events = eventsOf(path);
  EXPECT_EQ(namesOf(events), (std::vector<std::string>{"Session/SessionStarted", "Session/SessionClosed"}));
  EXPECT_EQ(events[1].Fields, (Fields{{"clean", true}}));
}

TEST_F(DiagnosticsStore, ClearDeletesEveryFileAndStartsAfresh) {
  auto s = openEnabled();
  std::string oldId = s->Status().SessionID;
  std::string other = dir + "/session-20200101T000000.000000000Z-" + std::string(32, 'b') + ".jsonl";
  testing::writeAll(other, "{}\n");
  clock.Advance(1s);
  // While enabled, Clear also deletes the current file, so it has to start a new session with a
  // new id; while disabled it leaves the folder without sessions.
  ASSERT_TRUE(s->Clear().ok());
  auto names = sessionNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(s->Status().SessionID, oldId);
  EXPECT_EQ(namesOf(eventsOf(dir + "/" + names[0])), (std::vector<std::string>{"Session/SessionStarted"}));

  ASSERT_TRUE(s->SetEnabled(false).ok());
  ASSERT_TRUE(s->Clear().ok());
  EXPECT_TRUE(sessionNames().empty());
  EXPECT_FALSE(s->Status().Enabled);
}

TEST_F(DiagnosticsStore, StatusJSON) {
  auto s = openEnabled();
  // ordered_json keeps the keys in the order they were added, so comparing the dumped text also
  // fixes the key order.
  nlohmann::ordered_json j = s->Status();
  std::string id = s->Status().SessionID;
  EXPECT_EQ(j.dump(), "{\"enabled\":true,\"sensitive\":true,\"warning\":\"" + std::string(kSensitivityWarning) +
                          "\",\"location\":\"" + dir + "\",\"sessionId\":\"" + id +
                          "\",\"retention\":\"last 8 sessions, maximum 20 MiB\",\"retentionIdentity\":{\"text\":\"\","
                          "\"key\":\"target.diagnostics.retention\",\"parameters\":{\"session_count\":\"8\","
                          "\"size_mib\":\"20\"}},\"uncleanPrior\":false}");
  ASSERT_TRUE(s->SetEnabled(false).ok());
  j = s->Status();
  // With no session the key is left out, not written as an empty text.
  EXPECT_FALSE(j.contains("sessionId"));
}

TEST_F(DiagnosticsStore, OpenFailures) {
  // The folder cannot be created under a regular file.
  testing::writeAll(root + "/file", "x");
  EXPECT_FALSE(diagnostics::Open(root + "/file/diagnostics", header, &clock).ok());
  // A consent marker that cannot be examined.
  ASSERT_TRUE(base::MakeDirs(dir).ok());
  // A link that points to itself makes any lookup through it fail with ELOOP. Open must pass that
  // error on and not read it as a missing marker.
  ASSERT_EQ(::symlink("enabled", (dir + "/enabled").c_str()), 0);
  auto s = diagnostics::Open(dir, header, &clock);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(base::ErrnoOf(s.error()), ELOOP);
  // A first session that cannot start.
  ASSERT_EQ(::unlink((dir + "/enabled").c_str()), 0);
  testing::writeAll(dir + "/enabled", "enabled\n");
  // A directory in place of session.open keeps the marker from being written as a file, so the
  // session cannot start and Open fails.
  ASSERT_EQ(::mkdir((dir + "/session.open").c_str(), 0700), 0);
  EXPECT_FALSE(diagnostics::Open(dir, header, &clock).ok());
}

// A failed start takes back only what the call itself did: it removes the consent marker if it
// created it, and leaves one that was there before.
TEST_F(DiagnosticsStore, FailedStartUndoesTheSwitch) {
  auto s = open();
  ASSERT_EQ(::mkdir((dir + "/session.open").c_str(), 0700), 0);
  EXPECT_FALSE(s->SetEnabled(true).ok());
  EXPECT_FALSE(base::Exists(dir + "/enabled").value());
  EXPECT_FALSE(s->Status().Enabled);
  // A consent marker that was already there stays.
  testing::writeAll(dir + "/enabled", "enabled\n");
  EXPECT_FALSE(s->SetEnabled(true).ok());
  EXPECT_TRUE(base::Exists(dir + "/enabled").value());
}

TEST_F(DiagnosticsStore, FailedWritesAreSwallowedAndTheNextBatchGoesOn) {
  auto s = openEnabled();
  std::string path = currentPath(*s);
  std::string kept = readAll(path);
  // Moving the file away and putting a directory in its place makes opening it for writing fail.
  // Had the store kept a descriptor open, Lost would have followed the renamed file and shown up
  // below.
  ASSERT_EQ(::rename(path.c_str(), (path + ".aside").c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  s->Record("Player", "Lost");
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  ASSERT_EQ(::rename((path + ".aside").c_str(), path.c_str()), 0);
  s->Record("Player", "Kept");
  EXPECT_EQ(namesOf(eventsOf(path)), (std::vector<std::string>{"Session/SessionStarted", "Player/Kept"}));
  // A session file that is a symlink is never followed.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
  s->Record("Player", "NotFollowed");
  EXPECT_TRUE(s->Status().Enabled);
}

TEST_F(DiagnosticsStore, ConcurrentCallersNeverInterleaveLines) {
  auto s = openEnabled();
  std::string path = currentPath(*s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The worker number is captured by value because the loop changes t while the threads run; the
    // rest may be shared by reference, as the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Texts of 100 to 124 characters give lines of different lengths, and the reader thread
        // calls Events at the same time.
        s->Record("Worker", "Step", {{"worker", t}, {"step", i}, {"text", std::string(100 + i, 'w')}});
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      auto r = s->Events(base::Context::Background(), {"worker"});
      EXPECT_TRUE(r.ok());
    }
  });
  for (auto& t : threads) t.join();
  auto raw = readAll(path);
  auto lines = testing::splitLines(raw);
  // Four workers with 25 events each and the start event make 101 lines. Each must decode by
  // itself, which torn or mixed lines would not.
  ASSERT_EQ(lines.size(), 101u);
  for (const auto& l : lines) EXPECT_TRUE(DecodeEvent(l)) << l;
}

// A random source that delivers no bytes and an error, for the one test in which no session id can
// be made.
class FailingReader final : public base::Reader {
public:
  base::IOResult Read(base::MutableByteView) override { return {0, base::NewError("getrandom: no entropy")}; }
};

TEST_F(DiagnosticsStore, NoRandomSourceStopsTheProgram) {
  ASSERT_TRUE(base::MakeDirs(dir).ok());
  // Consent has to be in place first: it makes Open start a session, and that needs random bytes
  // for the id.
  testing::writeAll(dir + "/enabled", "enabled\n");
  FailingReader bad;
  // EXPECT_DEATH runs the call in a child process and matches the message against its error
  // output, so the test itself survives.
  EXPECT_DEATH((void)diagnostics::Open(dir, header, &clock, &bad),
               "cryptographic random source unavailable: getrandom: no entropy");
}

}  // namespace
}  // namespace zelvane::diagnostics
