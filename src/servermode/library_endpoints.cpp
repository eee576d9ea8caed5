// The endpoints through which a signed-in device browses and annotates the
// host's library. Each handler authenticates first and then speaks to the
// host only through its interfaces, with the authenticated context (which
// carries the session's scope) and the running epoch. A host error never
// reaches the client: each endpoint maps it to one fixed answer. Every item
// that leaves passes the session's client rule.
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "rangehttp/copy.h"
#include "rangehttp/headers.h"
#include "rangehttp/range.h"
#include "servermode/api.h"
#include "servermode/controller.h"
#include "servermode/decode_profile.h"
#include "servermode/identifiers.h"
#include "servermode/remote_paths.h"

namespace zelvane::servermode {

namespace {

// The caps are tested with >, so a thumbnail of exactly 8,388,608 bytes still passes. Thumbnails
// and subtitles are held whole and measured by Data.size(); an image is streamed, so its cap is
// signed like source->Size.
constexpr std::size_t kMaxThumbnailBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxSubtitleBytes = 16 * 1024 * 1024;
constexpr std::int64_t kMaxImageBytes = 512 * 1024 * 1024;
constexpr char kNoStore[] = "no-store, private, max-age=0";

// Parameters, outer spaces and letter case do not matter: "Image/JPEG; q=1" is cut at the
// semicolon, trimmed and lowered to "image/jpeg". Without a semicolon find gives npos and substr
// keeps the whole string. An empty type is refused.
bool supportedImageType(std::string_view mime) {
  const std::string base = base::LowerASCII(base::TrimSpace(mime.substr(0, mime.find(';'))));
  return base == "image/jpeg" || base == "image/png";
}

std::int64_t sinceMs(const base::Clock& clock, base::SteadyTime start) { return clock.MillisSince(start); }

// A JSON body's content type and size, as decodeJSON checks them, for the
// readers that take the body text.
bool jsonBody(const Request& r) {
  // The header must occur once and match exactly: "application/json; charset=utf-8" is refused,
  // and so is a repeated header. A body flagged as too large is refused whatever r.Body holds.
  const auto types = r.Header.Values("Content-Type");
  return types.size() == 1 && types[0] == "application/json" && !r.BodyTooLarge && r.Body.size() <= kMaxJSONBody;
}

}  // namespace

// The decode rule runs first, and its result is what the conversion rule judges. The item is moved
// through both, so callers must assign the returned value back, as the loops over pages and
// playlists do.
RemoteMedia applyClientCapabilities(const AccessSession& session, RemoteMedia item) {
  return questConversionCandidate(session.ClientType,
                                  applyDecodeCapabilities(session.Capabilities.get(), std::move(item)));
}

void Controller::handleLibrary(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  // An empty result means the refusal has already been answered, so the handler only returns. The
  // last argument is false in handlers that read and true in those that ask the host for a change.
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  // A page of one item is requested just for its Total; the item itself is not sent.
  auto page = authority_->RemoteCatalogue(auth->Ctx, "", 0, 1, epoch);
  if (!page.ok()) return writeAPIError(w, 503);
  // Built as a map: the keys come out in alphabetical order.
  nlohmann::json body;
  body["id"] = "current";
  body["name"] = "Current host library";
  body["mediaCount"] = page->Total;
  body["readOnly"] = true;
  writeJSON(w, 200, nlohmann::ordered_json(body));
}

void Controller::handleCatalogue(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  const AccessSession& s = auth->Session;
  auto paging = pagination(r.RawQuery);
  if (!paging) return writeAPIError(w, 400);
  const std::string correlation = diagnosticCorrelation(s.DeviceID);
  record("Catalogue", "Request",
         {{"clientType", s.ClientType}, {"deviceCorrelation", correlation}, {"offset", paging->Offset},
          {"limit", paging->Limit}});
  auto page = authority_->RemoteCatalogue(auth->Ctx, paging->Query, paging->Offset, paging->Limit, epoch);
  if (!page.ok()) {
    record("Catalogue", "Rejected", {{"clientType", s.ClientType}, {"errorCategory", "Unavailable"}});
    return writeAPIError(w, 503);
  }
  std::size_t count = 0;
  // Items may be absent; the page then goes out as it came and count stays 0. itemCount covers
  // this page only, while total is the host's figure: a page of 20 out of 320 records 20 and 320.
  if (page->Items) {
    for (auto& item : *page->Items) item = applyClientCapabilities(s, std::move(item));
    count = page->Items->size();
  }
  record("Catalogue", "Delivered", {{"clientType", s.ClientType}, {"itemCount", count}, {"total", page->Total}});
  writeJSON(w, 200, nlohmann::ordered_json(*page));
}

void Controller::handleLogicalFolders(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  // HostExtension gives null when the host does not offer the interface. That answers 404, while a
  // host that offers it but fails answers 503, so the client can tell the two apart.
  auto* folders = HostExtension<LogicalFolderAuthority>(authority_);
  if (folders == nullptr) return writeAPIError(w, 404);
  auto tree = folders->RemoteLogicalFolders(auth->Ctx, epoch);
  if (!tree.ok()) {
    record("FolderView", "RemoteRejected", {{"clientType", auth->Session.ClientType}, {"errorCategory", "Unavailable"}});
    return writeAPIError(w, 503);
  }
  record("FolderView", "RemoteDelivered", {{"clientType", auth->Session.ClientType}, {"folderCount", tree->Items.size()}});
  writeJSON(w, 200, nlohmann::ordered_json(*tree));
}

void Controller::handlePlaylists(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  auto* playlists = HostExtension<PlaylistAuthority>(authority_);
  if (playlists == nullptr) return writeAPIError(w, 404);
  auto collection = playlists->RemotePlaylists(auth->Ctx, epoch);
  if (!collection.ok()) {
    record("Playlist", "Rejected", {{"clientType", auth->Session.ClientType}, {"errorCategory", "Unavailable"}});
    return writeAPIError(w, 503);
  }
  std::size_t count = 0;
  if (collection->Items) {
    // Both levels may lack their items. A playlist without Items is skipped here but still
    // counted, so playlistCount is the number of playlists and not of media.
    for (auto& list : *collection->Items) {
      if (!list.Items) continue;
      for (auto& item : *list.Items) item = applyClientCapabilities(auth->Session, std::move(item));
    }
    count = collection->Items->size();
  }
  record("Playlist", "Delivered", {{"clientType", auth->Session.ClientType}, {"playlistCount", count}});
  writeJSON(w, 200, nlohmann::ordered_json(*collection));
}

void Controller::handleMedia(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  const auto id = singleMediaID(r.Path);
  if (!id) return writeAPIError(w, 404);
  // A refusal answers 404 whatever its cause, so the client cannot tell an item outside its scope
  // from one that does not exist. The catalogue's 503 is different: it speaks of the host, not of
  // an item.
  auto item = authority_->RemoteMedia(auth->Ctx, *id, epoch);
  if (!item.ok()) return writeAPIError(w, 404);
  writeJSON(w, 200, nlohmann::ordered_json(applyClientCapabilities(auth->Session, std::move(*item))));
}

void Controller::handleRating(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, true);
  if (!auth) return;
  const auto id = mediaRatingID(r.Path);
  if (!id) return writeAPIError(w, 404);
  std::uint8_t rating = 0;
  const bool read = decodeJSON(r, [&](StrictReader& j) {
    return j.Object([&](std::string_view key) { return key == "rating" && j.Uint8(rating); });
  });
  // Uint8 lets larger numbers through the parser, so the range 0 to 5 is enforced here: 5 passes
  // and 6 answers 400. This comes before the extension lookup, so a bad body answers 400 even on a
  // host without ratings.
  if (!read || rating > 5) return writeAPIError(w, 400);
  auto* ratings = HostExtension<RatingAuthority>(authority_);
  if (ratings == nullptr) return writeAPIError(w, 404);
  auto item = ratings->UpdateRemoteRating(auth->Ctx, *id, rating, epoch);
  if (!item.ok()) {
    record("Rating", "RemoteRejected", {{"clientType", auth->Session.ClientType}});
    return writeAPIError(w, 404);
  }
  auto shown = applyClientCapabilities(auth->Session, std::move(*item));
  record("Rating", "RemoteUpdated", {{"clientType", auth->Session.ClientType}, {"rating", rating}});
  writeJSON(w, 200, nlohmann::ordered_json(shown));
}

