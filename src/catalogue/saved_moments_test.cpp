/*
 * Exercises the three kinds of saved moments through the public calls: what a write changes, which
 * records it refuses, how lists are ordered and what a delete takes with it. The fixture builds
 * small valid records, and each test alters the part it is about. Direct SQL and hand-sealed
 * records set up or inspect states that the public calls would hide or refuse.
 */
#include "catalogue/store_test_util.h"

namespace zelvane::catalogue {
namespace {

// The builders set the private version to 1, because a write doesn't fill it in, and leave the
// private media id empty, because a write does. Each gives a fresh id, so a test can read its
// record back.
class SavedMomentsTest : public StoreTest {
protected:
  MediaMarkerRecord marker(const std::string& media, std::uint64_t pos, const std::string& name = "Scene") {
    MediaMarkerRecord m;
    m.ID = NewID();
    m.MediaID = media;
    m.Private.Version = 1;
    m.Private.Name = name;
    m.Private.PositionMS = pos;
    return m;
  }
  SavedPlaybackSessionRecord session(const std::string& media) {
    SavedPlaybackSessionRecord s;
    s.ID = NewID();
    s.MediaID = media;
    s.Private.Version = 1;
    s.Private.Name = "Session";
    return s;
  }
  // The bounds are passed on unchecked, so tests can also build ranges that must be refused.
  MediaSkipRangeRecord skip(const std::string& media, std::uint64_t start, std::uint64_t end) {
    MediaSkipRangeRecord r;
    r.ID = NewID();
    r.MediaID = media;
    r.Private.Version = 1;
    r.Private.Name = "Intro";
    r.Private.StartMS = start;
    r.Private.EndMS = end;
    return r;
  }
  // Counts the parent rows of every media, which shows whether a write made one or a delete left
  // one behind.
  std::int64_t parents() { return CountRows(db(), "SELECT count(*) FROM saved_moment_media"); }
};

// Each expected value is the input with the fields a write fills in or changes, so the comparison
// also proves that the remaining fields come back untouched.
TEST_F(SavedMomentsTest, RoundTripsOfEveryKind) {
  const std::string media = NewID();
  MediaMarkerRecord m = marker(media, 1500, "  Chapter 2 ");
  m.Private.NameIdentity = localisation::Message{"Marker 2", "moments.marker_n", {{"n", "2"}}};
  m.Private.MediaID = NewID();  // overwritten by the record's media id
  ASSERT_TRUE(c->PutMediaMarker(ctx, m).ok());
  MediaMarkerRecord want = m;
  want.MetadataVersion = 1;
  want.Private.MediaID = media;
  want.Private.Name = "Chapter 2";
  // A first write with no creation time given stamps both times with the same clock reading.
  want.CreatedUnixMS = want.UpdatedUnixMS = nowMS();
  EXPECT_EQ(*c->GetMediaMarker(ctx, m.ID), want);

  SavedPlaybackSessionRecord s = session(media);
  s.Private.PositionMS = 9000;  // outside its A-B range: allowed
  s.Private.HasA = true;
  s.Private.APositionMS = 100;
  s.Private.HasB = true;
  s.Private.BPositionMS = 200;
  s.Private.RepeatEnabled = true;
  s.Private.CustomPlayback = true;
  ASSERT_TRUE(c->PutSavedPlaybackSession(ctx, s).ok());
  auto gotS = *c->GetSavedPlaybackSession(ctx, s.ID);
  s.MetadataVersion = 1;
  s.Private.MediaID = media;
  s.CreatedUnixMS = s.UpdatedUnixMS = nowMS();
  EXPECT_EQ(gotS, s);

  // The shortest range allowed: it starts at 0 and lasts one millisecond.
  MediaSkipRangeRecord r = skip(media, 0, 1);
  ASSERT_TRUE(c->PutMediaSkipRange(ctx, r).ok());
  auto gotR = *c->GetMediaSkipRange(ctx, r.ID);
  EXPECT_FALSE(gotR.Private.Enabled);
  // Opens the stored bytes without the catalogue to pin the sealed text itself. The opening needs
  // the table, id and version used for sealing. The expected string fixes the keys and their
  // order, shows that an unset name identity has no key, and shows that enabled is written
  // although it is false.
  auto row = db().QueryRow(ctx, "SELECT protected FROM media_skip_ranges WHERE id = ?", {r.ID});
  auto plain = secureblob::Open(*row->Blob(0), base::AsBytes(recordAAD("media_skip_ranges", r.ID, 1)), key);
  EXPECT_EQ(base::AsString(plain->view()),
            R"({"version":1,"media_id":")" + media + R"(","name":"Intro","start_ms":0,"end_ms":1,"enabled":false})");

  // The first write made the parent row with its creation time; later ones
  // leave it.
  auto parent = db().QueryRow(ctx, "SELECT created_ms FROM saved_moment_media WHERE media_id = ?", {media});
  const std::int64_t parentCreated = *parent->Int64(0);
  clock.Advance(std::chrono::seconds(5));
  // The record still has creation time 0, so the second put computes a new one five seconds later;
  // the stored time must win, while the update time follows the clock.
  m.Private.PositionMS = 1600;
  ASSERT_TRUE(c->PutMediaMarker(ctx, m).ok());
  auto again = *c->GetMediaMarker(ctx, m.ID);
  EXPECT_EQ(again.CreatedUnixMS, want.CreatedUnixMS);
  EXPECT_EQ(again.UpdatedUnixMS, nowMS());
  // No media filter is needed, since all the records so far belong to one media and share one
  // parent.
  EXPECT_EQ(*db().QueryRow(ctx, "SELECT created_ms FROM saved_moment_media")->Int64(0), parentCreated);
  EXPECT_EQ(parents(), 1);

  // An empty id is filled in; only a list finds it.
  MediaMarkerRecord anonymous = marker(media, 10);
  anonymous.ID.clear();
  ASSERT_TRUE(c->PutMediaMarker(ctx, anonymous).ok());
  auto markers = *c->ListMediaMarkers(ctx, media);
  ASSERT_EQ(markers.size(), 2u);
  // The unnamed marker comes first because its position, 10, is below the 1600 of the other.
  EXPECT_TRUE(validID(markers[0].ID));
  EXPECT_EQ(markers[0].Private.PositionMS, 10u);
}

TEST_F(SavedMomentsTest, Rules) {
  const std::string media = NewID();
  // Starts from a valid marker and applies one change, so a refusal can only come from that
  // change. Every refusal must also be the invalid-record error, not a failure of the database.
  auto markerOK = [&](std::function<void(MediaMarkerRecord&)> change) {
    MediaMarkerRecord m = marker(media, 0);
    change(m);
    auto st = c->PutMediaMarker(ctx, m);
    if (!st.ok()) {
      EXPECT_EQ(st.error(), ErrInvalidRecord);
    }
    return st.ok();
  };
  std::string threeByte;
  // Together with the next checks this shows that the limit is in bytes: one more sign makes 123
  // bytes and is refused, though that is only 41 characters.
  for (int i = 0; i < 40; ++i) threeByte += "\xe2\x82\xac";  // 40 euro signs, 120 bytes
  EXPECT_TRUE(markerOK([](auto& m) { m.Private.Name = std::string(120, 'n'); }));
  EXPECT_FALSE(markerOK([](auto& m) { m.Private.Name = std::string(121, 'n'); }));
  EXPECT_TRUE(markerOK([&](auto& m) { m.Private.Name = threeByte; }));
  EXPECT_FALSE(markerOK([&](auto& m) { m.Private.Name = threeByte + "\xe2\x82\xac"; }));
  // 124 bytes as given, 120 once trimmed; the name of blanks below trims to nothing and is
  // refused.
  EXPECT_TRUE(markerOK([](auto& m) { m.Private.Name = "  " + std::string(120, 'n') + "  "; }));
  EXPECT_FALSE(markerOK([](auto& m) { m.Private.Name = " \t "; }));
  EXPECT_TRUE(markerOK([](auto& m) { m.Private.PositionMS = 2'678'400'000; }));
  EXPECT_FALSE(markerOK([](auto& m) { m.Private.PositionMS = 2'678'400'001; }));
  // An outer version of 0 would become 1, so 2 is used here. The private version has no such
  // default, and there 0 is refused.
  EXPECT_FALSE(markerOK([](auto& m) { m.MetadataVersion = 2; }));
  EXPECT_FALSE(markerOK([](auto& m) { m.Private.Version = 0; }));
  EXPECT_FALSE(markerOK([](auto& m) { m.MediaID = "short"; }));
  EXPECT_FALSE(markerOK([](auto& m) { m.ID = "short"; }));

  // Returns only whether the put succeeded. The calls below try an empty range, a reversed one,
  // the shortest, and both sides of the upper limit.
  auto skipOK = [&](std::uint64_t start, std::uint64_t end) {
    return c->PutMediaSkipRange(ctx, skip(media, start, end)).ok();
  };
  EXPECT_FALSE(skipOK(5, 5));
  EXPECT_FALSE(skipOK(6, 5));
  EXPECT_TRUE(skipOK(0, 1));
  EXPECT_TRUE(skipOK(0, 2'678'400'000));
  EXPECT_FALSE(skipOK(0, 2'678'400'001));

  // The fields a and b are always copied into the record, even with their flags off, which is what
  // lets a case give a position to a point that isn't set.
  struct SessionCase {
    const char* name;
    bool hasA, hasB, repeat, custom;
    std::uint64_t a, b, pos;
    bool ok;
  };
  const SessionCase cases[] = {
      {"B without A", false, true, false, false, 0, 10, 0, false},
      {"A position without A", false, false, false, false, 5, 0, 0, false},
      {"B position without B", true, false, false, false, 1, 5, 0, false},
      {"A equal to B", true, true, false, false, 10, 10, 0, false},
      {"A above B", true, true, false, false, 11, 10, 0, false},
      {"repeat with only A", true, false, true, false, 10, 0, 0, false},
      {"custom without points", false, false, false, true, 0, 0, 0, true},
      {"position outside the range", true, true, true, false, 10, 20, 99, true},
      {"only A at zero", true, false, false, false, 0, 0, 0, true},
      {"position too far", false, false, false, false, 0, 0, 2'678'400'001, false},
      {"B too far", true, true, false, false, 0, 2'678'400'001, 0, false},
  };
  for (const SessionCase& tc : cases) {
    SavedPlaybackSessionRecord s = session(media);
    s.Private.HasA = tc.hasA;
    s.Private.HasB = tc.hasB;
    s.Private.RepeatEnabled = tc.repeat;
    s.Private.CustomPlayback = tc.custom;
    s.Private.APositionMS = tc.a;
    s.Private.BPositionMS = tc.b;
    s.Private.PositionMS = tc.pos;
    auto st = c->PutSavedPlaybackSession(ctx, s);
    EXPECT_EQ(st.ok(), tc.ok) << tc.name;
  }
  // A refused put leaves no parent row behind.
  const std::string untouched = NewID();
  // An empty name is enough to be refused, and that happens before a transaction begins.
  EXPECT_FALSE(c->PutMediaMarker(ctx, marker(untouched, 0, "")).ok());
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM saved_moment_media WHERE media_id = '" + untouched + "'"), 0);
  // Nor does one whose record write fails inside the transaction.
  db().SetFaultHook([](std::string_view q) {
    // Only the marker's own insert fails. The parent's insert has a different text and has already
    // run by then, so the missing row below proves a rollback.
    return q.starts_with("INSERT INTO media_markers") ? base::NewError("io") : base::Error();
  });
  EXPECT_EQ(c->PutMediaMarker(ctx, marker(untouched, 0)).error().Text(), "catalogue: put media marker: io");
  db().SetFaultHook(nullptr);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM saved_moment_media WHERE media_id = '" + untouched + "'"), 0);
}

TEST_F(SavedMomentsTest, ListOrders) {
  const std::string media = NewID(), other = NewID();
  // Two markers at one position: by creation, then by id.
  MediaMarkerRecord late = marker(media, 500), first = marker(media, 500), second = marker(media, 500),
                    early = marker(media, 100);
  // Fixed ids make the tie predictable; with random ones the order of the two would change from
  // run to run.
  first.ID = "1" + std::string(31, '0');
  second.ID = "2" + std::string(31, '0');
  // The higher id is written first, so the expected order can't come from the order of insertion.
  ASSERT_TRUE(c->PutMediaMarker(ctx, second).ok());
  ASSERT_TRUE(c->PutMediaMarker(ctx, first).ok());
  // The next marker shares position 500 with the first two but is a second younger, so it must
  // follow them whatever its random id is.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->PutMediaMarker(ctx, late).ok());
  ASSERT_TRUE(c->PutMediaMarker(ctx, early).ok());
  ASSERT_TRUE(c->PutMediaMarker(ctx, marker(other, 1)).ok());
  auto markers = *c->ListMediaMarkers(ctx, media);
  std::vector<std::string> order;
  for (const auto& m : markers) order.push_back(m.ID);
  // Position 100 leads although it was written last. The three at 500 follow by creation time,
  // with the two of equal time ordered by id, and the marker of the other media is absent.
  EXPECT_EQ(order, (std::vector<std::string>{early.ID, first.ID, second.ID, late.ID}));

  // Skip ranges starting together: the shorter first.
  MediaSkipRangeRecord longer = skip(media, 10, 90), shorter = skip(media, 10, 20), start = skip(media, 0, 500);
  ASSERT_TRUE(c->PutMediaSkipRange(ctx, longer).ok());
  ASSERT_TRUE(c->PutMediaSkipRange(ctx, shorter).ok());
  ASSERT_TRUE(c->PutMediaSkipRange(ctx, start).ok());
  auto ranges = *c->ListMediaSkipRanges(ctx, media);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].ID, start.ID);
  EXPECT_EQ(ranges[1].ID, shorter.ID);
  EXPECT_EQ(ranges[2].ID, longer.ID);

  // Sessions: oldest first, whatever their points.
  SavedPlaybackSessionRecord olderSession = session(media), newerSession = session(media);
  // The older session has position 900 and the newer one 0, so sorting by position would reverse
  // them.
  olderSession.Private.PositionMS = 900;
  ASSERT_TRUE(c->PutSavedPlaybackSession(ctx, olderSession).ok());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->PutSavedPlaybackSession(ctx, newerSession).ok());
  auto sessions = *c->ListSavedPlaybackSessions(ctx, media);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].ID, olderSession.ID);

  EXPECT_TRUE(c->ListMediaMarkers(ctx, NewID())->empty());
  // 31 characters, one fewer than the ids built above, so the id is malformed; the fresh id before
  // it is merely unknown and gives an empty list.
  EXPECT_EQ(c->ListMediaMarkers(ctx, std::string(31, 'a')).error(), ErrInvalidRecord);
  EXPECT_EQ(c->GetMediaMarker(ctx, "bad").error(), ErrInvalidRecord);
  EXPECT_EQ(c->GetMediaMarker(ctx, NewID()).error(), ErrNotFound);

  // A record whose sealed part names another media fails the whole list.
  json::Writer w;
  // This text is valid in every other way and is sealed for the right table, id and version. Only
  // the media id disagrees with the column, so the refusal must come from that comparison.
  w.Uint("version", 1);
  w.Name("media_id", other);
  w.Name("name", "x");
  w.Uint("position_ms", 1);
  auto sealed = CatalogueTestAccess::seal(*c, "media_markers", late.ID, 1, w);
  ASSERT_TRUE(db().Exec(ctx, "UPDATE media_markers SET protected = ? WHERE id = ?", {*sealed, late.ID}).ok());
  EXPECT_EQ(c->GetMediaMarker(ctx, late.ID).error(), ErrInvalidRecord);
  // The other markers of this media are intact, yet none of them is returned.
  EXPECT_EQ(c->ListMediaMarkers(ctx, media).error(), ErrInvalidRecord);
  // An authentication failure is an invalid record here as well.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE media_markers SET protected = x'00' WHERE id = ?", {late.ID}).ok());
  EXPECT_EQ(c->GetMediaMarker(ctx, late.ID).error(), ErrInvalidRecord);
}

// Every kind gets a record under the first media, and the other media gets a marker that the
// deletes aimed at the first must not touch.
TEST_F(SavedMomentsTest, DeletesAndTheCascade) {
  const std::string media = NewID(), other = NewID();
  MediaMarkerRecord m = marker(media, 1);
  ASSERT_TRUE(c->PutMediaMarker(ctx, m).ok());
  ASSERT_TRUE(c->PutSavedPlaybackSession(ctx, session(media)).ok());
  ASSERT_TRUE(c->PutMediaSkipRange(ctx, skip(media, 1, 2)).ok());
  ASSERT_TRUE(c->PutMediaMarker(ctx, marker(other, 1)).ok());

  // The marker exists but belongs to another media, so nothing is deleted and the read that
  // follows still finds it.
  EXPECT_EQ(c->DeleteMediaMarker(ctx, other, m.ID).error(), ErrNotFound);
  EXPECT_TRUE(c->GetMediaMarker(ctx, m.ID).ok());
  EXPECT_EQ(c->DeleteMediaMarker(ctx, "x", m.ID).error(), ErrInvalidRecord);
  ASSERT_TRUE(c->DeleteMediaMarker(ctx, media, m.ID).ok());
  EXPECT_EQ(c->DeleteMediaMarker(ctx, media, m.ID).error(), ErrNotFound);
  EXPECT_EQ(parents(), 2);  // the parent stays with its last marker gone

  // A put under another media moves the record; the old parent stays.
  MediaMarkerRecord moved = marker(media, 7);
  ASSERT_TRUE(c->PutMediaMarker(ctx, moved).ok());
  // The id stays the same while the media changes, so this put updates the row that is already
  // there.
  moved.MediaID = other;
  ASSERT_TRUE(c->PutMediaMarker(ctx, moved).ok());
  EXPECT_EQ(c->GetMediaMarker(ctx, moved.ID)->MediaID, other);
  // The marker put there at the start and the one just moved.
  EXPECT_EQ(c->ListMediaMarkers(ctx, other)->size(), 2u);

  // Only the parent row is named, yet the session and the skip range must go with it. One parent
  // is left, that of the other media.
  ASSERT_TRUE(c->DeleteSavedMomentsMedia(ctx, media).ok());
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM saved_playback_sessions"), 0);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM media_skip_ranges"), 0);
  EXPECT_EQ(parents(), 1);
  EXPECT_TRUE(c->DeleteSavedMomentsMedia(ctx, NewID()).ok());
  EXPECT_EQ(c->DeleteSavedMomentsMedia(ctx, "x").error(), ErrInvalidRecord);
  // Clears the moved marker too, which shows that it now hangs from the parent of its new media.
  ASSERT_TRUE(c->DeleteSavedMomentsMedia(ctx, other).ok());
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM media_markers"), 0);
}

}  // namespace
}  // namespace zelvane::catalogue
