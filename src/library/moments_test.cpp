/*
 * Checks the saved moments from the numbering of default names up to the service's answers. The
 * numbering is tested by direct calls; the rest runs through the service on a fixture with two
 * films, so a result also depends on the catalogue's own checks. Most cases sit in tables whose
 * rows give an input and the expected outcome, and some rows carry two faults to pin down which
 * one is reported. The later steps of a test build on what its earlier ones stored, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "library/moments.h"
#include "library/organise_test_support.h"

namespace zelvane::library {
namespace {

// Near misses of the default form (lower case, two spaces, a trailing space, another kind's name)
// must not count, so each of them expects 1.
TEST(NextSequentialNumberTest, OnlyExactDefaultNamesCount) {
  struct row {
    std::vector<std::string> names;
    std::int64_t want;
  };
  // Also an expected result: 9223372036854775806 is the highest number that still has a successor,
  // and that successor is this value.
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // "Marker 07" expects 1 and not 8, so a leading zero must fail the pattern, although the digits
  // alone would parse as 7.
  const std::vector<row> rows = {
      {{}, 1},
      {{"Marker 5", "Marker 2", "Holiday"}, 6},
      {{"Marker 7"}, 8},
      {{"Marker 07"}, 1},
      {{"marker 3"}, 1},
      {{"Marker  3"}, 1},
      {{"Marker 3 "}, 1},
      {{"Marker 0"}, 1},
      {{"Session 4"}, 1},
      {{"Marker 9223372036854775806"}, kMax},
      // The largest number has no successor, and one past it does not fit:
      // both count as no number.
      {{"Marker 9223372036854775807", "Marker 4"}, 5},
      {{"Marker 99999999999999999999"}, 1},
  };
  for (const row& r : rows) {
    // The first name labels a failing row; the test for empty keeps names[0] from being read in
    // the row without names.
    EXPECT_EQ(nextSequentialNumber(r.names, markerNamePattern), r.want) << (r.names.empty() ? "" : r.names[0]);
  }
  EXPECT_EQ(nextSequentialNumber({"Skip Scene 2"}, skipSceneNamePattern), 3);
}

// film and other hold ids of two separate items. Tests act on film and use other to show that
// nothing crosses over.
class MomentsTest : public OrganiseFixture {
protected:
  void SetUp() override {
    // gtest calls only this override, so the base's preparation has to be invoked by hand, and
    // before items are added.
    OrganiseFixture::SetUp();
    film = addPlain("Films\\film.mkv");
    other = addPlain("Films\\other.mkv");
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one. After a failure the caller gets an empty view.
  MediaMarkerView marker(const std::string& id, std::uint64_t position, const std::string& name = "") {
    auto m = s->AddMediaMarker(ctx, id, position, name);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? *m : MediaMarkerView{};
  }
  MediaSkipRangeView skip(const std::string& id, std::uint64_t start, std::uint64_t end, const std::string& name = "") {
    auto m = s->AddMediaSkipRange(ctx, id, start, end, name);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? *m : MediaSkipRangeView{};
  }
  std::string film, other;
};

// Each step counts on the names stored by the steps before it.
TEST_F(MomentsTest, DefaultNamesPerKindAndIdentity) {
  const MediaMarkerView first = marker(film, 1000);
  EXPECT_EQ(first.Name, "Marker 1");
  // ASSERT, since the next lines dereference the optional.
  ASSERT_TRUE(first.NameIdentity);
  EXPECT_EQ(first.NameIdentity->Key, "target.moments.default.marker");
  EXPECT_EQ(first.NameIdentity->Text, "Marker 1");
  EXPECT_EQ(first.NameIdentity->Parameters, (localisation::ParameterMap{{"number", "1"}}));
  EXPECT_EQ(first.AssetID, film);

  // Placed at 500, before the first marker, so that the listing at the end can tell order of
  // position from order of adding.
  const MediaMarkerView typed = marker(film, 500, "  Marker 7 ");
  EXPECT_EQ(typed.Name, "Marker 7");
  EXPECT_FALSE(typed.NameIdentity);  // a given name has no identity
  // Blank after trimming, so a default: 1 and 7 are stored, and the next is 8, not the free 2.
  EXPECT_EQ(marker(film, 2000, " \t").Name, "Marker 8");

  SavePlaybackSessionRequest session;
  session.AssetID = film;
  session.Name = "Session 4";
  ASSERT_TRUE(s->SavePlaybackSession(ctx, session).ok());
  // The request is reused with its name cleared; the typed "Session 4" counts and leads to 5.
  session.Name = "";
  auto next = s->SavePlaybackSession(ctx, session);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->Name, "Session 5");
  EXPECT_EQ(next->NameIdentity->Key, "target.moments.default.session");
  // Other media and other kinds count on their own.
  EXPECT_EQ(marker(other, 0).Name, "Marker 1");
  // film already has markers and sessions by now, yet its skip scenes start at 1.
  EXPECT_EQ(skip(film, 0, 10).Name, "Skip Scene 1");

  // Markers list by position.
  auto listed = s->ListMediaMarkers(ctx, film);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  // The positions are 500, 1000 and 2000, so the marker added second comes first.
  EXPECT_EQ((*listed)[0].Name, "Marker 7");
  EXPECT_EQ((*listed)[1].Name, "Marker 1");
  EXPECT_EQ((*listed)[2], *listed->rbegin());
}

// The table covers refusals and the values right at the limits; the steps after it cover what
// becomes of a generated name.
TEST_F(MomentsTest, NamesRangesAndLimits) {
  // Added without names, so both carry a generated identity, which the last steps rely on.
  const MediaMarkerView m = marker(film, 1000);
  const MediaSkipRangeView k = skip(film, 1000, 2000);
  // Well formed but naming nothing, hence ErrNotFound; the malformed "xyz" in the rows gives
  // ErrInvalidRecord instead.
  const std::string missing = catalogue::NewID();
  // The second string is 61 letters but 122 bytes, so it fails only if bytes are counted.
  const std::string n120(120, 'n'), twoByte61 = [] {
    std::string s;
    for (int i = 0; i < 61; ++i) s += "é";
    return s;
  }();
  // 31 days in milliseconds: 31 × 86,400,000. A value equal to it is accepted, one more is not.
  const std::uint64_t kLimit = 2'678'400'000;
  // The calls are wrapped in functions so that they run in the loop, row by row, and not while the
  // table is built. An empty base::Error as want means success.
  struct row {
    const char* what;
    std::function<base::Error()> call;
    base::Error want;
  };
  const std::vector<row> rows = {
      {"marker of 120 bytes", [&] { return s->AddMediaMarker(ctx, film, 1, n120).error(); }, base::Error()},
      {"marker of 121 bytes", [&] { return s->AddMediaMarker(ctx, film, 1, n120 + "x").error(); }, ErrMarkerName},
      {"marker of 61 two-byte letters", [&] { return s->AddMediaMarker(ctx, film, 1, twoByte61).error(); },
       ErrMarkerName},
      {"marker at 31 days", [&] { return s->AddMediaMarker(ctx, film, kLimit, "").error(); }, base::Error()},
      {"marker past 31 days", [&] { return s->AddMediaMarker(ctx, film, kLimit + 1, "").error(); },
       catalogue::ErrInvalidRecord},
      {"rename to blank", [&] { return s->RenameMediaMarker(ctx, film, m.ID, "  ").error(); }, ErrMarkerName},
      {"rename a missing marker", [&] { return s->RenameMediaMarker(ctx, film, missing, "x").error(); },
       catalogue::ErrNotFound},
      {"rename a malformed id", [&] { return s->RenameMediaMarker(ctx, film, "xyz", "x").error(); },
       catalogue::ErrInvalidRecord},
      {"skip start at its end, before the reference",
       [&] { return s->AddMediaSkipRange(ctx, missing, 5, 5, "").error(); }, ErrSkipSceneEnd},
      {"skip ending at 31 days", [&] { return s->AddMediaSkipRange(ctx, film, 0, kLimit, "").error(); },
       base::Error()},
      {"skip ending past 31 days", [&] { return s->AddMediaSkipRange(ctx, film, 0, kLimit + 1, "").error(); },
       catalogue::ErrInvalidRecord},
      {"skip update to blank", [&] { return s->UpdateMediaSkipRange(ctx, film, k.ID, 1, 2, " ", true).error(); },
       ErrSkipSceneName},
      {"skip update reversed", [&] { return s->UpdateMediaSkipRange(ctx, film, k.ID, 3, 2, "x", true).error(); },
       ErrSkipSceneEnd},
      {"session name of 121 bytes",
       [&] {
         SavePlaybackSessionRequest r;
         r.AssetID = film;
         r.Name = n120 + "x";
         return s->SavePlaybackSession(ctx, r).error();
       },
       ErrSessionName},
      {"delete a missing marker", [&] { return s->DeleteMediaMarker(ctx, film, missing).error(); },
       catalogue::ErrNotFound},
      {"delete a malformed id", [&] { return s->DeleteMediaSkipRange(ctx, film, "xyz").error(); },
       catalogue::ErrInvalidRecord},
      {"a reference that names nothing", [&] { return s->ListMediaMarkers(ctx, missing).error(); },
       catalogue::ErrNotFound},
  };
  for (const row& r : rows) expectOutcome(r.call(), r.want, r.what);

  // A rename to the same text drops a generated name's identity; a skip
  // scene updated with its name unchanged keeps it.
  auto renamed = s->RenameMediaMarker(ctx, film, m.ID, "Marker 1");
  ASSERT_TRUE(renamed.ok());
  EXPECT_FALSE(renamed->NameIdentity);
  // The refused updates in the table left the name alone: had one of them changed it, the text
  // would differ here and the identity would be gone.
  auto updated = s->UpdateMediaSkipRange(ctx, film, k.ID, 3000, 4000, "Skip Scene 1", false);
  ASSERT_TRUE(updated.ok());
  ASSERT_TRUE(updated->NameIdentity);
  EXPECT_FALSE(updated->Enabled);
  EXPECT_EQ(updated->StartMS, 3000u);
  // A different text, so this time the identity goes.
  updated = s->UpdateMediaSkipRange(ctx, film, k.ID, 3000, 4000, "Intro", true);
  ASSERT_TRUE(updated.ok());
  EXPECT_FALSE(updated->NameIdentity);
}

// The service copies these values unchecked, so the refusals here come from the catalogue.
TEST_F(MomentsTest, ABRulesOfSavedSessions) {
  struct row {
    const char* what;
    bool hasA, hasB, repeat;
    std::uint64_t a, b;
    bool accepted;
  };
  // B needs A, A must lie strictly before B (20 and 20 is refused), repeat needs both points, and
  // a position may not be set while its flag is off.
  const std::vector<row> rows = {
      {"B without A", false, true, false, 0, 20, false},
      {"A not before B", true, true, false, 20, 20, false},
      {"repeat with only A", true, false, true, 10, 0, false},
      {"an A position with the flag off", false, false, false, 10, 0, false},
      {"A only", true, false, false, 10, 0, true},
      {"A and B with repeat", true, true, true, 10, 20, true},
  };
  for (const row& r : rows) {
    SavePlaybackSessionRequest req;
    req.AssetID = film;
    req.PositionMS = 5;  // outside the range is allowed
    req.HasA = r.hasA;
    req.HasB = r.hasB;
    req.APositionMS = r.a;
    req.BPositionMS = r.b;
    req.RepeatEnabled = r.repeat;
    req.CustomPlayback = true;
    auto got = s->SavePlaybackSession(ctx, req);
    EXPECT_EQ(got.ok(), r.accepted) << r.what;
    if (!r.accepted) {
      EXPECT_TRUE(base::Is(got.error(), catalogue::ErrInvalidRecord)) << r.what;
    }
  }
  auto listed = s->ListSavedPlaybackSessions(ctx, film);
  ASSERT_TRUE(listed.ok());
  // Two of the six rows are accepted, and a refused one leaves nothing behind.
  ASSERT_EQ(listed->size(), 2u);
  // Both may be saved within one millisecond, and then their order is the
  // ids' (random): look them up by name.
  std::vector<SavedPlaybackSessionView> sessions = *listed;
  // Sorting as text works for single digits only; "Session 10" would come before "Session 2".
  std::sort(sessions.begin(), sessions.end(), [](const auto& x, const auto& y) { return x.Name < y.Name; });
  // The names run on without a gap, so refused requests used up no number.
  EXPECT_EQ(sessions[0].Name, "Session 1");
  EXPECT_EQ(sessions[1].Name, "Session 2");
  // The row with both points and repeat was the last one accepted, which makes it the second
  // session.
  EXPECT_TRUE(sessions[1].RepeatEnabled);
  EXPECT_TRUE(sessions[1].CustomPlayback);
}

TEST_F(MomentsTest, AtMost512SkipScenes) {
  // Stored straight into the catalogue: adding them one by one reads them
  // all each time.
  const std::string identity = this->identity(film);
  // The ranges do not overlap: 0 to 5, 10 to 15, and so on up to 5110 to 5115.
  for (int i = 0; i < 512; ++i) {
    catalogue::MediaSkipRangeRecord r;
    r.ID = catalogue::NewID();
    r.MediaID = identity;
    r.MetadataVersion = 1;
    r.Private.Version = 1;
    r.Private.Name = "Skip Scene " + std::to_string(i + 1);
    r.Private.StartMS = static_cast<std::uint64_t>(i) * 10;
    r.Private.EndMS = r.Private.StartMS + 5;
    r.Private.Enabled = i % 2 == 0;  // disabled ones count too
    ASSERT_TRUE(cat().PutMediaSkipRange(ctx, r).ok());
  }
  // The range itself is valid, so only the count can be the reason for the refusal.
  EXPECT_EQ(s->AddMediaSkipRange(ctx, film, 0, 1, "").error(), ErrTooManySkipScenes);
  auto listed = s->ListMediaSkipRanges(ctx, film);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 512u);
  // Editing adds nothing and must still work when the identity is full.
  EXPECT_TRUE(s->UpdateMediaSkipRange(ctx, film, (*listed)[3].ID, 1, 2, "kept", true).ok());
  // The limit applies to each identity, and the other film has none yet.
  EXPECT_TRUE(s->AddMediaSkipRange(ctx, other, 0, 1, "").ok());
}

TEST_F(MomentsTest, MomentsBelongToTheFileNotTheReference) {
  // The same file named by a media-index id and by an asset id.
  const std::string asset = putAsset("films/FILM.mkv", "restored");
  const MediaMarkerView m = marker(film, 1000);
  // The asset's path differs from the film's in letter case and separator, and both still lead to
  // one identity.
  auto viaAsset = s->ListMediaMarkers(ctx, asset);
  ASSERT_TRUE(viaAsset.ok());
  ASSERT_EQ(viaAsset->size(), 1u);
  EXPECT_EQ((*viaAsset)[0].ID, m.ID);
  // The view repeats the reference used in this call, not the one the marker was added with.
  EXPECT_EQ((*viaAsset)[0].AssetID, asset);

  SavePlaybackSessionRequest req;
  req.AssetID = film;
  auto session = s->SavePlaybackSession(ctx, req);
  ASSERT_TRUE(session.ok());
  const MediaSkipRangeView k = skip(film, 0, 10);

  // Through another item's reference, every moment is not found, and
  // nothing changes.
  const std::vector<std::pair<const char*, base::Error>> refused = {
      {"rename marker", s->RenameMediaMarker(ctx, other, m.ID, "x").error()},
      {"delete marker", s->DeleteMediaMarker(ctx, other, m.ID).error()},
      {"load session", s->LoadSavedPlaybackSession(ctx, other, session->ID).error()},
      {"rename session", s->RenameSavedPlaybackSession(ctx, other, session->ID, "x").error()},
      {"delete session", s->DeleteSavedPlaybackSession(ctx, other, session->ID).error()},
      {"update skip", s->UpdateMediaSkipRange(ctx, other, k.ID, 0, 5, "x", true).error()},
      {"delete skip", s->DeleteMediaSkipRange(ctx, other, k.ID).error()},
  };
  // The calls ran while the list was being built, each with a valid id but the wrong item.
  for (const auto& [what, err] : refused) EXPECT_TRUE(base::Is(err, catalogue::ErrNotFound)) << what;
  // Compares the whole view, times included, so a refused rename that had still stored something
  // would show.
  EXPECT_EQ(s->ListMediaMarkers(ctx, film)->at(0), m);
  EXPECT_EQ(s->LoadSavedPlaybackSession(ctx, asset, session->ID)->AssetID, asset);

  // Shared by both scopes, for items the Family may see.
  familyScope();
  // An item the Family may not see is reported as not found, the same as one that does not exist.
  EXPECT_EQ(s->ListMediaMarkers(ctx, film).error(), catalogue::ErrNotFound);
  EXPECT_EQ(s->AddMediaMarker(ctx, film, 1, "").error(), catalogue::ErrNotFound);
  show(film);
  // The marker added in the full scope shows up as soon as the item is visible.
  EXPECT_EQ(s->ListMediaMarkers(ctx, film)->size(), 1u);
  ASSERT_TRUE(s->DeleteMediaMarker(ctx, film, m.ID).ok());
  EXPECT_EQ(s->DeleteMediaMarker(ctx, film, m.ID).error(), catalogue::ErrNotFound);
  fullScope();
  // The deletion made in the Family scope holds in the full scope too.
  EXPECT_TRUE(s->ListMediaMarkers(ctx, film)->empty());

  s->Lock();
  EXPECT_EQ(s->ListMediaMarkers(ctx, film).error(), ErrProfileLocked);
  // This range and the blank name below are wrong in themselves; the locked profile must still be
  // what is reported.
  EXPECT_EQ(s->AddMediaSkipRange(ctx, film, 5, 5, "").error(), ErrProfileLocked);
  EXPECT_EQ(s->RenameMediaMarker(ctx, film, m.ID, "").error(), ErrProfileLocked);
}

}  // namespace
}  // namespace zelvane::library