void Controller::handleThumbnail(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  const auto path = mediaThumbnailPath(r.Path);
  if (!path) return writeAPIError(w, 404);
  const base::SteadyTime start = clock_->SteadyNow();
  const AccessSession& s = auth->Session;
  const std::string correlation = diagnosticCorrelation(s.DeviceID);
  // Starts as a refusal: when a frame is asked for and the host has no ThumbnailFrameAuthority,
  // neither branch assigns it and the check below answers 404. Frame 0 needs no extension, as the
  // host's basic interface serves it.
  base::Result<ThumbnailSource> thumb = ErrRefused;
  if (path->Frame == 0) {
    thumb = authority_->RemoteThumbnail(auth->Ctx, path->MediaID, epoch);
  } else if (auto* frames = HostExtension<ThumbnailFrameAuthority>(authority_)) {
    thumb = frames->RemoteThumbnailFrame(auth->Ctx, path->MediaID, path->Frame, epoch);
  }
  // What the host returned is checked before the first header is set, since the status cannot
  // change after WriteHeader. Empty data, data above the cap and a type outside image/ get the
  // same 404 as a refusal.
  if (!thumb.ok() || thumb->Data.empty() || thumb->Data.size() > kMaxThumbnailBytes ||
      !thumb->MIMEType.starts_with("image/")) {
    // The record's own destructor wipes what it held.
    record("Thumbnail", "RemoteUnavailable",
           {{"clientType", s.ClientType}, {"deviceCorrelation", correlation}, {"durationMs", sinceMs(*clock_, start)}});
    return writeAPIError(w, 404);
  }
  httpserver::Headers& h = w.Header();
  h.Set("Content-Type", thumb->MIMEType);
  // Set for both methods: a HEAD request learns the size although only GET writes the body.
  h.Set("Content-Length", std::to_string(thumb->Data.size()));
  h.Set("Cache-Control", kNoStore);
  w.WriteHeader(200);
  bool ok = true;
  // Status 200 has gone out by now, so a failed write changes only the record: success becomes
  // false and errorCategory is added.
  if (r.Method == "GET") ok = !w.Write(base::AsBytes(std::string_view(thumb->Data))).err;
  diagnostics::Fields f{{"clientType", s.ClientType},
                        {"deviceCorrelation", correlation},
                        {"frameIndex", path->Frame},
                        {"byteCount", thumb->Data.size()},
                        {"durationMs", sinceMs(*clock_, start)},
                        {"success", ok}};
  if (!ok) f["errorCategory"] = "WriteFailure";
  record("Thumbnail", "RemoteDelivered", std::move(f));
}

