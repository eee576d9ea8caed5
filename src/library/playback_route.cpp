// The route choice of the window's videos: a learned verdict or Dolby
// Vision sends an item to the external player; otherwise the embedded
// session, inspected by FFprobe when the planner lacks facts, is planned
// against the window player's target.
#include <filesystem>
#include <optional>

#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/media_index.h"
#include "catalogue/settings.h"
#include "catalogue/thumbnails.h"
#include "library/error_category.h"
#include "library/playback.h"
#include "library/playback_sessions.h"
#include "library/remote_open.h"
#include "library/service.h"
#include "mediacompat/planner.h"
#include "mediacompat/targets.h"
#include "metaprobe/ffprobe.h"
#include "metaprobe/infer.h"
#include "playback/source.h"
#include "thumbnail/extractor.h"

namespace zelvane::library {
namespace {

// inspectPlaybackSession returns this when there is no extractor or FFmpeg cannot be found.
// StartPreferredPlayback takes it like any other failed inspection and goes to the external
// player, so the user does not see this text as the result of a Play.
const base::Error errManagedToolsUnavailable = base::NewError("media inspection: managed tools are unavailable");
const base::Error errCannotPrepare = base::NewError("this video couldn't be prepared for playback");

constexpr const char* kReasonEvidence = "existing safe compatibility evidence requires the secure external player";
// AFailedInspectionStopsTheSessionAndTakesTheExternalRoute compares this text word for word with
// the recorded FallbackSelected event, so a change here needs the same change in the test.
constexpr const char* kReasonInspectionFailed =
    "bounded inspection failed; the existing secure external player remains available";
constexpr const char* kReasonInspectionIncomplete =
    "bounded inspection did not establish all material compatibility evidence";

// Builds a plan without asking the planner, for the routes where its facts are absent or not
// needed. Just the target's description and the reason are filled in; the converted output stays
// at its defaults. The result is recorded, while the caller starts the external player itself.
mediacompat::Plan fallbackPlan(const mediacompat::TargetCapabilities& target, const char* reason) {
  mediacompat::Plan p;
  p.Kind = std::string(mediacompat::KindFallbackExternalPlayer);
  p.TargetClass = target.TargetClass;
  p.Provider = target.Provider;
  p.Transport = target.Transport;
  p.Evidence = target.Evidence;
  p.Reason = reason;
  return p;
}

// Case does not matter, so a catalogue codec of "DVH1" matches. Another codec, such as "h264", is
// no proof of the opposite: RequiresSecurePlaybackProvider then scans the file.
bool dolbyVisionCodec(std::string_view codec) {
  return base::EqualFold(codec, "dvh1") || base::EqualFold(codec, "dvhe");
}

}  // namespace

// Picks the route in rising order of cost: stored verdict, stored facts, FFprobe, conversion. Once
// StartPlayback has succeeded, this method answers for the embedded session: a path that ends in
// an error or at the external player must call StopPlayback first, or the token and its open file
// stay behind.
base::Result<PlaybackSession> Service::StartPreferredPlayback(const base::Context& ctx, std::string_view id,
                                                              bool consent) {
  // Thumbnail work yields from the moment of the Play, so its FFmpeg runs
  // are gone before the verdict's scan and the inspection, not only once
  // the session opens.
  preemptThumbnailForPlayback();
  // An error here, such as a locked profile or an item that is not visible, ends the Play. It is
  // not taken as a reason to try the external player.
  auto external = RequiresSecurePlaybackProvider(ctx, id);
  if (!external.ok()) return external.error();
  auto record = [this](const std::string& c, const std::string& n, const diagnostics::Fields& f) {
    diagnostic(c, n, f);
  };
  auto targetResolved = [this](const mediacompat::TargetCapabilities& t) {
    diagnostic("MediaCompatibility", "TargetResolved",
               {{"targetClass", t.TargetClass}, {"provider", t.Provider}, {"transport", t.Transport},
                {"evidence", t.Evidence}});
  };
  auto externalRoute = [&] { return StartSecureExternalPlaybackAt(ctx, id, consent, 0); };

  // Nothing is probed on this path, yet both inspection events are recorded, with a basis that
  // names the existing evidence. No embedded session has been opened, so the target gets an empty
  // token and there is nothing to stop.
  if (*external) {
    diagnostic("MediaCompatibility", "InspectionStarted", {{"inspectionBasis", kBasisExistingEvidence}});
    diagnostic("MediaCompatibility", "InspectionCompleted", {{"inspectionBasis", kBasisExistingEvidence}});
    const mediacompat::TargetCapabilities target = mediacompat::EmbeddedWindowsTarget("");
    targetResolved(target);
    recordCompatibilityPlan(record, fallbackPlan(target, kReasonEvidence));
    return externalRoute();
  }

  auto started = StartPlayback(ctx, id);
  if (!started.ok()) return started.error();
  PlaybackSession session = std::move(*started);
  const mediacompat::TargetCapabilities target = mediacompat::EmbeddedWindowsTarget(session.Token);
  targetResolved(target);

  mediacompat::SourceProfile profile = session.SourceProfile;
  // When the session's profile names no container and no codec, it is rebuilt from the session's
  // own fields. One known value among the three is enough to keep the profile as it came.
  if (profile.Container.empty() && profile.VideoCodec.empty() && profile.AudioCodec.empty()) {
    profile = {};
    profile.InspectionBasis = std::string(kBasisBoundedSignature);
    profile.Container = session.Container;
    profile.MIMEType = session.MIMEType;
    profile.VideoCodec = session.VideoCodec;
    profile.AudioCodec = session.AudioCodec;
    profile.Width = session.Width;
    profile.Height = session.Height;
  }
  // An empty list means that the facts at hand are enough to plan with, and FFprobe is not run at
  // all.
  std::vector<std::string> missing = mediacompat::MissingEvidence(profile, target);
  diagnostic("MediaCompatibility", "InspectionStarted",
             {{"inspectionBasis", profile.InspectionBasis}, {"missingFields", missing}});
  if (!missing.empty()) {
    // The session is passed by value, so a failed inspection leaves this copy whole and its token
    // can still be stopped below.
    auto inspected = inspectPlaybackSession(ctx, session);
    if (!inspected.ok()) {
      diagnostic("MediaCompatibility", "InspectionFailed",
                 {{"inspectionBasis", kBasisFFprobe},
                  {"errorCategory", errorCategory(inspected.error())},
                  {"missingFields", missing}});
      StopPlayback(session.Token);
      recordCompatibilityPlan(record, fallbackPlan(target, kReasonInspectionFailed));
      return externalRoute();
    }
    session = std::move(*inspected);
    profile = session.SourceProfile;
    // Checked again on the merged profile, because a probe that ran well may still not have found
    // every fact the target asks for.
    missing = mediacompat::MissingEvidence(profile, target);
  }
  diagnostic("MediaCompatibility", "InspectionCompleted", compatibilityInspectionFields(missing, profile));
  // The planner is not asked to decide on a profile with gaps; the embedded session is given up
  // instead.
  if (!missing.empty()) {
    StopPlayback(session.Token);
    recordCompatibilityPlan(record, fallbackPlan(target, kReasonInspectionIncomplete));
    return externalRoute();
  }

  const mediacompat::Plan plan = mediacompat::Planner().Plan(profile, target);
  recordCompatibilityPlan(record, plan);
  // Set before the branches, so that both a directly played session and the one handed to
  // startCompatiblePlayback carry the plan's kind and target.
  session.CompatibilityPlan = plan.Kind;
  session.TargetProfile = plan.Target;
  if (plan.Kind == mediacompat::KindDirectPlay) {
    session.Seekable = true;
    return session;
  }
  // Of the planner's answers, this one alone ends the Play with an error and does not try the
  // external player.
  if (plan.Kind == mediacompat::KindUnsupported) {
    StopPlayback(session.Token);
    return errCannotPrepare;
  }
  if (plan.RequiresConversion()) {
    // A conversion that fails to start is recorded but not returned: control falls through to the
    // stop and the external route below. On success the source session is not stopped here.
    auto compatible = startCompatiblePlayback(ctx, session, plan);
    if (compatible.ok()) {
      diagnostic("Playback", "RouteSelected",
                 {{"route", kRouteEmbeddedTranscode},
                  {"plan", plan.Kind},
                  {"sourceContainer", session.Container},
                  {"sourceVideoCodec", session.VideoCodec},
                  {"sourceAudioCodec", session.AudioCodec},
                  {"outputContainer", plan.Target.Container},
                  {"outputVideoCodec", plan.Target.VideoCodec},
                  {"outputAudioCodec", plan.Target.AudioCodec}});
      return compatible;
    }
    diagnostic("MediaConversion", "Failed",
               {{"plan", plan.Kind}, {"errorCategory", errorCategory(compatible.error())}, {"stage", "preparation"}});
  }
  // FALLBACK_EXTERNAL_PLAYER, INSPECTION_REQUIRED, or a conversion that
  // could not start.
  StopPlayback(session.Token);
  return externalRoute();
}

// Says whether the item must go to the external player, holding mu through the lookup, the scan
// and the store. A stored verdict is reused only if it was learned from a failure in the same
// environment. For example, one learned under "webview2=unavailable" no longer counts once the
// version is 2.44.3; the item is then checked afresh.
base::Result<bool> Service::RequiresSecurePlaybackProvider(const base::Context& ctx, std::string_view idView) {
  const std::string id(idView);
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  ZV_TRY(requireVisibleLocked(ctx, id));
  const std::string environment = playbackEnvironmentFingerprint(webViewVersion);
  if (auto stored = catalogue->GetCompatibilityVerdict(ctx, id);
      stored.ok() && stored->Private.LearnedWatchdogFailure && stored->Private.EnvironmentFingerprint == environment) {
    diagnostic("Playback", "CompatibilityVerdict",
               {{"assetId", id},
                {"route", kRouteSecureExternal},
                {"reason", "LearnedEmbeddedWatchdogFailure"},
                {"probeFingerprint", stored->Private.ProbeFingerprint}});
    return true;
  }
  auto source = compatibilitySourceLocked(ctx, id);
  if (!source.ok()) return source.error();
  // The codec is tested first, so "dvh1" settles the answer without reading the file. The scan is
  // the last use of the reader, and the source is closed right after it.
  const bool dolbyVision =
      dolbyVisionCodec(source->videoCodec) || metaprobe::DetectDolbyVision(source->reader.get(), source->size);
  if (source->closer) (void)source->closer->Close();
  // LearnedWatchdogFailure is left unset, so this record clears a failure learned in another
  // environment. The store's result is ignored, as the answer is already known, and WithoutCancel
  // lets the write go on if the Play is cancelled.
  catalogue::CompatibilityRecord verdict;
  verdict.AssetID = id;
  verdict.Private.Version = 1;
  verdict.Private.AssetID = id;
  verdict.Private.EnvironmentFingerprint = environment;
  verdict.Private.ProbeFingerprint = compatibilityProbeFingerprint(source->videoCodec, dolbyVision);
  verdict.Private.Route = std::string(dolbyVision ? kRouteSecureExternal : kRouteEmbedded);
  verdict.Private.Reason = dolbyVision ? "DolbyVisionConfiguration" : "NoKnownIncompatibility";
  (void)catalogue->PutCompatibilityVerdict(base::WithoutCancel(ctx), verdict);
  diagnostic("Playback", "CompatibilityVerdict",
             {{"assetId", id},
              {"route", verdict.Private.Route},
              {"reason", verdict.Private.Reason},
              {"probeFingerprint", verdict.Private.ProbeFingerprint}});
  return dolbyVision;
}

// Makes later plays of the item go external while the environment fingerprint stays the same.
// Unlike the verdict above, a failed store is returned to the caller, because the record is the
// whole purpose of this call.
base::Status Service::RecordEmbeddedPlaybackFailure(const base::Context& ctx, std::string_view idView) {
  const std::string id(idView);
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  ZV_TRY(requireVisibleLocked(ctx, id));
  std::string codec;
  // An item may be a catalogue asset or just an indexed file. If both lookups fail, the asset's
  // error is returned and nothing is stored.
  if (auto asset = catalogue->GetAsset(ctx, id); asset.ok()) {
    codec = asset->Private.Facts.VideoCodec;
  } else if (auto entry = catalogue->GetIndexedMedia(ctx, id); entry.ok()) {
    codec = entry->Private.Facts.VideoCodec;
  } else {
    return asset.error();
  }
  catalogue::CompatibilityRecord verdict;
  verdict.AssetID = id;
  verdict.Private.Version = 1;
  verdict.Private.AssetID = id;
  verdict.Private.EnvironmentFingerprint = playbackEnvironmentFingerprint(webViewVersion);
  // No scan for Dolby Vision is made here, hence false.
  verdict.Private.ProbeFingerprint = compatibilityProbeFingerprint(codec, false);
  verdict.Private.Route = std::string(kRouteSecureExternal);
  verdict.Private.Reason = "LearnedEmbeddedWatchdogFailure";
  // RequiresSecurePlaybackProvider tests this flag together with the environment fingerprint; it
  // does not look at the stored Route.
  verdict.Private.LearnedWatchdogFailure = true;
  ZV_TRY(catalogue->PutCompatibilityVerdict(ctx, verdict));
  diagnostic("Playback", "LearnedCompatibilityFailure",
             {{"assetId", id},
              {"probeFingerprint", verdict.Private.ProbeFingerprint},
              {"environmentFingerprint", verdict.Private.EnvironmentFingerprint}});
  return base::Ok();
}

base::Status Service::SetAutomaticExternalPlaybackFallback(const base::Context& ctx, bool enabled) {
  base::MutexLock held(mu);
  // Must come before the catalogue is used: a locked profile ends here with ErrProfileLocked, a
  // narrower scope with ErrFullScopeRequired.
  ZV_TRY(requireFullScopeLocked());
  // The whole settings record is read, changed in one field and written back under one hold of mu,
  // so the other settings keep their values.
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  settings->AutomaticExternalPlaybackFallback = enabled;
  ZV_TRY(catalogue->PutQUARN7Settings(ctx, *settings));
  diagnostic("Playback", "AutomaticFallbackChanged", {{"enabled", enabled}});
  return base::Ok();
}

// Returns the session with its facts completed by FFprobe, from memory or from a new run. mu is
// held for the lookup and for the store, but not while FFprobe runs, so the session may be stopped
// or the profile locked in between.
base::Result<PlaybackSession> Service::inspectPlaybackSession(const base::Context& ctx, PlaybackSession session) {
  if (!thumbnailExtractor) return errManagedToolsUnavailable;
  thumbnail::Capability capability = thumbnailExtractor->GetCapability();
  if (capability.State != thumbnail::StateAvailable) capability = thumbnailExtractor->Detect(ctx);
  const std::string ffmpeg = thumbnailExtractor->Executable();
  if (capability.State != thumbnail::StateAvailable || ffmpeg.empty()) return errManagedToolsUnavailable;
  const std::filesystem::path ffmpegPath(ffmpeg);
  // FFprobe is expected beside FFmpeg with the same extension: "ffmpeg.exe" gives "ffprobe.exe",
  // and "ffmpeg" gives "ffprobe".
  const std::string name = ffmpegPath.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  // A play of a file inspected before, unchanged since, takes the facts
  // that inspection found.
  std::string item, source;
  std::optional<metaprobe::ProbeResult> probed;
  {
    base::MutexLock held(mu);
    playbackSessionState& ps = *playbackSessions;
    item = ps.liveSessionAsset(session.Token);
    if (auto s = ps.sessionSources.find(session.Token); s != ps.sessionSources.end()) source = s->second;
    // The remembered facts count only if the source string is equal too. A file written again,
    // even with the same bytes, is therefore probed anew.
    if (auto known = ps.inspections.find(item); !item.empty() && !source.empty() && known != ps.inspections.end() &&
                                                known->second.source == source) {
      probed = known->second.probe;
    }
  }
  if (!probed) {
    auto probe = metaprobe::NewFFprobe((ffmpegPath.parent_path() / ("ffprobe" + extension)).string(),
                                       metaprobe::kDefaultProbeTimeout);
    if (!probe.ok()) return probe.error();
    // FFprobe reads the item through the session's URL, not from its path, so the session has to
    // stay open until the probe ends.
    auto ran = probe->Probe(ctx, session.URL);
    if (!ran.ok()) return ran.error();
    probed = std::move(*ran);
    base::MutexLock held(mu);
    playbackSessionState& ps = *playbackSessions;
    // Only while the session still reads that file: a lock or a stop
    // meanwhile leaves nothing behind.
    if (!item.empty() && !source.empty() && ps.liveSessionAsset(session.Token) == item) {
      if (auto s = ps.sessionSources.find(session.Token); s != ps.sessionSources.end() && s->second == source) {
        // Room is made only for a new item; replacing the facts of a remembered one pushes out
        // nothing. The entry dropped is simply the first in the container, whatever its age or
        // use.
        if (ps.inspections.size() >= playbackSessionState::kRememberedInspections && !ps.inspections.contains(item)) {
          ps.inspections.erase(ps.inspections.begin());
        }
        ps.inspections[item] = {source, *probed};
      }
    }
  }
  // What is remembered is the bare probe, so this merge with the session's own facts runs on every
  // play. Width and height are not among the known facts, which leaves the probe to supply them.
  metaprobe::ProbeResult known;
  known.MIMEType = session.MIMEType;
  known.Container = session.Container;
  known.VideoCodec = session.VideoCodec;
  known.AudioCodec = session.AudioCodec;
  known.DurationMS = session.DurationMS;
  const metaprobe::ProbeResult merged = metaprobe::Merge(*probed, known);
  session.MIMEType = merged.MIMEType;
  session.Container = merged.Container;
  session.VideoCodec = merged.VideoCodec;
  session.AudioCodec = merged.AudioCodec;
  session.DurationMS = merged.DurationMS;
  session.Width = merged.Width;
  session.Height = merged.Height;
  // The basis is FFprobe even when the facts came from memory, since a probe found them in the
  // first place.
  session.SourceProfile = compatibilitySourceProfile(kBasisFFprobe, merged);
  return session;
}

// Opens the item for the Dolby Vision scan. The caller must hold mu and, when done reading, close
// the returned closer.
base::Result<Service::compatibilitySource> Service::compatibilitySourceLocked(const base::Context& ctx,
                                                                              std::string_view id) {
  if (!catalogue) return ErrProfileLocked;
  // The error is just a starting value; each branch below replaces it or returns.
  base::Result<playback::MediaSource> opened = ErrProfileLocked;
  std::string codec;
  auto asset = catalogue->GetAsset(ctx, id);
  // Any failed asset lookup leads to the media index. If that fails as well, the asset's error is
  // the one reported.
  if (!asset.ok()) {
    auto entry = catalogue->GetIndexedMedia(ctx, id);
    if (!entry.ok()) return asset.error();
    opened = openRemoteUnprotectedLocked(ctx, *entry);
    codec = entry->Private.Facts.VideoCodec;
  } else {
    opened = asset->Private.ProtectionMode == "fast" ? openRemoteFastLocked(ctx, *asset)
                                                      : openRemoteSecureLocked(ctx, *asset);
    codec = asset->Private.Facts.VideoCodec;
  }
  if (!opened.ok()) return opened.error();
  compatibilitySource out;
  out.reader = std::move(opened->Reader);
  out.size = opened->Size;
  out.closer = std::make_shared<onceClosers>(std::move(opened->Closers));
  out.videoCodec = std::move(codec);
  return out;
}

}  // namespace zelvane::library
