// Saved moments: markers, saved playback sessions and skip scenes of one
// media identity, so they follow a file through protection and restore and
// are shared by both scopes; the scope decides only whether the item may be
// addressed. Each operation holds mu for its whole run, so reading the
// names, choosing a default number and storing happen as one step, and the
// skip-scene count cannot be overrun by additions side by side.
#include "library/moments.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/error.h"
#include "base/format.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "library/service.h"

namespace zelvane::library {

namespace {

// Replaces j with a new object, so it has to run before the other keys are set: called later, it
// would wipe them. ordered_json keeps insertion order, which puts the identity first whenever
// there is one.
void putIdentity(nlohmann::ordered_json& j, const std::optional<localisation::Message>& identity) {
  j = nlohmann::ordered_json::object();
  if (identity) j["nameIdentity"] = *identity;
}

}  // namespace

// nlohmann finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the view. The keys come out in the order of these statements, and a field added to the view
// stays out of the JSON until it gets a line here.
void to_json(nlohmann::ordered_json& j, const MediaMarkerView& v) {
  putIdentity(j, v.NameIdentity);
  j["id"] = v.ID;
  j["assetId"] = v.AssetID;
  j["name"] = v.Name;
  j["positionMs"] = v.PositionMS;
  j["createdUnixMs"] = v.CreatedUnixMS;
  j["updatedUnixMs"] = v.UpdatedUnixMS;
}

// Both point positions are written even when their flags are false. A reader has to look at hasA
// and hasB first, since a 0 alone does not tell an unset point from one at the very start.
void to_json(nlohmann::ordered_json& j, const SavedPlaybackSessionView& v) {
  putIdentity(j, v.NameIdentity);
  j["id"] = v.ID;
  j["assetId"] = v.AssetID;
  j["name"] = v.Name;
  j["positionMs"] = v.PositionMS;
  j["hasA"] = v.HasA;
  j["aPositionMs"] = v.APositionMS;
  j["hasB"] = v.HasB;
  j["bPositionMs"] = v.BPositionMS;
  j["repeatEnabled"] = v.RepeatEnabled;
  j["customPlayback"] = v.CustomPlayback;
  j["createdUnixMs"] = v.CreatedUnixMS;
  j["updatedUnixMs"] = v.UpdatedUnixMS;
}

// A disabled range is written like an enabled one; only the "enabled" value tells them apart.
void to_json(nlohmann::ordered_json& j, const MediaSkipRangeView& v) {
  putIdentity(j, v.NameIdentity);
  j["id"] = v.ID;
  j["assetId"] = v.AssetID;
  j["name"] = v.Name;
  j["startMs"] = v.StartMS;
  j["endMs"] = v.EndMS;
  j["enabled"] = v.Enabled;
  j["createdUnixMs"] = v.CreatedUnixMS;
  j["updatedUnixMs"] = v.UpdatedUnixMS;
}

// Goes by the highest number and does not fill gaps. For "Marker 5", "Marker 2" and "Holiday",
// largest becomes 5, stays 5 at the 2, "Holiday" is passed over, and the result is 6.
std::int64_t nextSequentialNumber(const std::vector<std::string>& names, std::string_view pattern) {
  // Compiled once ahead of the loop, as compiling costs far more than a match. The pointer and
  // length are passed together because a string_view need not end in a null byte.
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()));
  std::int64_t largest = 0;
  for (const std::string& name : names) {
    re2::StringPiece digits;
    // FullMatch is anchored at both ends, so text before or after the default form keeps a name
    // from counting. The pattern must have a capture group: without one every match fails and each
    // default would get number 1. digits points into name and is valid only as long as name is.
    if (!RE2::FullMatch(name, re, &digits)) continue;
    std::int64_t n = 0;
    const char* end = digits.data() + digits.size();
    // from_chars does not throw and ignores the locale; a number too large for 64 bits comes back
    // in ec. The comparison with end refuses a capture that is not digits to its last character.
    auto [at, ec] = std::from_chars(digits.data(), end, n);
    if (ec != std::errc() || at != end) continue;
    // One more than the largest value does not fit: such a name counts as
    // one whose number does not fit, so the next default stays a number.
    if (n == std::numeric_limits<std::int64_t>::max()) continue;
    if (n > largest) largest = n;
  }
  // Cannot overflow, because the maximum was skipped in the loop. When no name counted, largest is
  // still 0 and the answer is 1.
  return largest + 1;
}

