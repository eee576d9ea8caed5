/*
 * Turns the host's records into JSON for clients, reads two request bodies back strictly, carries
 * the library scope in a context and manages the lifetime of thumbnail bytes. The JSON type keeps
 * insertion order, so the order of statements in each to_json is the order of keys on the wire.
 * Records nest through the library's lookup of to_json: a page writes its items through
 * listOrNull, which calls the overload for each item.
 */
#include "servermode/host.h"

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/context_value.h"
#include "servermode/strict_json.h"

namespace zelvane::servermode {

namespace {

// The private key type of the scope's context slot.
struct libraryScopeKey {};
// The setter and the getter below both pass this object's address as the key, so they must share
// this one object. Its internal linkage keeps other source files from naming it.
const libraryScopeKey kLibraryScopeKey{};

using json = nlohmann::ordered_json;

// Keeps an unset list apart from an empty one: the first gives null, the second []. The explicit
// json::array() matters, since a default json is null and an empty list would then come out as
// null too.
template <typename T>
json listOrNull(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  json out = json::array();
  for (const auto& item : *list) out.push_back(item);
  return out;
}

// Called straight after j is made an object, so that nameIdentity, when set, is the first key.
void nameIdentity(json& j, const std::optional<localisation::Message>& m) {
  if (m) j["nameIdentity"] = *m;
}

// Joins the reader's own reason to ErrInvalidRequest for both body readers.
base::Error invalidBody(const StrictReader& r) {
  return base::Errorf("%w: %s", ErrInvalidRequest, r.Failure());
}

}  // namespace

// The comparison is exact, so "family" in lower case is carried as "FULL".
base::Context WithLibraryScope(const base::Context& ctx, std::string_view scope) {
  auto value = std::make_shared<const LibraryScope>(scope == kScopeFamily ? kScopeFamily : kScopeFull);
  return base::WithValue(ctx, &kLibraryScopeKey, std::move(value));
}

// The cast is valid because WithLibraryScope stores a LibraryScope under this key. A missing value
// is returned as nullopt and not as "FULL", so the caller decides what it means.
std::optional<LibraryScope> LibraryScopeFromContext(const base::Context& ctx) {
  auto v = base::ContextValue(ctx, &kLibraryScopeKey);
  if (!v) return std::nullopt;
  return *std::static_pointer_cast<const LibraryScope>(v);
}

// Moving a line here changes the wire format. The size, available and directPlay keys have no
// condition, so a size of 0 and a false flag are still written, whereas a duration of 0 leaves its
// key out.
void to_json(json& j, const RemoteMedia& m) {
  j = json::object();
  j["id"] = m.ID;
  if (!m.ContentIdentity.empty()) j["contentIdentity"] = m.ContentIdentity;
  j["name"] = m.Name;
  j["mimeType"] = m.MIMEType;
  j["mediaType"] = m.MediaType;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("mediaFormat", m.MediaFormat);
  text("title", m.Title);
  text("artist", m.Artist);
  text("album", m.Album);
  text("author", m.Author);
  if (m.ChapterCount != 0) j["chapterCount"] = m.ChapterCount;
  text("container", m.Container);
  text("videoCodec", m.VideoCodec);
  text("audioCodec", m.AudioCodec);
  if (m.DurationMS != 0) j["durationMs"] = m.DurationMS;
  if (m.Width != 0) j["width"] = m.Width;
  if (m.Height != 0) j["height"] = m.Height;
  j["size"] = m.Size;
  j["available"] = m.Available;
  j["directPlay"] = m.DirectPlay;
  // Flags written this way appear only as true; a client has to read a missing key as false.
  if (m.ConversionCandidate) j["conversionCandidate"] = true;
  if (m.Rating != 0) j["rating"] = m.Rating;
  if (!m.Tags.empty()) j["tags"] = m.Tags;
  if (!m.Playlists.empty()) j["playlists"] = m.Playlists;
  if (m.HasThumbnail) j["hasThumbnail"] = true;
  if (m.Invalid) j["invalid"] = true;
  text("invalidReason", m.InvalidReason);
  text("unsupportedReason", m.Unsupported);
  if (m.LastPlayedUnixMS != 0) j["lastPlayedUnixMs"] = m.LastPlayedUnixMS;
  if (m.ResumePositionMS != 0) j["resumePositionMs"] = m.ResumePositionMS;
  if (m.Completed) j["completed"] = true;
  if (m.PlaybackRevision != 0) j["playbackRevision"] = m.PlaybackRevision;
}

void to_json(json& j, const CataloguePage& p) {
  j = json{{"items", listOrNull(p.Items)},
           {"total", p.Total},
           {"offset", p.Offset},
           {"limit", p.Limit},
           {"generation", p.Generation}};
}

void to_json(json& j, const RemotePlaylist& p) {
  j = json{{"id", p.ID},
           {"name", p.Name},
           {"items", listOrNull(p.Items)},
           {"createdUnixMs", p.CreatedUnixMS},
           {"updatedUnixMs", p.UpdatedUnixMS}};
}

// The inner braces are one key and value, which the library reads as an object: an unset list
// gives {"items":null}.
void to_json(json& j, const RemotePlaylistCollection& c) { j = json{{"items", listOrNull(c.Items)}}; }

void to_json(json& j, const RemoteMediaMarker& m) {
  j = json::object();
  nameIdentity(j, m.NameIdentity);
  j["id"] = m.ID;
  j["assetId"] = m.AssetID;
  j["name"] = m.Name;
  j["positionMs"] = m.PositionMS;
  j["createdUnixMs"] = m.CreatedUnixMS;
  j["updatedUnixMs"] = m.UpdatedUnixMS;
}

void to_json(json& j, const RemoteMediaSkipScene& s) {
  j = json::object();
  nameIdentity(j, s.NameIdentity);
  j["id"] = s.ID;
  j["assetId"] = s.AssetID;
  j["name"] = s.Name;
  j["startMs"] = s.StartMS;
  j["endMs"] = s.EndMS;
  j["enabled"] = s.Enabled;
  j["createdUnixMs"] = s.CreatedUnixMS;
  j["updatedUnixMs"] = s.UpdatedUnixMS;
}

// Both positions are written even when their flags are false. A client must look at hasA first,
// since an aPositionMs of 0 may be a point at the very start or no point at all.
void to_json(json& j, const RemoteSavedPlaybackSession& s) {
  j = json::object();
  nameIdentity(j, s.NameIdentity);
  j["id"] = s.ID;
  j["assetId"] = s.AssetID;
  j["name"] = s.Name;
  j["positionMs"] = s.PositionMS;
  j["hasA"] = s.HasA;
  j["aPositionMs"] = s.APositionMS;
  j["hasB"] = s.HasB;
  j["bPositionMs"] = s.BPositionMS;
  j["repeatEnabled"] = s.RepeatEnabled;
  j["customPlayback"] = s.CustomPlayback;
  j["createdUnixMs"] = s.CreatedUnixMS;
  j["updatedUnixMs"] = s.UpdatedUnixMS;
}

// Each list is null or an array independently of the other two.
void to_json(json& j, const RemoteSavedMoments& m) {
  j = json{{"markers", listOrNull(m.Markers)}, {"sessions", listOrNull(m.Sessions)},
           {"skipScenes", listOrNull(m.SkipScenes)}};
}

// Unlike in RemoteMedia, zero numbers and a false completed are written here; only an empty
// session id is left out.
void to_json(json& j, const RemotePlaybackCheckpoint& c) {
  j = json{{"lastPlayedUnixMs", c.LastPlayedUnixMS},
           {"resumePositionMs", c.ResumePositionMS},
           {"durationMs", c.DurationMS},
           {"completed", c.Completed},
           {"revision", c.Revision}};
  if (!c.SessionID.empty()) j["sessionId"] = c.SessionID;
}

void to_json(json& j, const RemotePlaybackUpdate& u) {
  j = json{{"sessionId", u.SessionID},
           {"revision", u.Revision},
           {"positionMs", u.PositionMS},
           {"durationMs", u.DurationMS},
           {"completed", u.Completed}};
  if (!u.Reason.empty()) j["reason"] = u.Reason;
}

// The callback reads the value that belongs to the key and returns false for an unknown key, which
// makes the read fail. End runs only after the object was read whole and refuses anything behind
// it. No key is required here: {"name":"Intro","positionMs":1500} leaves HasA false and
// APositionMS 0.
base::Result<RemoteSavePlaybackSessionRequest> ReadRemoteSavePlaybackSessionRequest(std::string_view text) {
  RemoteSavePlaybackSessionRequest out;
  StrictReader r(text);
  const bool ok = r.Object([&](std::string_view k) {
    if (k == "name") return r.String(out.Name);
    if (k == "positionMs") return r.Uint64(out.PositionMS);
    if (k == "hasA") return r.Bool(out.HasA);
    if (k == "aPositionMs") return r.Uint64(out.APositionMS);
    if (k == "hasB") return r.Bool(out.HasB);
    if (k == "bPositionMs") return r.Uint64(out.BPositionMS);
    if (k == "repeatEnabled") return r.Bool(out.RepeatEnabled);
    if (k == "customPlayback") return r.Bool(out.CustomPlayback);
    return false;
  }) && r.End();
  // The fields filled before the failure are dropped with out; the caller gets only the error.
  if (!ok) return invalidBody(r);
  return out;
}

// Works like the reader above: a revision sent as the string "2" is refused, while a missing
// reason stays empty.
base::Result<RemotePlaybackUpdate> ReadRemotePlaybackUpdate(std::string_view text) {
  RemotePlaybackUpdate out;
  StrictReader r(text);
  const bool ok = r.Object([&](std::string_view k) {
    if (k == "sessionId") return r.String(out.SessionID);
    if (k == "revision") return r.Uint64(out.Revision);
    if (k == "positionMs") return r.Uint64(out.PositionMS);
    if (k == "durationMs") return r.Uint64(out.DurationMS);
    if (k == "completed") return r.Bool(out.Completed);
    if (k == "reason") return r.String(out.Reason);
    return false;
  }) && r.End();
  if (!ok) return invalidBody(r);
  return out;
}

// A moved-from std::string has unspecified contents, so the source is cleared to leave it
// definitely empty.
ThumbnailSource::ThumbnailSource(ThumbnailSource&& other) noexcept
    : Data(std::move(other.Data)), MIMEType(std::move(other.MIMEType)) {
  other.Data.clear();
}

ThumbnailSource& ThumbnailSource::operator=(ThumbnailSource&& other) noexcept {
  if (this != &other) {
    // The old bytes are overwritten first, because the move below may release their buffer as it
    // is. The self-assignment test above keeps this from destroying the object's own data.
    base::Wipe(Data);
    Data = std::move(other.Data);
    MIMEType = std::move(other.MIMEType);
    other.Data.clear();
  }
  return *this;
}

// Only Data is overwritten; MIMEType goes as an ordinary string.
ThumbnailSource::~ThumbnailSource() { base::Wipe(Data); }

}  // namespace zelvane::servermode