void Controller::handleThumbnailRebuild(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, true);
  if (!auth) return;
  const auto id = mediaThumbnailRebuildPath(r.Path);
  auto* rebuild = HostExtension<ThumbnailRegenerationAuthority>(authority_);
  if (!id || rebuild == nullptr) return writeAPIError(w, 404);
  if (!rebuild->QueueRemoteThumbnailRegeneration(auth->Ctx, *id, epoch).ok()) return writeAPIError(w, 404);
  record("Thumbnail", "RemoteSingleItemRebuildQueued",
         {{"clientType", auth->Session.ClientType},
          {"deviceCorrelation", diagnosticCorrelation(auth->Session.DeviceID)},
          {"scope", "single_item"}});
  nlohmann::ordered_json body;
  body["queued"] = true;
  // 202 and not 200, because the thumbnail is only queued when this answer leaves.
  writeJSON(w, 202, body);
}

void Controller::handleImageContent(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  const auto id = mediaImageContentPath(r.Path);
  auto* images = HostExtension<ImageAuthority>(authority_);
  if (!id || images == nullptr) return writeAPIError(w, 404);
  const base::SteadyTime start = clock_->SteadyNow();
  auto item = authority_->RemoteMedia(auth->Ctx, *id, epoch);
  // The item's own entry is judged before the source is opened, so an unavailable item, another
  // media type or an unsupported image format costs no open.
  if (!item.ok() || !item->Available || item->MediaType != "image" || !supportedImageType(item->MIMEType)) {
    return writeAPIError(w, 404);
  }
  auto source = images->OpenRemoteImage(auth->Ctx, *id, epoch);
  // The opened source states its own size and type, and the response sends those, so they are
  // checked here as well as the item's. A size below 1 is refused, which keeps an empty image away
  // from the range code.
  if (!source.ok() || !source->Reader || !source->Closer || source->Size < 1 || source->Size > kMaxImageBytes ||
      !supportedImageType(source->MIMEType)) {
    // closeOnExit does not exist yet at this point, so a source that opened but fails the check is
    // closed by hand.
    if (source.ok() && source->Closer) (void)source->Closer->Close();
    return writeAPIError(w, 404);
  }
  // From here the source is closed on each way out: the 416 answer, the early return for HEAD and
  // the end of the copy. Close needs no null test because the check above required a Closer.
  struct closeOnExit {
    std::shared_ptr<base::Closer> c;
    ~closeOnExit() { (void)c->Close(); }
  } closing{source->Closer};
  const std::string header = r.Header.Get("Range");
  const auto parsed = rangehttp::Parse(header, source->Size);
  if (parsed.err) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(source->Size));
    return writeErrorBody(w, 416, "invalid_range", "range not satisfiable");
  }
  httpserver::Headers& h = w.Header();
  rangehttp::SetPrivateHeaders(h);
  h.Set("X-Content-Type-Options", "nosniff");
  const auto& range = parsed.range;
  // For a 1000-byte image, "bytes=200-499" gives Start 200 and Length 300, as both ends of a range
  // count. The same Partial flag drives these headers and the status, which keeps the two in
  // agreement.
  rangehttp::SetRangeResponseHeaders(h, source->MIMEType, range.Start, range.Length, source->Size, range.Partial);
  w.WriteHeader(rangehttp::Status(range.Partial));
  if (r.Method != "GET") return;
  const auto st = rangehttp::Copy(&r.Context, &auth->Ctx, &w, source->Reader.get(), range.Start, range.Length);
  // The headers have promised range.Length bytes, so after a failed copy the response is aborted
  // instead of ending like a complete one. byteCount below is that promised length, not a count of
  // bytes sent, and must be read together with success.
  if (!st.ok()) w.Abort();
  record("Image", "ContentDelivered",
         {{"clientType", auth->Session.ClientType},
          {"deviceCorrelation", diagnosticCorrelation(auth->Session.DeviceID)},
          {"byteCount", range.Length},
          {"partial", range.Partial},
          {"durationMs", sinceMs(*clock_, start)},
          {"success", st.ok()}});
}

