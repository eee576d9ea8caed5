/*
 * Runs playback history through the service and checks both what each call answers and what is
 * stored afterwards. The fixture supplies a clock the tests move by hand and short wrappers around
 * the calls. The tests lean on one rule: an accepted write raises the item's revision by exactly
 * one and a refused one leaves it alone, so a player must carry the last revision it was answered.
 * One test walks a single item through a chain of dependent steps, and the last one lets eight
 * threads compete for the same record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "library/history.h"
#include "library/organise_test_support.h"

namespace zelvane::library {
namespace {

class HistoryTest : public OrganiseFixture {
protected:
  // The service reads this clock, so the last played time can be compared exactly and moves only
  // when a test advances it.
  const base::Clock* clockForService() override { return &clock; }

  // A failed begin is reported and answered with an empty checkpoint, so the failed result is
  // never dereferenced.
  PlaybackCheckpoint begin(const std::string& id, bool fromStart) {
    auto got = s->BeginPlaybackHistory(ctx, id, fromStart);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : PlaybackCheckpoint{};
  }
  // The update is filled by position, in the order of PlaybackUpdate's members. Its three numbers
  // share one type, so reordering them in the struct would swap them here without a compile error.
  PlaybackCheckpointResult checkpoint(const std::string& id, const std::string& session, std::uint64_t revision,
                                      std::uint64_t position, std::uint64_t duration, bool completed = false,
                                      std::string reason = "") {
    return s->CheckpointPlayback(ctx, id, PlaybackUpdate{session, revision, position, duration, completed, reason});
  }
  std::vector<diagnostics::Event> events() {
    auto got = s->ListDeveloperDiagnosticEvents(ctx, {"Playback"});
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::vector<diagnostics::Event>{};
  }

  base::FakeClock clock;
};

TEST_F(HistoryTest, SessionsRevisionsAndTheResumeRule) {
  const std::string item = addPlain("film.mkv");
  const std::int64_t now = clock.NowUnixMilli();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

  // Each step runs against the state the steps before it left; the
  // session and revision a player would hold are kept between steps.
  std::string session;
  std::uint64_t revision = 0;
  // For updates that must be accepted: the revision has to be one above the held one, which then
  // moves up. Steps that expect a refusal do not use it, so the held revision stays.
  auto accept = [&](PlaybackCheckpointResult r) {
    EXPECT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(r.Checkpoint.Revision, revision + 1);
    revision = r.Checkpoint.Revision;
    return r;
  };
  // The numbers are what the store must hold after run, which can differ from what the call
  // answered.
  struct row {
    const char* what;
    std::function<void()> run;
    // The stored state afterwards.
    std::uint64_t position;
    std::uint64_t duration;
    bool completed;
    bool sessionOpen;
  };
  // The order of the rows matters: the lambdas share session and revision by reference, and a row
  // added in the middle changes what the later ones start from.
  const std::vector<row> rows = {
      {"begin", [&] {
         PlaybackCheckpoint c = begin(item, false);
         EXPECT_EQ(c.Revision, 1u);
         EXPECT_EQ(c.SessionID.size(), 32u);
         session = c.SessionID;
         revision = c.Revision;
       }, 0, 0, false, true},
      {"a checkpoint with the session and revision", [&] {
         auto r = accept(checkpoint(item, session, revision, 600'000, 3'600'000, false, "periodic"));
         EXPECT_EQ(r.Checkpoint.ResumePositionMS, 600'000u);
         EXPECT_EQ(r.Checkpoint.LastPlayedUnixMS, now);
       }, 600'000, 3'600'000, false, true},
      {"the revision before the latest is stale", [&] {
         // The held revision is 2 here, so 1 is sent with the right session and only the revision
         // is wrong.
         auto r = checkpoint(item, session, revision - 1, 700'000, 3'600'000);
         EXPECT_EQ(r.Err, ErrStalePlaybackUpdate);
         EXPECT_EQ(r.Checkpoint.Revision, revision);  // the stored checkpoint comes with the refusal
         EXPECT_EQ(r.Checkpoint.SessionID, session);
         EXPECT_EQ(r.Checkpoint.ResumePositionMS, 600'000u);
       }, 600'000, 3'600'000, false, true},
      {"an empty session id is stale with the right revision", [&] {
         // The revision is right, which leaves the empty id as the sole ground for refusal.
         EXPECT_EQ(checkpoint(item, "", revision, 1, 2).Err, ErrStalePlaybackUpdate);
       }, 600'000, 3'600'000, false, true},
      {"a restart from the beginning", [&] {
         // The old id is kept to show that it is refused even together with the new session's
         // revision.
         std::string old = session;
         PlaybackCheckpoint c = begin(item, true);
         // The answer says 0 while the row still expects 600,000 in the store.
         EXPECT_EQ(c.ResumePositionMS, 0u);
         EXPECT_EQ(c.Revision, revision + 1);
         session = c.SessionID;
         revision = c.Revision;
         // The first session's next update is stale now.
         EXPECT_EQ(checkpoint(item, old, revision, 1, 2).Err, ErrStalePlaybackUpdate);
       }, 600'000, 3'600'000, false, true},
      {"below 10 s after the restart keeps the resume point", [&] {
         // 5,000 is under the 10,000 limit and the restart flag is still set, so the position is
         // not written. accept still sees the revision rise.
         auto r = accept(checkpoint(item, session, revision, 5'000, 3'600'000));
         EXPECT_EQ(r.Checkpoint.ResumePositionMS, 600'000u);
       }, 600'000, 3'600'000, false, true},
      {"12 s after the restart is stored", [&] {
         // Moving the clock by one second shows that this update wrote the last played time, which
         // would otherwise still equal now.
         clock.Advance(std::chrono::seconds(1));
         auto r = accept(checkpoint(item, session, revision, 12'000, 3'600'000));
         EXPECT_EQ(r.Checkpoint.LastPlayedUnixMS, now + 1000);
       }, 12'000, 3'600'000, false, true},
      {"below 10 s without a restart stores no resume point", [&] {
         // The step before cleared the restart flag, so 8,000 is stored by the ordinary rule,
         // which gives 0 and drops the 12,000.
         accept(checkpoint(item, session, revision, 8'000, 3'600'000));
       }, 0, 3'600'000, false, true},
      {"positions near 2^64 are compared without overflow", [&] {
         // Half of the largest value is far from the end, but multiplying it by a percentage would
         // not fit in 64 bits.
         auto r = accept(checkpoint(item, session, revision, kMax / 2, kMax));
         EXPECT_EQ(r.Checkpoint.ResumePositionMS, kMax / 2);
       }, kMax / 2, kMax, false, true},
      {"95 % ends the session", [&] {
         auto r = accept(checkpoint(item, session, revision, kMax - 1, kMax));
         EXPECT_TRUE(r.Checkpoint.Completed);
         EXPECT_EQ(r.Checkpoint.SessionID, "");
         // The revision is the latest one, so the refusal comes from the session having ended.
         EXPECT_EQ(checkpoint(item, session, revision, 1, 2).Err, ErrStalePlaybackUpdate);
       }, 0, kMax, true, false},
      {"a write without a session, 10 s from the end", [&] {
         PlaybackCheckpoint c = begin(item, false);
         // 50,000 of 60,000 is only about 83 %, below the 95 % mark, so it is the 10,000 ms left
         // that completes the item.
         auto r = s->RecordPlayback(ctx, item, 50'000, 60'000, false);
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(r->Revision, c.Revision + 1);
         EXPECT_TRUE(r->Completed);
         // Sends the revision RecordPlayback just answered, so only the cleared session can make
         // it stale.
         EXPECT_EQ(checkpoint(item, c.SessionID, r->Revision, 1, 2).Err, ErrStalePlaybackUpdate);
         revision = r->Revision;
       }, 0, 60'000, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    r.run();
    // Read back from the store after every row, refusals included, so an update that was refused
    // but still wrote something shows up here.
    const catalogue::MediaUserPrivate p = user(item).Private;
    EXPECT_EQ(p.PositionMS, r.position);
    EXPECT_EQ(p.DurationMS, r.duration);
    EXPECT_EQ(p.Completed, r.completed);
    EXPECT_EQ(!p.PlaybackSessionID.empty(), r.sessionOpen);
    EXPECT_EQ(p.PlaybackRevision, revision);
  }
}

TEST_F(HistoryTest, ReasonsReachTheDiagnostics) {
  // Switched on before the first playback call, as the events compared below start with that call.
  ASSERT_TRUE(s->SetDeveloperDiagnosticsEnabled(true).ok());
  const std::string item = addPlain("film.mkv");
  PlaybackCheckpoint c = begin(item, false);
  // The spaces and capitals have to be gone in the event, which is expected to say "pause".
  auto first = checkpoint(item, c.SessionID, c.Revision, 600'000, 3'600'000, false, "  PAUSE ");
  (void)checkpoint(item, c.SessionID, first.Checkpoint.Revision, 700'000, 3'600'000, false, "rewind");
  (void)checkpoint(item, c.SessionID, 0, 1, 2);  // stale
  // The revisions run 1 for the first begin, 2 and 3 for the two checkpoints and 4 here. The stale
  // update between wrote nothing, hence the "3/0" expected below.
  c = begin(item, false);                        // resumes at 700 s
  ASSERT_TRUE(s->RecordPlayback(ctx, item, 50'000, 60'000, false).ok());
  // Read back from the session file, a number is whichever kind fits it.
  auto number = [](const diagnostics::Value& v) {
    // Tries the signed kind first and then the unsigned one. A value of neither kind turns into
    // "?", which fails the comparison instead of dereferencing null.
    if (const std::int64_t* i = v.integer()) return std::to_string(*i);
    if (const std::uint64_t* u = v.unsignedInteger()) return std::to_string(*u);
    return std::string("?");
  };
  std::vector<std::string> seen;
  for (const diagnostics::Event& e : events()) {
    std::string line = e.Name;
    if (e.Fields.contains("reason")) line += " " + *e.Fields.at("reason").text();
    if (e.Name == "StaleClientUpdateRejected") {
      line += " " + number(e.Fields.at("authoritativeRevision")) + "/" + number(e.Fields.at("submittedRevision"));
    }
    seen.push_back(line);
  }
  // ResumeStateLoaded appears only after the second begin, because at the first one there was no
  // position to resume.
  EXPECT_EQ(seen, (std::vector<std::string>{"ResumeSessionStarted", "CheckpointSaved pause",
                                            "CheckpointSaved unspecified", "StaleClientUpdateRejected 3/0",
                                            "ResumeSessionStarted", "ResumeStateLoaded", "PlaybackCompleted legacy"}));
  EXPECT_EQ(boundedPlaybackReason("Cast_Loss"), "cast_loss");
  EXPECT_EQ(boundedPlaybackReason(""), "unspecified");
}

TEST_F(HistoryTest, ClearingKeepsTheOtherScopeAndRecordsWithoutHistory) {
  const std::string watched = addPlain("watched.mkv"), rated = addPlain("rated.mkv");
  // An item that was not shown answers ErrNotFound in the family scope, as the hidden one does in
  // the next test.
  show(watched);
  show(rated);
  ASSERT_TRUE(s->RecordPlayback(ctx, watched, 20'000, 100'000, false).ok());
  familyScope();
  // The same item now has a history in each scope, 20,000 ms in the full one and 30,000 in the
  // family one, so the two can be told apart after clearing.
  ASSERT_TRUE(s->RecordPlayback(ctx, watched, 30'000, 100'000, false).ok());
  PlaybackCheckpoint open = begin(watched, false);
  // Gives the second item a user record with a rating but no playback, the case clearing has to
  // pass over.
  ASSERT_TRUE(s->UpdateRating(ctx, rated, 3).ok());
  const catalogue::MediaUserRecord ratedBefore = user(rated);

  ASSERT_TRUE(s->ClearPlaybackHistory(ctx).ok());
  const catalogue::MediaUserPrivate cleared = user(watched).Private;
  EXPECT_EQ(cleared.LastPlayedUnixMS, 0);
  EXPECT_EQ(cleared.PositionMS, 0u);
  EXPECT_EQ(cleared.DurationMS, 0u);
  EXPECT_EQ(cleared.PlaybackSessionID, "");
  EXPECT_EQ(cleared.PlaybackRevision, open.Revision + 1);
  // The revision sent is the current one, so this shows that clearing also ended the open session.
  EXPECT_EQ(checkpoint(watched, open.SessionID, cleared.PlaybackRevision, 1, 2).Err, ErrStalePlaybackUpdate);
  EXPECT_EQ(user(rated), ratedBefore);  // not rewritten

  fullScope();
  EXPECT_EQ(user(watched).Private.PositionMS, 20'000u);
}

TEST_F(HistoryTest, ErrorsOfTheItemAndTheLock) {
  const std::string hidden = addPlain("hidden.mkv");
  familyScope();
  EXPECT_EQ(s->BeginPlaybackHistory(ctx, hidden, false).error(), catalogue::ErrNotFound);
  // The session "x" would be stale as well, but the item is looked up first, so its error wins.
  EXPECT_EQ(checkpoint(hidden, "x", 0, 1, 2).Err, catalogue::ErrNotFound);
  EXPECT_EQ(s->RecordPlayback(ctx, hidden, 1, 2, false).error(), catalogue::ErrNotFound);
  fullScope();
  EXPECT_EQ(s->BeginPlaybackHistory(ctx, "abc", false).error(), catalogue::ErrInvalidRecord);

  // A revision at its largest cannot rise, so the write is refused and the
  // session's revision never wraps back to old values.
  catalogue::MediaUserRecord r = user(hidden);
  r.Private.PlaybackRevision = std::numeric_limits<std::uint64_t>::max();
  {
    // putMediaUser needs mu held. The block releases it before BeginPlaybackHistory, which takes
    // the same lock itself.
    base::MutexLock held(ServiceTestAccess::mu(*s));
    ASSERT_TRUE(ServiceTestAccess::putMediaUser(*s, ctx, r).ok());
  }
  EXPECT_EQ(s->BeginPlaybackHistory(ctx, hidden, false).error(), catalogue::ErrInvalidRecord);
  // Compares the whole private part, so a new session id stored despite the refusal would be
  // noticed.
  EXPECT_EQ(user(hidden).Private, r.Private);

  // Comes last because the profile stays locked. The lock is tested before the item, so all four
  // calls give the same error.
  s->Lock();
  EXPECT_EQ(s->BeginPlaybackHistory(ctx, hidden, false).error(), ErrProfileLocked);
  EXPECT_EQ(checkpoint(hidden, "x", 0, 1, 2).Err, ErrProfileLocked);
  EXPECT_EQ(s->RecordPlayback(ctx, hidden, 1, 2, false).error(), ErrProfileLocked);
  EXPECT_EQ(s->ClearPlaybackHistory(ctx).error(), ErrProfileLocked);
}

// All eight players start from the same session and revision and make 40 calls each, so they keep
// overtaking one another.
TEST_F(HistoryTest, EightPlayersOnOneItem) {
  const std::string item = addPlain("film.mkv");
  PlaybackCheckpoint first = begin(item, false);
  std::mutex seenMu;
  std::vector<std::uint64_t> revisions;  // every revision any call answered as written
  std::atomic<int> stale{0};
  auto player = [&](int n) {
    std::string session = first.SessionID;
    std::uint64_t revision = first.Revision;
    for (int i = 0; i < 40; ++i) {
      // Players 0 and 4 start a new session at every tenth call, four times each, which also makes
      // the other players' session ids stale.
      if (n % 4 == 0 && i % 10 == 9) {
        auto b = s->BeginPlaybackHistory(ctx, item, false);
        ASSERT_TRUE(b.ok());
        std::lock_guard lock(seenMu);
        revisions.push_back(b->Revision);
        session = b->SessionID;
        revision = b->Revision;
        continue;
      }
      // Kept apart from revision, so that the answer can be compared with exactly what was sent.
      const std::uint64_t sent = revision;
      auto r = checkpoint(item, session, sent, 20'000 + static_cast<std::uint64_t>(i), 3'600'000);
      if (r.Err) {
        ASSERT_EQ(r.Err, ErrStalePlaybackUpdate);
        ++stale;
        // A stale update writes nothing; take up what is stored.
        session = r.Checkpoint.SessionID;
        revision = r.Checkpoint.Revision;
        continue;
      }
      ASSERT_EQ(r.Checkpoint.Revision, sent + 1);
      std::lock_guard lock(seenMu);
      revisions.push_back(r.Checkpoint.Revision);
      revision = r.Checkpoint.Revision;
    }
  };
  std::vector<std::jthread> threads;
  for (int n = 0; n < 8; ++n) threads.emplace_back(player, n);
  // Destroying a jthread joins it, so every player has finished before the results are read.
  threads.clear();

  // Every write took a revision of its own, one above the one before.
  std::sort(revisions.begin(), revisions.end());
  ASSERT_FALSE(revisions.empty());
  // Starting from revision 1 the list must read 2, 3, 4 and so on. A repeated number would mean
  // two updates were accepted on one revision, a gap a write nobody was told of.
  for (std::size_t i = 0; i < revisions.size(); ++i) EXPECT_EQ(revisions[i], first.Revision + 1 + i);
  EXPECT_EQ(user(item).Private.PlaybackRevision, revisions.back());
  // Certain and not a matter of timing: only one of the eight first updates can match the starting
  // revision, so at least seven are stale.
  EXPECT_GT(stale.load(), 0);
}

}  // namespace
}  // namespace zelvane::library