namespace {

using catalogue::MediaMarkerRecord;
using catalogue::MediaSkipRangeRecord;
using catalogue::SavedPlaybackSessionRecord;

// What tells the three kinds apart: the default name, the name error, the
// catalogue's calls and the view.
template <typename Record>
struct kind;

// The templates below pick one of these specialisations by record type at compile time. The
// primary template is only declared, so using a record type without a specialisation does not
// compile.
template <>
struct kind<MediaMarkerRecord> {
  // pattern and defaultText have to agree: a name printed from defaultText must match pattern, or
  // its number is not counted and the next default repeats it. The same holds for the other two
  // kinds.
  static constexpr std::string_view pattern = markerNamePattern;
  static constexpr std::string_view defaultText = "Marker %d";
  static constexpr const char* key = "target.moments.default.marker";
  static const base::Error& nameError() { return ErrMarkerName; }
  static base::Status put(catalogue::Catalogue& c, const base::Context& ctx, const MediaMarkerRecord& r) {
    return c.PutMediaMarker(ctx, r);
  }
  // Looks the record up by its id alone, with no word on whose it is. Callers that start from a
  // user's reference go through ownMoment, which adds that test.
  static base::Result<MediaMarkerRecord> get(catalogue::Catalogue& c, const base::Context& ctx, std::string_view id) {
    return c.GetMediaMarker(ctx, id);
  }
  static base::Result<std::vector<MediaMarkerRecord>> list(catalogue::Catalogue& c, const base::Context& ctx,
                                                           std::string_view mediaID) {
    return c.ListMediaMarkers(ctx, mediaID);
  }
  // Unlike get, this passes the media identity along, so the catalogue itself can refuse a moment
  // of other media.
  static base::Status remove(catalogue::Catalogue& c, const base::Context& ctx, std::string_view mediaID,
                             std::string_view id) {
    return c.DeleteMediaMarker(ctx, mediaID, id);
  }
  // The values are matched to the view's fields by position, so their order must follow the
  // struct. Swapping two neighbours of one type, such as the created and updated times, would
  // still compile.
  static MediaMarkerView view(const MediaMarkerRecord& r, std::string_view assetID) {
    return MediaMarkerView{r.Private.NameIdentity, r.ID,         std::string(assetID), r.Private.Name,
                           r.Private.PositionMS,   r.CreatedUnixMS, r.UpdatedUnixMS};
  }
};

template <>
struct kind<SavedPlaybackSessionRecord> {
  static constexpr std::string_view pattern = sessionNamePattern;
  static constexpr std::string_view defaultText = "Session %d";
  static constexpr const char* key = "target.moments.default.session";
  static const base::Error& nameError() { return ErrSessionName; }
  static base::Status put(catalogue::Catalogue& c, const base::Context& ctx, const SavedPlaybackSessionRecord& r) {
    return c.PutSavedPlaybackSession(ctx, r);
  }
  static base::Result<SavedPlaybackSessionRecord> get(catalogue::Catalogue& c, const base::Context& ctx,
                                                      std::string_view id) {
    return c.GetSavedPlaybackSession(ctx, id);
  }
  static base::Result<std::vector<SavedPlaybackSessionRecord>> list(catalogue::Catalogue& c,
                                                                    const base::Context& ctx,
                                                                    std::string_view mediaID) {
    return c.ListSavedPlaybackSessions(ctx, mediaID);
  }
  static base::Status remove(catalogue::Catalogue& c, const base::Context& ctx, std::string_view mediaID,
                             std::string_view id) {
    return c.DeleteSavedPlaybackSession(ctx, mediaID, id);
  }
  // Thirteen values by position, among them several flags and positions of the same types; a field
  // moved in the view has to move here as well.
  static SavedPlaybackSessionView view(const SavedPlaybackSessionRecord& r, std::string_view assetID) {
    const auto& p = r.Private;
    return SavedPlaybackSessionView{p.NameIdentity, r.ID,        std::string(assetID), p.Name,
                                    p.PositionMS,   p.HasA,      p.APositionMS,        p.HasB,
                                    p.BPositionMS,  p.RepeatEnabled, p.CustomPlayback, r.CreatedUnixMS,
                                    r.UpdatedUnixMS};
  }
};

template <>
struct kind<MediaSkipRangeRecord> {
  static constexpr std::string_view pattern = skipSceneNamePattern;
  static constexpr std::string_view defaultText = "Skip Scene %d";
  static constexpr const char* key = "target.moments.default.skip_scene";
  static const base::Error& nameError() { return ErrSkipSceneName; }
  static base::Status put(catalogue::Catalogue& c, const base::Context& ctx, const MediaSkipRangeRecord& r) {
    return c.PutMediaSkipRange(ctx, r);
  }
  static base::Result<MediaSkipRangeRecord> get(catalogue::Catalogue& c, const base::Context& ctx,
                                                std::string_view id) {
    return c.GetMediaSkipRange(ctx, id);
  }
  static base::Result<std::vector<MediaSkipRangeRecord>> list(catalogue::Catalogue& c, const base::Context& ctx,
                                                              std::string_view mediaID) {
    return c.ListMediaSkipRanges(ctx, mediaID);
  }
  static base::Status remove(catalogue::Catalogue& c, const base::Context& ctx, std::string_view mediaID,
                             std::string_view id) {
    return c.DeleteMediaSkipRange(ctx, mediaID, id);
  }
  static MediaSkipRangeView view(const MediaSkipRangeRecord& r, std::string_view assetID) {
    return MediaSkipRangeView{r.Private.NameIdentity, r.ID,          std::string(assetID), r.Private.Name,
                              r.Private.StartMS,      r.Private.EndMS, r.Private.Enabled,   r.CreatedUnixMS,
                              r.UpdatedUnixMS};
  }
};

// Takes the view type from what kind<Record>::view returns, so callers of the templates name only
// the record. The expression is never evaluated.
template <typename Record>
using viewOf = decltype(kind<Record>::view(std::declval<const Record&>(), std::string_view()));

// A name as stored, trimmed; empty when blank. The length is the caller's
// test, since a blank name means a default on add.
std::string trimmedName(std::string_view name) { return std::string(base::TrimSpace(name)); }

// size() counts bytes, not letters: 61 two-byte letters are 122 bytes. Callers pass the trimmed
// name, so surrounding blanks do not use up the limit.
bool nameTooLong(const std::string& name) { return name.size() > catalogue::kMaxSavedMomentNameBytes; }

// identity selects the records, while assetID is only copied into each view. The order is the one
// the catalogue returns, and no records give an empty list, not an error.
template <typename Record>
base::Result<std::vector<viewOf<Record>>> listMoments(catalogue::Catalogue& c, const base::Context& ctx,
                                                      std::string_view identity, std::string_view assetID) {
  auto records = kind<Record>::list(c, ctx, identity);
  if (!records.ok()) return records.error();
  std::vector<viewOf<Record>> views;
  views.reserve(records->size());
  for (const Record& r : *records) views.push_back(kind<Record>::view(r, assetID));
  return views;
}

// Stores the record and answers the view of what was stored.
template <typename Record>
base::Result<viewOf<Record>> storeMoment(catalogue::Catalogue& c, const base::Context& ctx, const Record& record,
                                         std::string_view assetID) {
  // put serves both new and changed moments: a fresh id adds a record, a known one replaces it.
  ZV_TRY(kind<Record>::put(c, ctx, record));
  // The view is built from the record read back, because this code never sets the created and
  // updated times itself and the draft of a new moment does not have them.
  auto stored = kind<Record>::get(c, ctx, record.ID);
  if (!stored.ok()) return stored.error();
  return kind<Record>::view(*stored, assetID);
}

// A new moment of the identity; draft carries the kind's own values. With
// limit set, that many stored moments refuse one more.
template <typename Record>
base::Result<viewOf<Record>> addMoment(catalogue::Catalogue& c, const base::Context& ctx, std::string_view identity,
                                       std::string_view assetID, std::string_view name, Record draft,
                                       std::size_t limit = 0) {
  using K = kind<Record>;
  // Read once and used twice, for the limit and for the default number. The caller must hold mu
  // from here until the record is stored, or two additions could arrive at the same number.
  auto existing = K::list(c, ctx, identity);
  if (!existing.ok()) return existing.error();
  // A limit of 0 means none. With a limit of 512, an identity holding 511 takes one more and one
  // holding 512 does not. The error is the skip scenes' own, the one kind that passes a limit.
  if (limit != 0 && existing->size() >= limit) return ErrTooManySkipScenes;
  draft.Private.Name = trimmedName(name);
  // A name of nothing but blanks is empty after trimming and gets the default as well.
  if (draft.Private.Name.empty()) {
    std::vector<std::string> names;
    names.reserve(existing->size());
    for (const Record& r : *existing) names.push_back(r.Private.Name);
    // Typed names count too, since only the text is looked at: with "Marker 1" and a typed "Marker
    // 7" stored, n is 8. Once the highest one is deleted, its number is given out again.
    const std::int64_t n = nextSequentialNumber(names, K::pattern);
    draft.Private.Name = base::Sprintf(K::defaultText, n);
    // The finished text is stored in Name as well as in the identity, because Name is what the
    // next call matches to find the number.
    draft.Private.NameIdentity = localisation::Generated(K::key, draft.Private.Name, {{"number", std::to_string(n)}});
  }
  // Comes after the default is filled in, so one test covers typed and generated names.
  if (nameTooLong(draft.Private.Name)) return K::nameError();
  // A fresh id makes the store an addition and leaves existing moments alone, even ones with the
  // same name.
  draft.ID = catalogue::NewID();
  // The record and its private part carry the same identity; this outer one is what ownMoment
  // compares later.
  draft.MediaID = std::string(identity);
  draft.MetadataVersion = 1;
  draft.Private.Version = 1;
  draft.Private.MediaID = std::string(identity);
  return storeMoment(c, ctx, draft, assetID);
}

// The identity's moment with that id; another identity's is not found.
template <typename Record>
base::Result<Record> ownMoment(catalogue::Catalogue& c, const base::Context& ctx, std::string_view identity,
                               std::string_view id) {
  auto r = kind<Record>::get(c, ctx, id);
  if (!r.ok()) return r.error();
  // An id can be valid and still belong to other media, and without this test a rename or load
  // through the wrong item would reach it. The answer is the same as for an id that does not
  // exist.
  if (r->MediaID != identity) return catalogue::ErrNotFound;
  return r;
}

}  // namespace

