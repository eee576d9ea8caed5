/*
 * Checks the delivery machine and the media type table against results written out by hand. In the
 * single-threaded machine tests a Snapshot follows each move, so a refused call must also leave
 * the state, the representation id and the fallback count as they were. Machines are built afresh
 * per pair, per script or per round, so no result leans on an earlier one. The racing test can't
 * know its threads' order and judges only the end state and totals.
 */
#include "cast/delivery.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cast/media_type.h"

namespace zelvane::cast {
namespace {

// Spelled as literals rather than taken from the State constants, so a changed spelling in the
// header fails here.
const std::vector<std::string> kStates = {
    "PLANNED",  "PREPARING",           "READY",           "LOADING",         "OBSERVING_PLAYBACK", "PLAYING",
    "PLAYBACK_START_FAILED", "FALLBACK_EVALUATION", "FALLBACK_PREPARING", "TERMINAL_FAILED", "CANCELLED"};

// Every (state, next) pair, the unknown name among the next states: the
// allowed set of each row written out once more by hand.
TEST(CastDelivery, EveryPairOfTheTable) {
  // A row leaves out the move to the same state, which the loop below counts as legal for every
  // row. The "UNKNOWN" row starts a machine in a state outside the table: it may stay there but go
  // nowhere else.
  const std::vector<std::pair<std::string, std::vector<std::string>>> allowed = {
      {"PLANNED", {"PREPARING", "READY", "CANCELLED"}},
      {"PREPARING", {"READY", "TERMINAL_FAILED", "CANCELLED"}},
      {"READY", {"LOADING", "CANCELLED"}},
      {"LOADING", {"OBSERVING_PLAYBACK", "PLAYBACK_START_FAILED", "CANCELLED"}},
      {"OBSERVING_PLAYBACK", {"PLAYING", "PLAYBACK_START_FAILED", "CANCELLED"}},
      {"PLAYING", {"CANCELLED"}},
      {"PLAYBACK_START_FAILED", {"FALLBACK_EVALUATION", "TERMINAL_FAILED", "CANCELLED"}},
      {"FALLBACK_EVALUATION", {"FALLBACK_PREPARING", "TERMINAL_FAILED", "CANCELLED"}},
      {"FALLBACK_PREPARING", {"READY", "TERMINAL_FAILED", "CANCELLED"}},
      {"TERMINAL_FAILED", {}},
      {"CANCELLED", {}},
      {"UNKNOWN", {}},
  };
  // With the unknown and the empty name added there are 13 next states, so the 12 rows give 156
  // pairs.
  auto nexts = kStates;
  nexts.push_back("UNKNOWN");
  nexts.push_back("");
  for (const auto& [from, ok] : allowed) {
    for (const auto& next : nexts) {
      CastDeliveryMachine m(from, "rep");
      const bool same = next == from;
      // TERMINAL_FAILED to itself is legal although its row is empty, while TERMINAL_FAILED to
      // CANCELLED is not: an ended delivery can't be cancelled afterwards.
      const bool legal = same || std::find(ok.begin(), ok.end(), next) != ok.end();
      auto st = m.Transition(next);
      EXPECT_EQ(static_cast<bool>(st), legal) << from << " -> " << next;
      if (!legal) {
        EXPECT_TRUE(base::Is(st.error(), ErrInvalidCastDeliveryTransition));
      }
      // A refused move must leave the old state in place, not a half-made change.
      EXPECT_EQ(m.Snapshot().State, legal ? next : from) << from << " -> " << next;
      EXPECT_EQ(m.Snapshot().RepresentationID, "rep");
      // Holds even for FALLBACK_EVALUATION to FALLBACK_PREPARING: a plain transition doesn't count
      // as a fallback, only BeginFallback does.
      EXPECT_EQ(m.Snapshot().FallbackTransitions, 0);
    }
  }
}

// Plays scripts of calls on one machine each and compares the whole snapshot after every step, so
// a wrong flag or count shows at the step that caused it.
TEST(CastDelivery, Fallbacks) {
  // The fields after arg are what is expected once the call has returned. For "C" an arg of "1"
  // reports success and "0" failure.
  struct step {
    std::string op;  // "T" transition, "B" begin, "C" complete
    std::string arg;
    bool ok;
    std::string state;
    int count;
    bool active;
    std::string rep;
  };
  // In "one fallback in a life" the machine leaves FALLBACK_PREPARING by a plain transition, so
  // the active flag stays true and the count stays 1; back in FALLBACK_EVALUATION, a second begin
  // is refused. The last case reaches FALLBACK_PREPARING without BeginFallback, and
  // CompleteFallback refuses because the flag was never set.
  const std::vector<std::pair<std::string, std::vector<step>>> cases = {
      {"begin trims, completes ready",
       {{"T", "PLAYBACK_START_FAILED", true, "PLAYBACK_START_FAILED", 0, false, "a"},
        {"T", "FALLBACK_EVALUATION", true, "FALLBACK_EVALUATION", 0, false, "a"},
        {"B", "  b \t", true, "FALLBACK_PREPARING", 1, true, "b"},
        {"C", "1", true, "READY", 1, false, "b"}}},
      {"failed fallback, no second",
       {{"T", "PLAYBACK_START_FAILED", true, "PLAYBACK_START_FAILED", 0, false, "a"},
        {"T", "FALLBACK_EVALUATION", true, "FALLBACK_EVALUATION", 0, false, "a"},
        {"B", "b", true, "FALLBACK_PREPARING", 1, true, "b"},
        {"C", "0", true, "TERMINAL_FAILED", 1, false, "b"}}},
      {"empty, blank, same id and wrong state",
       {{"B", "b", false, "LOADING", 0, false, "a"},
        {"T", "PLAYBACK_START_FAILED", true, "PLAYBACK_START_FAILED", 0, false, "a"},
        {"B", "b", false, "PLAYBACK_START_FAILED", 0, false, "a"},
        {"T", "FALLBACK_EVALUATION", true, "FALLBACK_EVALUATION", 0, false, "a"},
        {"B", "", false, "FALLBACK_EVALUATION", 0, false, "a"},
        {"B", "   ", false, "FALLBACK_EVALUATION", 0, false, "a"},
        {"B", " a ", false, "FALLBACK_EVALUATION", 0, false, "a"},
        {"C", "1", false, "FALLBACK_EVALUATION", 0, false, "a"}}},
      {"one fallback in a life",
       {{"T", "PLAYBACK_START_FAILED", true, "PLAYBACK_START_FAILED", 0, false, "a"},
        {"T", "FALLBACK_EVALUATION", true, "FALLBACK_EVALUATION", 0, false, "a"},
        {"B", "b", true, "FALLBACK_PREPARING", 1, true, "b"},
        {"T", "READY", true, "READY", 1, true, "b"},
        {"T", "LOADING", true, "LOADING", 1, true, "b"},
        {"T", "PLAYBACK_START_FAILED", true, "PLAYBACK_START_FAILED", 1, true, "b"},
        {"T", "FALLBACK_EVALUATION", true, "FALLBACK_EVALUATION", 1, true, "b"},
        {"B", "c", false, "FALLBACK_EVALUATION", 1, true, "b"}}},
      {"preparing by transition has no flag",
       {{"T", "PLAYBACK_START_FAILED", true, "PLAYBACK_START_FAILED", 0, false, "a"},
        {"T", "FALLBACK_EVALUATION", true, "FALLBACK_EVALUATION", 0, false, "a"},
        {"T", "FALLBACK_PREPARING", true, "FALLBACK_PREPARING", 0, false, "a"},
        {"C", "1", false, "FALLBACK_PREPARING", 0, false, "a"}}},
  };
  for (const auto& [name, steps] : cases) {
    // The id is given with blanks around it, yet the steps expect "a": the constructor trims,
    // which is also why beginning with " a " counts as the same id.
    CastDeliveryMachine m("LOADING", " a ");
    for (const auto& s : steps) {
      base::Status st;
      if (s.op == "T") st = m.Transition(s.arg);
      if (s.op == "B") st = m.BeginFallback(s.arg);
      if (s.op == "C") st = m.CompleteFallback(s.arg == "1");
      EXPECT_EQ(static_cast<bool>(st), s.ok) << name << ": " << s.op << " " << s.arg;
      const auto snap = m.Snapshot();
      EXPECT_EQ(snap.State, s.state) << name;
      EXPECT_EQ(snap.FallbackTransitions, s.count) << name;
      EXPECT_EQ(snap.FallbackActive, s.active) << name;
      EXPECT_EQ(snap.RepresentationID, s.rep) << name;
    }
  }
}

// Racing moves settle by the table: every thread sees a legal outcome and
// the machine ends in one state that a legal path reaches.
TEST(CastDelivery, RacingMoves) {
  // CANCELLED has no way out, so each round needs a new machine to race again.
  for (int round = 0; round < 50; ++round) {
    CastDeliveryMachine m("READY", "rep");
    std::atomic<int> cancelled{0};
    std::vector<std::thread> threads;
    // Over 20 steps each thread asks for each of the four moves five times, starting at a
    // different one: thread 3 begins with the cancel, thread 0 reaches it at its fourth step.
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        const std::string_view moves[] = {StateLoading, StateObservingPlayback, StatePlaying, StateCancelled};
        for (int k = 0; k < 20; ++k) {
          auto next = moves[(i + k) % 4];
          auto st = m.Transition(next);
          if (st && next == StateCancelled) ++cancelled;
          (void)m.BeginFallback("x");
          (void)m.Snapshot();
        }
      });
    }
    // The threads hold references to m and cancelled, so they must end before the totals are read
    // and the round's locals go.
    for (auto& t : threads) t.join();
    // A cancel always wins in the end: every thread asked for one.
    EXPECT_EQ(m.Snapshot().State, "CANCELLED");
    // Cancelling is legal from each state reached here, CANCELLED included, so each of the 16
    // threads gets at least one success.
    EXPECT_GE(cancelled.load(), 16);
    // No move in the list leads to FALLBACK_EVALUATION, so every BeginFallback in the race is
    // refused.
    EXPECT_EQ(m.Snapshot().FallbackTransitions, 0);
  }
}