void Controller::handleSavedMoments(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  // Path and method are judged before authentication here, because the method decides whether the
  // request counts as a change. An unknown path answers 404 and a wrong method 405 ahead of the
  // sign-in check.
  const auto path = parseSavedMomentsPath(r.Path);
  if (!path) return writeAPIError(w, 404);
  const std::string& m = r.Method;
  // allow and allowed state the same rule twice and must be changed together: moments take GET, a
  // path without ItemID takes POST, a single item takes PATCH or DELETE. HEAD is not among them
  // and answers 405.
  std::string allow;
  if (path->Kind == "moments") {
    allow = "GET";
  } else {
    allow = path->ItemID.empty() ? "POST" : "PATCH, DELETE";
  }
  const bool allowed = path->Kind == "moments" ? m == "GET"
                       : path->ItemID.empty()  ? m == "POST"
                                               : (m == "PATCH" || m == "DELETE");
  if (!allowed) {
    w.Header().Set("Allow", allow);
    return writeAPIError(w, 405);
  }
  auto auth = authenticateRequest(w, r, epoch, m != "GET");
  if (!auth) return;
  auto* moments = HostExtension<SavedMomentsAuthority>(authority_);
  if (moments == nullptr) return writeAPIError(w, 404);
  const base::Context& ctx = auth->Ctx;
  const std::string& id = path->MediaID;
  const std::string& item = path->ItemID;
  const std::string& kind = path->Kind;

  struct nameBody {
    std::string Name;
  };
  auto readName = [&](nameBody& out) {
    return decodeJSON(r, [&](StrictReader& j) {
      return j.Object([&](std::string_view key) { return key == "name" && j.String(out.Name); });
    });
  };
  // Keys left out of the body keep these defaults. A body without both times has 0 and 0, which
  // the start-before-end check refuses.
  struct sceneBody {
    std::uint64_t StartMS = 0, EndMS = 0;
    std::string Name;
    bool Enabled = false;
  };
  auto readScene = [&](sceneBody& out) {
    return decodeJSON(r, [&](StrictReader& j) {
      return j.Object([&](std::string_view key) {
        if (key == "startMs") return j.Uint64(out.StartMS);
        if (key == "endMs") return j.Uint64(out.EndMS);
        if (key == "name") return j.String(out.Name);
        if (key == "enabled") return j.Bool(out.Enabled);
        return false;
      });
    });
  };

  // The host's answer or its refusal; a body that breaks a rule answers 400
  // before the host is asked.
  int status = 200;
  // Each branch below ends in one of three ways: answer filled, failure set or badBody true. The
  // tail turns these into the response, so a new branch must set one of them.
  nlohmann::ordered_json answer;
  base::Error failure;
  bool badBody = false;
  if (m == "GET") {
    auto got = moments->RemoteSavedMoments(ctx, id, epoch);
    if (got.ok()) answer = *got; else failure = got.error();
  } else if (m == "DELETE") {
    if (!withoutBody(r)) {
      badBody = true;
    } else {
      // Playback sessions are reached by elimination, here and in the last two branches: what is
      // neither markers nor skip-scenes is taken for one. A new kind would land there unless it
      // gets a branch of its own.
      base::Status st = kind == "markers"          ? moments->DeleteRemoteMediaMarker(ctx, id, item, epoch)
                        : kind == "skip-scenes" ? moments->DeleteRemoteMediaSkipScene(ctx, id, item, epoch)
                                                : moments->DeleteRemotePlaybackSession(ctx, id, item, epoch);
      if (st.ok()) {
        nlohmann::json done;
        done["deleted"] = true;
        answer = nlohmann::ordered_json(done);
      } else {
        failure = st.error();
      }
    }
  } else if (kind == "markers" && m == "POST") {
    struct {
      std::uint64_t PositionMS = 0;
      std::string Name;
    } body;
    badBody = !decodeJSON(r, [&](StrictReader& j) {
      return j.Object([&](std::string_view key) {
        if (key == "positionMs") return j.Uint64(body.PositionMS);
        if (key == "name") return j.String(body.Name);
        return false;
      });
    });
    if (!badBody) {
      auto got = moments->AddRemoteMediaMarker(ctx, id, body.PositionMS, body.Name, epoch);
      if (got.ok()) { answer = *got; status = 201; } else failure = got.error();
    }
  } else if (kind == "markers") {
    nameBody body;
    badBody = !readName(body);
    if (!badBody) {
      auto got = moments->RenameRemoteMediaMarker(ctx, id, item, body.Name, epoch);
      if (got.ok()) answer = *got; else failure = got.error();
    }
  } else if (kind == "skip-scenes") {
    sceneBody body;
    // A scene must have a length: 5000 to 5000 is refused like 6000 to 5000, and 5000 to 5001
    // passes. The rule holds for adding and updating alike.
    badBody = !readScene(body) || body.StartMS >= body.EndMS;
    if (!badBody && m == "POST") {
      auto got = moments->AddRemoteMediaSkipScene(ctx, id, body.StartMS, body.EndMS, body.Name, epoch);
      if (got.ok()) { answer = *got; status = 201; } else failure = got.error();
    } else if (!badBody) {
      auto got = moments->UpdateRemoteMediaSkipScene(ctx, id, item, body.StartMS, body.EndMS, body.Name,
                                                     body.Enabled, epoch);
      if (got.ok()) answer = *got; else failure = got.error();
    }
  } else if (m == "POST") {
    // Starts as an error so that a wrong content type or an oversized body, which skips the
    // reader, ends as a bad body.
    base::Result<RemoteSavePlaybackSessionRequest> body = ErrInvalidRequest;
    if (jsonBody(r)) body = ReadRemoteSavePlaybackSessionRequest(r.Body);
    // With both marks set, A must lie before B even when repeat is off; with only one set, the
    // body passes only when repeat is off. A at 9000 and B at 4000 is refused, and so is repeat
    // with A alone.
    badBody = !body.ok() || (body->HasA && body->HasB && body->APositionMS >= body->BPositionMS) ||
              (body->RepeatEnabled && !(body->HasA && body->HasB));
    if (!badBody) {
      auto got = moments->SaveRemotePlaybackSession(ctx, id, *body, epoch);
      if (got.ok()) { answer = *got; status = 201; } else failure = got.error();
    }
  } else {
    nameBody body;
    badBody = !readName(body);
    if (!badBody) {
      auto got = moments->RenameRemotePlaybackSession(ctx, id, item, body.Name, epoch);
      if (got.ok()) answer = *got; else failure = got.error();
    }
  }
  if (badBody) return writeAPIError(w, 400);
  if (failure) {
    record("SavedMoments", "RemoteRejected",
           {{"clientType", auth->Session.ClientType}, {"resource", kind}, {"method", m}});
    // The host's reason is not passed on: a failed read answers 404 and a failed change 400,
    // whatever the error was.
    return writeAPIError(w, m == "GET" ? 404 : 400);
  }
  record("SavedMoments", "RemoteCompleted", {{"clientType", auth->Session.ClientType}, {"resource", kind}, {"method", m}});
  writeJSON(w, status, answer);
}