base::Result<std::vector<MediaMarkerView>> Service::ListMediaMarkers(const base::Context& ctx, std::string_view id) {
  base::MutexLock held(mu);
  // Two references to one file resolve to the same identity and so list the same markers. In a
  // locked profile this fails with ErrProfileLocked, which is why catalogue may be dereferenced
  // only after the check below.
  auto identity = resolveMediaIdentityLocked(ctx, id);
  if (!identity.ok()) return identity.error();
  return listMoments<MediaMarkerRecord>(*catalogue, ctx, *identity, id);
}

// The position is not tested here: the catalogue refuses one that is out of range when addMoment
// stores it, and that error is passed on.
base::Result<MediaMarkerView> Service::AddMediaMarker(const base::Context& ctx, std::string_view id,
                                                      std::uint64_t positionMS, std::string_view name) {
  base::MutexLock held(mu);
  auto identity = resolveMediaIdentityLocked(ctx, id);
  if (!identity.ok()) return identity.error();
  MediaMarkerRecord draft;
  draft.Private.PositionMS = positionMS;
  auto view = addMoment(*catalogue, ctx, *identity, id, name, std::move(draft));
  // Reported only once the marker is stored, with its position but without its name.
  if (view.ok()) diagnostic("SavedMoments", "MarkerAdded", {{"positionMs", positionMS}});
  return view;
}

