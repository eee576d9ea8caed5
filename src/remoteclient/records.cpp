/*
 * Decodes JSON answers of the LAN server straight into records, one key at a time, and picks the
 * error code out of a failed answer. Each reader gives the strict reader a callback that sends a
 * known key to the typed read for its field and returns false for an unknown one, which fails the
 * whole read. An absent key leaves its field as the caller passed it in, so records should start
 * fresh. After a false result a record may be partly filled and must not be used. The error path
 * is looser: it parses a whole tree and ignores other keys.
 */
#include "remoteclient/records.h"

#include <nlohmann/json.hpp>

#include "remoteclient/probe.h"
#include "servermode/strict_json.h"

namespace zelvane::remoteclient {

namespace {

// Clearing first makes the result replace an old list instead of adding to it. Each element is
// appended before it is read, so a failed read leaves an unfinished string at the back.
bool readStrings(servermode::StrictReader& r, std::vector<std::string>& out) {
  out.clear();
  return r.Array([&] {
    out.emplace_back();
    return r.String(out.back());
  });
}

}  // namespace


// Flattens the two nested objects into the same record as the top-level keys. Fingerprints and
// versions are only copied as text here; comparing them is the caller's work.
bool readPublicServer(servermode::StrictReader& r, publicServerRecord& p) {
  return r.Object([&](std::string_view key) {
    if (key == "apiMajor") return r.Int64(p.APIMajor);
    if (key == "serverId") return r.String(p.ServerID);
    if (key == "friendlyName") return r.String(p.FriendlyName);
    if (key == "serverIdentityFingerprint") return r.String(p.SPKIFingerprint);
    if (key == "currentCertificateFingerprint") return r.String(p.CertificateFingerprint);
    if (key == "state") return r.String(p.State);
    if (key == "productVersion") return r.String(p.ProductVersion);
    if (key == "minimumClientVersion") return r.String(p.MinimumClientVersion);
    if (key == "tlsHelp") return r.String(p.TLSHelp);
    // The inner callback knows only capability names, so directPlay is accepted here but refused
    // at the top level. A capability the server starts to send needs a line here and a field in
    // the record, or the whole description is refused.
    if (key == "capabilities") {
      return r.Object([&](std::string_view k) {
        if (k == "directPlay") return r.Bool(p.DirectPlay);
        if (k == "transcoding") return r.Bool(p.Transcoding);
        if (k == "headsetCompatiblePlayback") return r.Bool(p.HeadsetCompatiblePlayback);
        if (k == "remoteMutation") return r.Bool(p.RemoteMutation);
        if (k == "sharedVault") return r.Bool(p.SharedVault);
        if (k == "casting") return r.Bool(p.Casting);
        if (k == "savedMoments") return r.Bool(p.SavedMoments);
        if (k == "skipScenes") return r.Bool(p.SkipScenes);
        if (k == "thumbnailFrames") return r.Bool(p.ThumbnailFrames);
        if (k == "subtitles") return r.Bool(p.Subtitles);
        if (k == "images") return r.Bool(p.Images);
        if (k == "playlists") return r.Bool(p.Playlists);
        return false;
      });
    }
    if (key == "sharedVaultStatus") {
      return r.Object([&](std::string_view k) {
        if (k == "acceptingDevice") return r.Bool(p.AcceptingDevice);
        if (k == "expiresUnixMs") return r.Int64(p.ExpiresUnixMS);
        if (k == "protocol") return r.String(p.Protocol);
        return false;
      });
    }
    return false;
  });
}


// The three credentials go through SecretString into SecretBuffer fields, not into ordinary
// strings. A further credential should take the same way.
bool readLogin(servermode::StrictReader& r, loginResponse& l) {
  return r.Object([&](std::string_view k) {
    if (k == "accessToken") return r.SecretString(l.accessToken);
    if (k == "csrfToken") return r.SecretString(l.csrfToken);
    if (k == "trustCredential") return r.SecretString(l.trustCredential);
    if (k == "deviceId") return r.String(l.deviceID);
    if (k == "expiresInSeconds") return r.Int64(l.expiresInSeconds);
    if (k == "libraryScope") return r.String(l.libraryScope);
    return false;
  });
}


// deliveryMode stays plain text, so a mode the client doesn't know still decodes and is left to
// the caller to judge.
bool readPlayback(servermode::StrictReader& r, playbackRecord& p) {
  return r.Object([&](std::string_view k) {
    if (k == "playbackId") return r.String(p.playbackID);
    if (k == "streamPath") return r.String(p.streamPath);
    if (k == "mimeType") return r.String(p.mimeType);
    if (k == "seekable") return r.Bool(p.seekable);
    if (k == "deliveryMode") return r.String(p.deliveryMode);
    return false;
  });
}

// Reads one media object and is also the element reader of readCataloguePage. The typed read has
// to match the width of its field: rating has 8 bits, so 0 to 255, while durations and sizes have
// 64.
bool readRemoteMedia(servermode::StrictReader& r, servermode::RemoteMedia& m) {
  return r.Object([&](std::string_view k) {
    if (k == "id") return r.String(m.ID);
    if (k == "contentIdentity") return r.String(m.ContentIdentity);
    if (k == "name") return r.String(m.Name);
    if (k == "mimeType") return r.String(m.MIMEType);
    if (k == "mediaType") return r.String(m.MediaType);
    if (k == "mediaFormat") return r.String(m.MediaFormat);
    if (k == "title") return r.String(m.Title);
    if (k == "artist") return r.String(m.Artist);
    if (k == "album") return r.String(m.Album);
    if (k == "author") return r.String(m.Author);
    if (k == "chapterCount") return r.Int64(m.ChapterCount);
    if (k == "container") return r.String(m.Container);
    if (k == "videoCodec") return r.String(m.VideoCodec);
    if (k == "audioCodec") return r.String(m.AudioCodec);
    if (k == "durationMs") return r.Uint64(m.DurationMS);
    if (k == "width") return r.Uint32(m.Width);
    if (k == "height") return r.Uint32(m.Height);
    if (k == "size") return r.Uint64(m.Size);
    if (k == "available") return r.Bool(m.Available);
    if (k == "directPlay") return r.Bool(m.DirectPlay);
    if (k == "conversionCandidate") return r.Bool(m.ConversionCandidate);
    if (k == "rating") return r.Uint8(m.Rating);
    if (k == "tags") return readStrings(r, m.Tags);
    if (k == "playlists") return readStrings(r, m.Playlists);
    if (k == "hasThumbnail") return r.Bool(m.HasThumbnail);
    if (k == "invalid") return r.Bool(m.Invalid);
    if (k == "invalidReason") return r.String(m.InvalidReason);
    if (k == "unsupportedReason") return r.String(m.Unsupported);
    if (k == "lastPlayedUnixMs") return r.Int64(m.LastPlayedUnixMS);
    if (k == "resumePositionMs") return r.Uint64(m.ResumePositionMS);
    if (k == "completed") return r.Bool(m.Completed);
    if (k == "playbackRevision") return r.Uint64(m.PlaybackRevision);
    return false;
  });
}

bool readCataloguePage(servermode::StrictReader& r, servermode::CataloguePage& p) {
  return r.Object([&](std::string_view k) {
    if (k == "items") {
      // Null is tried before Array so that the two stay distinct: null leaves Items without a
      // value, while [] gives an engaged, empty list.
      if (r.Null()) {
        p.Items.reset();
        return true;
      }
      // A new empty list drops whatever an earlier read left in Items.
      p.Items.emplace();
      return r.Array([&] {
        // The item is added first and filled in place, which saves a copy; if its read fails, the
        // half-read item stays at the back.
        p.Items->emplace_back();
        return readRemoteMedia(r, p.Items->back());
      });
    }
    if (k == "total") return r.Int64(p.Total);
    if (k == "offset") return r.Int64(p.Offset);
    if (k == "limit") return r.Int64(p.Limit);
    if (k == "generation") return r.Uint64(p.Generation);
    return false;
  });
}

std::string errorCode(std::string_view body) {
  // A body of exactly 2097152 bytes is still parsed; one byte more gives the empty answer.
  if (body.size() > kMaxJSONBody) return {};
  // With the last argument false, malformed text yields a discarded value instead of an exception,
  // so a broken error body can't throw from here.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto it = j.find("code");
  // The type check keeps get from throwing on a code that isn't text: {"code":404} gives the empty
  // string, {"code":"busy","x":1} gives busy.
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace zelvane::remoteclient