void Controller::handlePlaybackHistoryStart(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, true);
  if (!auth) return;
  auto* history = HostExtension<PlaybackHistoryAuthority>(authority_);
  // 501 sets a host without playback history apart from an unknown path, which answers 404 below.
  if (history == nullptr) return writeAPIError(w, 501);
  const auto id = playbackHistoryID(r.Path, "/playback/start");
  if (!id) return writeAPIError(w, 404);
  bool fromBeginning = false;
  const bool read = decodeJSON(r, [&](StrictReader& j) {
    return j.Object([&](std::string_view key) { return key == "startFromBeginning" && j.Bool(fromBeginning); });
  });
  if (!read) return writeAPIError(w, 400);
  auto checkpoint = history->BeginRemotePlaybackHistory(auth->Ctx, *id, fromBeginning, epoch);
  if (!checkpoint.ok()) return writeAPIError(w, 503);
  writeJSON(w, 201, nlohmann::ordered_json(*checkpoint));
}

void Controller::handlePlaybackHistoryCheckpoint(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, true);
  if (!auth) return;
  auto* history = HostExtension<PlaybackHistoryAuthority>(authority_);
  if (history == nullptr) return writeAPIError(w, 501);
  const auto id = playbackHistoryID(r.Path, "/playback/checkpoint");
  if (!id) return writeAPIError(w, 404);
  base::Result<RemotePlaybackUpdate> update = ErrInvalidRequest;
  if (jsonBody(r)) update = ReadRemotePlaybackUpdate(r.Body);
  if (!update.ok()) return writeAPIError(w, 400);
  auto result = history->CheckpointRemotePlayback(auth->Ctx, *id, *update, epoch);
  // Unlike the other host calls, this one returns an error and a checkpoint side by side. For
  // ErrStalePlayback the checkpoint goes out with the 409, so the client can go on from it; other
  // errors answer 503 without it.
  if (result.Err) {
    if (!base::Is(result.Err, ErrStalePlayback)) return writeAPIError(w, 503);
    nlohmann::json body;
    body["code"] = "stale_playback_revision";
    body["error"] = "A newer playback session or checkpoint is already authoritative.";
    body["authoritative"] = nlohmann::ordered_json(result.Checkpoint);
    return writeJSON(w, 409, nlohmann::ordered_json(body));
  }
  writeJSON(w, 200, nlohmann::ordered_json(result.Checkpoint));
}