TEST(CastMediaType, Table) {
  struct row {
    std::string mime, container, wantMime, wantExt;
    bool ok;
  };
  // The container can override the extension the MIME type implies: video/quicktime alone gives
  // mov, with the "mov,mp4,..." list it gives mp4. The type must match whole once parameters are
  // cut, so "video/mp4x" is refused, and a known container doesn't rescue an empty type.
  const std::vector<row> rows = {
      {"VIDEO/MP4; codecs=\"avc1\"", "", "video/mp4", "mp4", true},
      {"  video/x-matroska ", "matroska,webm", "video/x-matroska", "webm", true},
      {"video/mp4", "mov,mp4,m4a,3gp,3g2,mj2", "video/mp4", "mp4", true},
      {"video/quicktime", "mov,mp4,m4a,3gp,3g2,mj2", "video/quicktime", "mp4", true},
      {"video/quicktime", "", "video/quicktime", "mov", true},
      {"video/webm", "", "video/webm", "webm", true},
      {"video/mpeg", "MPEG", "video/mpeg", "mpeg", true},
      {"video/x-msvideo", " AVI ", "video/x-msvideo", "avi", true},
      {"video/mp2t", "mpegts", "video/mp2t", "ts", true},
      {"video/mp2t", "m2ts / ts , m4v", "video/mp2t", "m4v", true},
      {"video/mp4", "mp4x,xmp4", "video/mp4", "mp4", true},
      {"audio/mpeg", "mp3", "", "", false},
      {"video/ogg", "ogg", "", "", false},
      {"", "mp4", "", "", false},
      {"video/mp4x", "", "", "", false},
  };
  for (const auto& r : rows) {
    auto got = castMediaType(r.mime, r.container);
    EXPECT_EQ(got.OK, r.ok) << r.mime;
    // A refused row expects both texts empty, so no half result gets out.
    EXPECT_EQ(got.MIMEType, r.wantMime) << r.mime;
    EXPECT_EQ(got.Extension, r.wantExt) << r.mime << " " << r.container;
  }
}

}  // namespace
}  // namespace zelvane::cast