base::Result<MediaMarkerView> Service::RenameMediaMarker(const base::Context& ctx, std::string_view id,
                                                         std::string_view markerID, std::string_view name) {
  base::MutexLock held(mu);
  // Tested here and not left to the resolving below, because the name is looked at first: a locked
  // profile must answer ErrProfileLocked even for a blank name.
  if (!catalogue) return ErrProfileLocked;
  const std::string accepted = trimmedName(name);
  // A blank name is an error here, while on add it asks for a default. As this precedes the
  // resolving, a bad name is reported even when the reference names nothing.
  if (accepted.empty() || nameTooLong(accepted)) return ErrMarkerName;
  auto identity = resolveMediaIdentityLocked(ctx, id);
  if (!identity.ok()) return identity.error();
  auto record = ownMoment<MediaMarkerRecord>(*catalogue, ctx, *identity, markerID);
  if (!record.ok()) return record.error();
  record->Private.Name = accepted;
  // Dropped even when the text is unchanged: renaming "Marker 1" to "Marker 1" turns it into a
  // typed name that is no longer translated.
  record->Private.NameIdentity.reset();
  // The record goes back as it was read apart from its name, so the marker keeps its id and
  // position.
  auto view = storeMoment(*catalogue, ctx, *record, id);
  if (view.ok()) diagnostic("SavedMoments", "MarkerRenamed");
  return view;
}