void Controller::handleSubtitleTracks(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  const auto id = mediaSubtitlesPath(r.Path);
  auto* subtitles = HostExtension<SubtitleAuthority>(authority_);
  if (!id || subtitles == nullptr) return writeAPIError(w, 404);
  // Called only for its verdict: the host must grant this session the item before its tracks are
  // listed.
  if (!authority_->RemoteMedia(auth->Ctx, *id, epoch).ok()) return writeAPIError(w, 404);
  auto tracks = subtitles->RemoteSubtitleTracks(auth->Ctx, *id, epoch);
  if (!tracks.ok()) return writeAPIError(w, 404);
  nlohmann::ordered_json body;
  // Made an array up front so that an item without tracks answers with an empty list and not with
  // null.
  body["items"] = nlohmann::ordered_json::array();
  for (const auto& t : *tracks) body["items"].push_back(nlohmann::ordered_json(t));
  writeJSON(w, 200, body);
}

void Controller::handleSubtitleContent(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  const auto path = playbackSubtitlePath(r.Path);
  auto* subtitles = HostExtension<SubtitleAuthority>(authority_);
  if (!path || subtitles == nullptr) return writeAPIError(w, 404);
  // The path names a playback, not an item: the grant is looked up for this session and supplies
  // the media ID used from here on.
  auto grant = playbacks_.Acquire(path->PlaybackID, &auth->Session);
  if (!grant.ok()) return writeGrantMissing(w);
  if (!authority_->RemoteMedia(auth->Ctx, grant->MediaID, epoch).ok()) return writeAPIError(w, 404);
  auto text = subtitles->OpenRemoteSubtitle(auth->Ctx, grant->MediaID, path->TrackID, epoch);
  // The prefix test lets parameters through, so "text/vtt; charset=utf-8" passes and is sent as it
  // stands. Empty text answers 404.
  if (!text.ok() || text->Data.empty() || text->Data.size() > kMaxSubtitleBytes ||
      !text->MIMEType.starts_with("text/vtt")) {
    return writeAPIError(w, 404);
  }
  httpserver::Headers& h = w.Header();
  rangehttp::SetPrivateHeaders(h);
  h.Set("Content-Type", text->MIMEType);
  h.Set("Content-Length", std::to_string(text->Data.size()));
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  if (r.Method == "GET") (void)w.Write(base::AsBytes(std::string_view(text->Data)));
}

// The status matches the other refusals but the code is its own, so a client can tell an ended
// playback from a missing item.
void Controller::writeGrantMissing(ResponseWriter& w) {
  writeErrorBody(w, 404, "playback_session_expired", "playback session expired or is missing");
}

}  // namespace zelvane::servermode
