// A protected video's subtitle tracks: listed for the window, served to its
// player as short-lived loopback sessions tied to the video's session, and
// handed to the LAN server as WebVTT text. Nothing converted touches disk.
#include "library/subtitle_tracks.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "catalogue/catalogue.h"
#include "cryptofile/reader.h"
#include "library/assets_open.h"
#include "library/playback_sessions.h"
#include "library/service.h"
#include "library/subtitle_webvtt.h"
#include "playback/errors.h"
#include "playback/manager.h"
#include "playback/server.h"
#include "servermode/errors.h"
#include "servermode/host.h"
#include "servermode/subtitles.h"

namespace zelvane::library {

// Assigning an empty object first drops whatever j held, and ordered_json keeps insertion order,
// so the order of these statements is the key order the window receives. Optional keys are left
// out rather than written as null or false.
void to_json(nlohmann::ordered_json& j, const SubtitleTrack& t) {
  j = nlohmann::ordered_json::object();
  if (t.LabelIdentity) j["labelIdentity"] = *t.LabelIdentity;
  j["assetId"] = t.AssetID;
  j["label"] = t.Label;
  if (!t.Language.empty()) j["language"] = t.Language;
  j["format"] = t.Format;
  j["servedFormat"] = t.ServedFormat;
  if (t.Forced) j["forced"] = true;
  if (t.Default) j["default"] = true;
  j["available"] = t.Available;
}

// Token and url are written even when empty; only the label identity and the language can be
// missing, as with SubtitleTrack.
void to_json(nlohmann::ordered_json& j, const SubtitleSession& s) {
  j = nlohmann::ordered_json::object();
  if (s.LabelIdentity) j["labelIdentity"] = *s.LabelIdentity;
  j["token"] = s.Token;
  j["url"] = s.URL;
  j["label"] = s.Label;
  if (!s.Language.empty()) j["language"] = s.Language;
}

namespace {

// Null entries are skipped and the result of Close is dropped, so one failed close doesn't keep
// the others from running. The vector keeps its entries: the caller decides when the list is
// finished with.
void closeAll(const std::vector<std::shared_ptr<base::Closer>>& closers) {
  for (const auto& c : closers) {
    if (c) (void)c->Close();
  }
}

// The listed children of a video: encrypted subtitles whose parent is it,
// forced first, then default, then by language and asset id.
std::vector<const catalogue::Asset*> subtitleChildren(const std::vector<catalogue::Asset>& assets,
                                                      std::string_view parentID) {
  // The result points into assets, so the caller's vector must outlive it and must not be resized
  // while it is in use.
  std::vector<const catalogue::Asset*> out;
  for (const catalogue::Asset& a : assets) {
    if (a.State == "encrypted" && a.Private.ObjectKind == "subtitle" && a.Private.ParentAssetID == parentID) {
      out.push_back(&a);
    }
  }
  // The asset id as last key makes the order independent of how the catalogue returned its rows. A
  // forced "en" track comes before a default "de" one, and among plain tracks an empty language
  // comes before "fr".
  std::sort(out.begin(), out.end(), [](const catalogue::Asset* a, const catalogue::Asset* b) {
    if (a->Private.SubtitleForced != b->Private.SubtitleForced) return a->Private.SubtitleForced;
    if (a->Private.SubtitleDefault != b->Private.SubtitleDefault) return a->Private.SubtitleDefault;
    if (a->Private.SubtitleLanguage != b->Private.SubtitleLanguage) {
      return a->Private.SubtitleLanguage < b->Private.SubtitleLanguage;
    }
    return a->ID < b->ID;
  });
  return out;
}

std::vector<SubtitleTrack> subtitleTracksOf(const std::vector<catalogue::Asset>& assets, std::string_view parentID) {
  std::vector<SubtitleTrack> tracks;
  for (const catalogue::Asset* a : subtitleChildren(assets, parentID)) {
    SubtitleTrack t;
    t.LabelIdentity = a->Private.SubtitleLabelIdentity;
    t.AssetID = a->ID;
    t.Label = a->Private.SubtitleLabel;
    t.Language = a->Private.SubtitleLanguage;
    t.Format = a->Private.SubtitleFormat;
    // Format tells what was stored, ServedFormat what the window is told it will get, so an "srt"
    // track lists as format "srt" and servedFormat "vtt".
    t.ServedFormat = std::string(kSubtitleServedFormat);
    t.Forced = a->Private.SubtitleForced;
    t.Default = a->Private.SubtitleDefault;
    // subtitleChildren lets only encrypted assets through, so tracks built here come out as
    // available.
    t.Available = a->State == "encrypted";
    tracks.push_back(std::move(t));
  }
  return tracks;
}

// The whole plaintext of an opened subtitle, into a buffer wiped when it
// goes; a short read is the unexpected end of file.
base::Result<wipedText> readWholeSubtitle(const cryptofile::File& file, std::uint64_t size) {
  // Reserving before the resize gives the buffer its full allocation at once, so filling it never
  // moves plaintext to a second one. Callers check size against kSubtitleTransientLimit first,
  // which keeps this allocation at 16 MiB of text or less.
  wipedText raw(static_cast<std::size_t>(size));
  raw.str().resize(static_cast<std::size_t>(size));
  // An empty file has nothing to read and returns an empty text; the converters then refuse it for
  // having no cues or no header.
  if (size == 0) return raw;
  auto r = base::ReadFullAt(file, base::MutableByteView(reinterpret_cast<std::uint8_t*>(raw.str().data()), size), 0);
  // Both end-of-file errors become one, since fewer bytes than Size() promised means a truncated
  // file wherever the read stopped. On an error return the partly filled buffer is wiped by its
  // destructor.
  if (r.err) {
    if (base::Is(r.err, base::ErrEOF) || base::Is(r.err, base::ErrUnexpectedEOF)) return base::ErrUnexpectedEOF;
    return r.err;
  }
  return raw;
}

}  // namespace

// Lists from catalogue records alone and opens no asset. A video without subtitles gives an empty
// list, not an error.
base::Result<std::vector<SubtitleTrack>> Service::ListSubtitleTracks(const base::Context& ctx,
                                                                     std::string_view videoIDView) {
  const std::string videoID(videoIDView);
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  ZV_TRY(requireVisibleLocked(ctx, videoID));
  // Called only for its error: without it, an id missing from the catalogue could pass for a video
  // that has no tracks.
  ZV_TRY(catalogue->GetAsset(ctx, videoID));
  ZV_ASSIGN_OR_RETURN(auto assets, catalogue->ListAssets(ctx));
  return subtitleTracksOf(assets, videoID);
}

// Turns a stored subtitle into a playback session of its own, under the token of a video that is
// already playing. Until the session tables are filled at the end, each failure after openAsset
// has to close what was opened, because no session owns it yet.
base::Result<SubtitleSession> Service::StartSubtitlePlayback(const base::Context& ctx, std::string_view tokenView,
                                                             std::string_view videoIDView,
                                                             std::string_view subtitleIDView) {
  const std::string token(tokenView), videoID(videoIDView), subtitleID(subtitleIDView);
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  ZV_TRY(requireVisibleLocked(ctx, videoID));
  playbackSessionState& ps = *playbackSessions;
  // The token must belong to a running session of this very video. A live token of another video
  // is refused just like an unknown one.
  if (auto a = ps.sessionAssets.find(token); a == ps.sessionAssets.end() || a->second != videoID) {
    return playback::ErrSessionUnavailable;
  }
  ZV_ASSIGN_OR_RETURN(auto subtitle, catalogue->GetAsset(ctx, subtitleID));
  // A subtitle id alone proves nothing about the video, so kind and parent are checked before
  // anything is opened. A subtitle stored in "fast" mode gets the same error.
  if (subtitle.Private.ObjectKind != "subtitle" || subtitle.Private.ParentAssetID != videoID ||
      subtitle.Private.ProtectionMode == "fast") {
    return ErrSubtitleNotAssociated;
  }
  ZV_ASSIGN_OR_RETURN(auto opened, openAsset(ctx, subtitleID));
  auto size = opened.file->Size();
  if (!size.ok()) {
    closeAll(opened.closers);
    return size.error();
  }
  // The limit is inclusive and measured on the stored bytes: 16777216 pass, 16777217 are refused.
  // The converted text of an SRT file may be larger than that.
  if (*size > static_cast<std::uint64_t>(kSubtitleTransientLimit)) {
    closeAll(opened.closers);
    return ErrSubtitleTooLarge;
  }

  // From here on closers names what the new session will own: either the in-memory reader or the
  // opened asset.
  std::shared_ptr<const base::ReaderAt> source;
  std::int64_t sourceSize = 0;
  std::vector<std::shared_ptr<base::Closer>> closers;
  const std::string& format = subtitle.Private.SubtitleFormat;
  if (base::EqualFold(format, "srt") || base::EqualFold(format, "vtt")) {
    auto raw = readWholeSubtitle(*opened.file, *size);
    if (!raw.ok()) {
      closeAll(opened.closers);
      return raw.error();
    }
    auto converted = subtitleAsWebVTT(format, raw->view());
    // Wiped before the conversion result is looked at, so the plaintext goes on success and
    // failure alike. The asset is closed next, since the converted text no longer needs it, and
    // its lease is free while the subtitle plays.
    raw->wipe();
    closeAll(opened.closers);
    if (!converted.ok()) return converted.error();
    // One object fills both roles: the session reads from it as source, and closing it through
    // closers wipes the text.
    auto reader = std::make_shared<clearableSubtitleReader>(std::move(*converted));
    sourceSize = reader->size();
    source = reader;
    closers = {reader};
  } else {
    // Another format is read straight from the opened asset, so its closers must stay open for as
    // long as the session lives.
    source = opened.file;
    sourceSize = static_cast<std::int64_t>(*size);
    closers = opened.closers;
  }

  auto created = manager->Create(subtitleID, source, sourceSize, kSubtitleMIMEType, playback::SessionOptions{});
  if (!created.ok()) {
    closeAll(closers);
    return created.error();
  }
  auto url = server->URL(*created);
  if (!url.ok()) {
    // The session is stopped before its source is closed, so the token is withdrawn first and the
    // text wiped after.
    manager->Stop(*created);
    closeAll(closers);
    return url.error();
  }
  // The three tables are filled together, keyed by the new token. subtitleParents ties it to the
  // video's token, which is how stopping the video can find and end this session too.
  ps.sessions[*created] = std::move(closers);
  ps.sessionAssets[*created] = subtitleID;
  ps.subtitleParents[*created] = token;

  SubtitleSession out;
  out.LabelIdentity = subtitle.Private.SubtitleLabelIdentity;
  out.Token = *created;
  out.URL = std::move(*url);
  out.Label = subtitle.Private.SubtitleLabel;
  out.Language = subtitle.Private.SubtitleLanguage;
  return out;
}

base::Result<std::vector<servermode::RemoteSubtitleTrack>> Service::RemoteSubtitleTracks(
    const base::Context& ctx, std::string_view mediaIDView, std::uint64_t epoch, std::string_view scope) {
  const std::string mediaID(mediaIDView);
  // This runs before mu is taken, so the profile may be locked or the epoch may move on in
  // between. Both are therefore checked again under the lock.
  if (!RemoteMedia(ctx, mediaID, epoch, scope).ok()) return servermode::ErrRefused;
  base::MutexLock held(mu);
  if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrRefused;
  std::vector<servermode::RemoteSubtitleTrack> tracks;
  auto entry = catalogue->GetIndexedMedia(ctx, mediaID);
  // Media without a protected asset has no tracks to offer, so the answer is an empty list;
  // OpenRemoteSubtitle refuses in the same case.
  if (!entry.ok() || entry->Private.AssetID.empty()) return tracks;
  auto assets = catalogue->ListAssets(ctx);
  if (!assets.ok()) return servermode::ErrRefused;
  for (SubtitleTrack& t : subtitleTracksOf(*assets, entry->Private.AssetID)) {
    // Positional initialisation: the values must stay in the field order of RemoteSubtitleTrack.
    // The strings can be moved because the loop owns the temporary list.
    tracks.push_back({std::move(t.LabelIdentity), std::move(t.AssetID), std::move(t.Label), std::move(t.Language),
                      std::move(t.Format), std::move(t.ServedFormat), t.Forced, t.Default, t.Available});
  }
  return tracks;
}

// Returns the whole converted text in one answer instead of creating a session, so nothing stays
// open or registered afterwards. Each failure comes back as ErrRefused, which keeps the cause from
// the remote caller.
base::Result<servermode::SubtitleSource> Service::OpenRemoteSubtitle(const base::Context& ctx,
                                                                     std::string_view mediaIDView,
                                                                     std::string_view subtitleIDView,
                                                                     std::uint64_t epoch, std::string_view scope) {
  const std::string mediaID(mediaIDView), subtitleID(subtitleIDView);
  if (!RemoteMedia(ctx, mediaID, epoch, scope).ok()) return servermode::ErrRefused;
  base::MutexLock held(mu);
  if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrRefused;
  auto entry = catalogue->GetIndexedMedia(ctx, mediaID);
  if (!entry.ok() || entry->Private.AssetID.empty()) return servermode::ErrRefused;
  auto subtitle = catalogue->GetAsset(ctx, subtitleID);
  // The subtitle must belong to the asset behind this media entry, so access to one video doesn't
  // open the subtitles of another.
  if (!subtitle.ok() || subtitle->State != "encrypted" || subtitle->Private.ObjectKind != "subtitle" ||
      subtitle->Private.ParentAssetID != entry->Private.AssetID || subtitle->Private.ProtectionMode == "fast") {
    return servermode::ErrRefused;
  }
  auto opened = openAsset(ctx, subtitleID);
  if (!opened.ok()) return servermode::ErrRefused;
  // Closes the asset on each return below. It holds a reference to opened's list, so it must be
  // declared after opened and is destroyed before it.
  struct closeOnExit {
    std::vector<std::shared_ptr<base::Closer>>& closers;
    ~closeOnExit() { closeAll(closers); }
  } closing{opened->closers};
  auto size = opened->file->Size();
  if (!size.ok() || *size > static_cast<std::uint64_t>(kSubtitleTransientLimit)) return servermode::ErrRefused;
  auto raw = readWholeSubtitle(*opened->file, *size);
  if (!raw.ok()) return servermode::ErrRefused;
  auto converted = subtitleAsWebVTT(subtitle->Private.SubtitleFormat, raw->view());
  raw->wipe();
  if (!converted.ok()) return servermode::ErrRefused;
  // Moving the text out keeps its one allocation: nothing unwiped is left.
  return servermode::SubtitleSource(std::move(converted->str()), std::string(kSubtitleMIMEType));
}

}  // namespace zelvane::library