base::Status Service::DeleteMediaMarker(const base::Context& ctx, std::string_view id, std::string_view markerID) {
  base::MutexLock held(mu);
  auto identity = resolveMediaIdentityLocked(ctx, id);
  if (!identity.ok()) return identity.error();
  // ownMoment is not needed, as remove gets the identity too: a marker of other media and one
  // already deleted both give ErrNotFound, and then no diagnostic is written.
  ZV_TRY(kind<MediaMarkerRecord>::remove(*catalogue, ctx, *identity, markerID));
  diagnostic("SavedMoments", "MarkerDeleted");
  return base::Ok();
}

base::Result<std::vector<SavedPlaybackSessionView>> Service::ListSavedPlaybackSessions(const base::Context& ctx,
                                                                                       std::string_view id) {
  base::MutexLock held(mu);
  auto identity = resolveMediaIdentityLocked(ctx, id);
  if (!identity.ok()) return identity.error();
  return listMoments<SavedPlaybackSessionRecord>(*catalogue, ctx, *identity, id);
}

// Adds a session on every call and never overwrites one, since addMoment takes a new id each time.
base::Result<SavedPlaybackSessionView> Service::SavePlaybackSession(const base::Context& ctx,
                                                                    const SavePlaybackSessionRequest& request) {
  base::MutexLock held(mu);
  auto identity = resolveMediaIdentityLocked(ctx, request.AssetID);
  if (!identity.ok()) return identity.error();
  SavedPlaybackSessionRecord draft;
  // An alias into draft, so it must not be used once draft has been moved into addMoment.
  catalogue::SavedPlaybackSessionPrivate& p = draft.Private;
  // Values are copied unchecked; the rules between them, such as no B without A, are applied by
  // the catalogue on storing and come back as its error.
  p.PositionMS = request.PositionMS;
  p.HasA = request.HasA;
  p.APositionMS = request.APositionMS;
  p.HasB = request.HasB;
  p.BPositionMS = request.BPositionMS;
  p.RepeatEnabled = request.RepeatEnabled;
  p.CustomPlayback = request.CustomPlayback;
  auto view = addMoment(*catalogue, ctx, *identity, request.AssetID, request.Name, std::move(draft));
  if (view.ok()) {
    // Reads the request because draft has been moved from by now. hasRange is true only when both
    // points are set.
    diagnostic("SavedMoments", "SessionSaved",
               {{"hasRange", request.HasA && request.HasB}, {"repeatEnabled", request.RepeatEnabled}});
  }
  return view;
}

base::Result<SavedPlaybackSessionView> Service::LoadSavedPlaybackSession(const base::Context& ctx,
                                                                         std::string_view id,
                                                                         std::string_view sessionID) {
  base::MutexLock held(mu);
  auto identity = resolveMediaIdentityLocked(ctx, id);
  if (!identity.ok()) return identity.error();
  // Loading only reads: the record is turned into a view as it is, and nothing is stored.
  auto record = ownMoment<SavedPlaybackSessionRecord>(*catalogue, ctx, *identity, sessionID);
  if (!record.ok()) return record.error();
  diagnostic("SavedMoments", "SessionLoaded",
             {{"hasRange", record->Private.HasA && record->Private.HasB},
              {"repeatEnabled", record->Private.RepeatEnabled}});
  return kind<SavedPlaybackSessionRecord>::view(*record, id);
}

base::Result<SavedPlaybackSessionView> Service::RenameSavedPlaybackSession(const base::Context& ctx,
                                                                           std::string_view id,
                                                                           std::string_view sessionID,
                                                                           std::string_view name) {
  base::MutexLock held(mu);
  // The same order as for markers: locked profile, then name, then reference, then the session
  // itself.
  if (!catalogue) return ErrProfileLocked;
  const std::string accepted = trimmedName(name);
  if (accepted.empty() || nameTooLong(accepted)) return ErrSessionName;
  auto identity = resolveMediaIdentityLocked(ctx, id);
  if (!identity.ok()) return identity.error();
  auto record = ownMoment<SavedPlaybackSessionRecord>(*catalogue, ctx, *identity, sessionID);
  if (!record.ok()) return record.error();
  record->Private.Name = accepted;
  // The new name is the user's own, so the identity of a generated one must not stay with it.
  record->Private.NameIdentity.reset();
  auto view = storeMoment(*catalogue, ctx, *record, id);
  if (view.ok()) diagnostic("SavedMoments", "SessionRenamed");
  return view;
}

base::Status Service::DeleteSavedPlaybackSession(const base::Context& ctx, std::string_view id,
                                                 std::string_view sessionID) {
  base::MutexLock held(mu);
  auto identity = resolveMediaIdentityLocked(ctx, id);
  if (!identity.ok()) return identity.error();
  // The identity goes along, so a session of other media is not found and stays as it is.
  ZV_TRY(kind<SavedPlaybackSessionRecord>::remove(*catalogue, ctx, *identity, sessionID));
  diagnostic("SavedMoments", "SessionDeleted");
  return base::Ok();
}

base::Result<std::vector<MediaSkipRangeView>> Service::ListMediaSkipRanges(const base::Context& ctx,
                                                                           std::string_view id) {
  base::MutexLock held(mu);
  auto identity = resolveMediaIdentityLocked(ctx, id);
  if (!identity.ok()) return identity.error();
  // Disabled ranges are in the list too, so they can be found and switched on again.
  return listMoments<MediaSkipRangeRecord>(*catalogue, ctx, *identity, id);
}

// The end must lie after the start: 5 to 5 is refused and 5 to 6 is the shortest range. How late a
// range may end is decided by the catalogue.
base::Result<MediaSkipRangeView> Service::AddMediaSkipRange(const base::Context& ctx, std::string_view id,
                                                            std::uint64_t startMS, std::uint64_t endMS,
                                                            std::string_view name) {
  base::MutexLock held(mu);
  // Ahead of the range test, so that a locked profile answers ErrProfileLocked even when the range
  // is wrong as well.
  if (!catalogue) return ErrProfileLocked;
  // Before the reference is looked at.
  if (startMS >= endMS) return ErrSkipSceneEnd;
  auto identity = resolveMediaIdentityLocked(ctx, id);
  if (!identity.ok()) return identity.error();
  MediaSkipRangeRecord draft;
  draft.Private.StartMS = startMS;
  draft.Private.EndMS = endMS;
  draft.Private.Enabled = true;
  // The one addition with a limit. The count is per identity, so a full film does not keep others
  // from getting skip scenes.
  auto view = addMoment(*catalogue, ctx, *identity, id, name, std::move(draft), kMaxSkipScenes);
  if (view.ok()) diagnostic("SavedMoments", "SkipSceneAdded", {{"enabled", true}});
  return view;
}

// Replaces name, start, end and enabled together; a caller changing one of them must pass the
// current values of the rest. Nothing is added, so the limit is not tested and a full identity can
// still be edited.
base::Result<MediaSkipRangeView> Service::UpdateMediaSkipRange(const base::Context& ctx, std::string_view id,
                                                               std::string_view skipID, std::uint64_t startMS,
                                                               std::uint64_t endMS, std::string_view name,
                                                               bool enabled) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  if (startMS >= endMS) return ErrSkipSceneEnd;
  const std::string accepted = trimmedName(name);
  if (accepted.empty() || nameTooLong(accepted)) return ErrSkipSceneName;
  auto identity = resolveMediaIdentityLocked(ctx, id);
  if (!identity.ok()) return identity.error();
  auto record = ownMoment<MediaSkipRangeRecord>(*catalogue, ctx, *identity, skipID);
  if (!record.ok()) return record.error();
  // A generated name keeps its identity while the name stays as it is.
  if (record->Private.Name != accepted) record->Private.NameIdentity.reset();
  // Must follow the comparison above. Assigned earlier, the name would be compared with itself and
  // a generated identity would stay on a typed name.
  record->Private.Name = accepted;
  record->Private.StartMS = startMS;
  record->Private.EndMS = endMS;
  record->Private.Enabled = enabled;
  auto view = storeMoment(*catalogue, ctx, *record, id);
  if (view.ok()) diagnostic("SavedMoments", "SkipSceneUpdated", {{"enabled", enabled}});
  return view;
}

base::Status Service::DeleteMediaSkipRange(const base::Context& ctx, std::string_view id, std::string_view skipID) {
  base::MutexLock held(mu);
  auto identity = resolveMediaIdentityLocked(ctx, id);
  if (!identity.ok()) return identity.error();
  // Removing a range makes room under the limit at once, since additions count what is stored.
  ZV_TRY(kind<MediaSkipRangeRecord>::remove(*catalogue, ctx, *identity, skipID));
  diagnostic("SavedMoments", "SkipSceneDeleted");
  return base::Ok();
}

}  // namespace zelvane::library
