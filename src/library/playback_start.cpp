// Embedded playback sessions: the one start of every loopback session of
// the library (window player, external player, books, thumbnail sources),
// the window player's heartbeat, and the stop that tears a token down.
#include <sys/stat.h>

#include <limits>

#include "base/file.h"
#include "catalogue/catalogue.h"
#include "catalogue/media_index.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "library/assets_open.h"
#include "library/leases.h"
#include "library/playback.h"
#include "library/playback_sessions.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "playback/adaptive_buffer.h"
#include "playback/errors.h"
#include "playback/manager.h"
#include "playback/server.h"
#include "playback/source.h"
#include "storage/storage.h"

namespace zelvane::library {
namespace {

// The diagnostics reader over a source it keeps alive.
struct diagnosedSource {
  // The comma expression stores the raw pointer in the options before they are moved into the
  // diagnostic reader. It reads inner, which is already set, because members are initialised in
  // the order of their declaration.
  diagnosedSource(std::shared_ptr<const base::ReaderAt> s, diagnosticReaderAt::options o)
      : inner(std::move(s)), diagnostic((o.source = inner.get(), std::move(o))) {}
  // Must stay declared before diagnostic: it is then built first and destroyed last, so the raw
  // pointer that diagnostic holds never outlives its target.
  std::shared_ptr<const base::ReaderAt> inner;
  diagnosticReaderAt diagnostic;
};

// Wraps a source so that reads pass through the diagnostics reader. Any source pointer already in
// the options is overwritten with the wrapped one.
std::shared_ptr<const base::ReaderAt> withDiagnostics(std::shared_ptr<const base::ReaderAt> source,
                                                     diagnosticReaderAt::options o) {
  auto chain = std::make_shared<diagnosedSource>(std::move(source), std::move(o));
  // An aliasing pointer: it points at the diagnostic member but shares ownership of the whole
  // chain, so the wrapped source lives as long as the returned reader.
  return std::shared_ptr<const base::ReaderAt>(chain, &chain->diagnostic);
}

// The identity of the one file among a source's closers: what an earlier
// inspection must have read for its facts to hold for this session.
std::string sourceFileIdentity(const std::vector<std::shared_ptr<base::Closer>>& closers) {
  const base::File* file = nullptr;
  for (const auto& c : closers) {
    if (const auto* f = dynamic_cast<const base::File*>(c.get())) {
      // Two files among the closers leave no single file to name, so the identity is empty.
      if (file) return {};
      file = f;
    }
  }
  // Asks the open descriptor, not a path, so the answer describes the file really being read even
  // if its name has since been moved or replaced. No file, a failed fstat or an irregular file
  // gives an empty identity.
  struct stat st {};
  if (!file || ::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // The change time is part of the identity because a rewrite that restores size and modification
  // time still moves it. Device 2, inode 77, 1000 bytes, modified at 5 s and 7 ns, changed at 6 s
  // gives "2:77:1000:5.7:6.0"; the nanoseconds are not padded, so this is no decimal fraction.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// Uses the steady clock, so a change of the wall time cannot distort the result. Fractions are
// dropped: 1.9 ms counts as 1.
std::int64_t millisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// Thumbnail work is preempted before mu is taken, and the start itself then runs entirely under
// mu. The default options make it an ordinary playback rather than a thumbnail source.
base::Result<PlaybackSession> Service::StartPlayback(const base::Context& ctx, std::string_view id) {
  preemptThumbnailForPlayback();
  base::MutexLock held(mu);
  return startPlaybackLocked(ctx, id, {});
}

// Opens the plain file behind an index entry. The caller holds mu. On success the returned source
// owns the descriptor through both its reader and its only closer; on failure nothing stays open.
base::Result<playback::MediaSource> Service::openRemoteUnprotectedLocked(const base::Context& ctx,
                                                                        const catalogue::IndexedMedia& entry) {
  if (!catalogue) return ErrProfileLocked;
  auto root = catalogue->GetStorageRoot(ctx, entry.StorageRootID);
  if (!root.ok()) return root.error();
  auto store = storage::NewLocalFileStorage(root->Path);
  if (!store.ok()) return store.error();
  // The confinement layer opens without following a link and without
  // blocking on a FIFO, and refuses what is not a regular file.
  auto opened = store->OpenRead(entry.Private.RelativePath);
  if (!opened.ok()) return opened.error();
  auto file = std::make_shared<base::File>(std::move(*opened));
  struct stat st {};
  // Checks the descriptor that was opened, so a change of the path after the open cannot alter
  // what is judged here.
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)file->Close();
    return base::ErrNotExist;
  }
  playback::MediaSource source;
  source.Reader = file;
  // The size comes from the open file and not from the catalogue, whose record may be older.
  source.Size = static_cast<std::int64_t>(st.st_size);
  source.MimeType = entry.Private.Facts.MIMEType;
  // The same object serves as reader and closer. Being the only base::File among the closers, it
  // also lets sourceFileIdentity name the file.
  source.Closers = {file};
  return source;
}

// Builds the source for a protected asset from what openAsset returns, with its size taken from
// the opened file. The closers pass to the caller with the source.
base::Result<playback::MediaSource> Service::protectedMediaSourceLocked(const base::Context& ctx,
                                                                      std::string_view assetID) {
  auto opened = openAsset(ctx, assetID);
  if (!opened.ok()) return opened.error();
  auto size = opened->file->Size();
  // The size is unsigned but the source keeps it signed: anything above 2^63-1 would turn
  // negative. The error result carries no source, so the closers have to run here.
  if (!size.ok() || *size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    (void)playback::CloseAll(opened->closers);
    return cryptofile::ErrInvalidFormat;
  }
  playback::MediaSource source;
  source.Reader = opened->file;
  source.Size = static_cast<std::int64_t>(*size);
  source.MimeType = opened->asset.Private.Facts.MIMEType;
  source.Closers = std::move(opened->closers);
  return source;
}

// The common start, called with mu held. It checks visibility, then availability, and then picks a
// route: an id without an asset may be an unprotected index entry, a "fast" asset goes to
// startFastPlaybackLocked, and any other asset is served as secure. An id without an index entry
// skips the availability check and is judged by the asset lookup alone.
base::Result<PlaybackSession> Service::startPlaybackLocked(const base::Context& ctx, std::string_view idView,
                                                           const playback::SessionOptions& given) {
  // Taken before any check, so playToSessionMs covers the lookups and the opening too.
  const auto started = std::chrono::steady_clock::now();
  const std::string id(idView);
  const bool thumbnail = given.Purpose == "thumbnail";
  const std::string firstCategory = thumbnail ? "Thumbnail" : "Playback";
  const std::string firstEvent = thumbnail ? "SourceSessionOpened" : "PlayClicked";
  if (!catalogue) return ErrProfileLocked;
  // Runs before the availability check, so a refused item is neither marked nor reported as
  // missing.
  ZV_TRY(requireVisibleLocked(ctx, id));

  // The availability pre-check, so a file that went away behind the
  // library's back is marked once and never blocks a start.
  if (auto entry = catalogue->GetIndexedMedia(ctx, id); entry.ok()) {
    // An earlier mark is enough to refuse; the disk is not touched again.
    if (entry->Private.Unavailable) return ErrMediaTemporarilyUnavailable;
    auto root = catalogue->GetStorageRoot(ctx, entry->StorageRootID);
    if (!root.ok() || root->Unavailable) return ErrMediaTemporarilyUnavailable;
    std::string rel = entry->Private.RelativePath;
    // A protected item lies at a path derived from its asset, so the entry's own path would test
    // the wrong file. If the asset cannot be read, the entry's path remains in use.
    if (entry->Private.Kind == catalogue::kMediaIndexProtected && !entry->Private.AssetID.empty()) {
      if (auto asset = catalogue->GetAsset(ctx, entry->Private.AssetID); asset.ok()) {
        rel = protectedRelativeForAsset(*asset);
      }
    }
    // A path that cannot be confined to the root counts as a missing file.
    bool present = confinedRootPath(root->Path, rel).ok();
    if (present) {
      auto store = storage::NewLocalFileStorage(root->Path);
      present = store.ok() && localFileExists(*store, rel);
    }
    // The mark is written without the caller's cancellation, so a client that gives up does not
    // lose it. Its result is ignored because the answer is the same either way; if it was stored,
    // the next start stops at the Unavailable test above and sends no second event.
    if (!present) {
      (void)catalogue->SetIndexedMediaAvailability(base::WithoutCancel(ctx), id, true, catalogue::kFileMissing);
      diagnostic("Playback", "MediaSourceUnavailable",
                 {{"assetId", id}, {"rootId", entry->StorageRootID}, {"availabilityReason", catalogue::kFileMissing}});
      return ErrMediaTemporarilyUnavailable;
    }
  }

  // Captures nothing but this, because the readers keep a copy after this call returns. The
  // Service must therefore outlive them.
  auto recorder = [this](const std::string& c, const std::string& n, const diagnostics::Fields& f) {
    diagnostic(c, n, f);
  };

  auto asset = catalogue->GetAsset(ctx, id);
  if (!asset.ok()) {
    auto entry = catalogue->GetIndexedMedia(ctx, id);
    // Returns the error of the asset lookup, not of the index lookup, so an id unknown to both
    // reports what GetAsset said.
    if (!entry.ok() || entry->Private.Kind != catalogue::kMediaIndexUnprotected) return asset.error();
    // The unprotected route.
    auto root = catalogue->GetStorageRoot(ctx, entry->StorageRootID);
    if (!root.ok()) return root.error();
    auto source = openRemoteUnprotectedLocked(ctx, *entry);
    if (!source.ok()) return source.error();
    const catalogue::MediaFacts& facts = entry->Private.Facts;
    // Runs on the bare reader, before withDiagnostics wraps it, so these reads are not recorded as
    // playback.
    metaprobe::ProbeResult meta = playbackMetadata(source->Reader.get(), source->Size, entry->Private.OriginalName,
                                                   facts.MIMEType, facts.Container, facts.VideoCodec, facts.AudioCodec);
    // Needs the duration from the metadata, since the session's absolute timeout depends on it.
    playback::SessionOptions options = embeddedPlaybackOptions(given, meta.DurationMS);
    std::string path = root->Path;
    // Only affects the path in the event; if joining fails, the root's path is reported.
    if (auto joined = confinedRootPath(root->Path, entry->Private.RelativePath); joined.ok()) path = *joined;
    diagnostic(firstCategory, firstEvent,
               {{"assetId", id},
                {"path", path},
                {"method", "unprotected"},
                {"fileSize", source->Size},
                {"container", meta.Container},
                {"videoCodec", meta.VideoCodec},
                {"audioCodec", meta.AudioCodec},
                {"durationMs", meta.DurationMS},
                {"width", meta.Width},
                {"height", meta.Height}});
    diagnosticReaderAt::options o;
    o.assetID = id;
    o.method = "unprotected";
    o.size = source->Size;
    o.record = recorder;
    // Only the reader is replaced. The closers still hold the file itself, which is what
    // registerPlaybackLocked looks for.
    source->Reader = withDiagnostics(std::move(source->Reader), std::move(o));
    return registerPlaybackLocked(id, "unprotected", std::move(*source), options, meta, started);
  }

  const catalogue::MediaFacts& facts = asset->Private.Facts;
  // Describes the item from catalogue facts alone, so the event can be sent before any file is
  // opened and appears even if the opening then fails. It captures by reference and must not
  // outlive this call.
  auto firstFields = [&](std::string_view method) -> diagnostics::Fields {
    return {{"assetId", id},
            {"path", asset->Private.RelativePath},
            {"method", method},
            {"fileSize", asset->Private.PlaintextSize},
            {"container", facts.Container},
            {"videoCodec", facts.VideoCodec},
            {"audioCodec", facts.AudioCodec},
            {"durationMs", facts.DurationMS},
            {"width", facts.Width},
            {"height", facts.Height}};
  };

  if (asset->Private.ProtectionMode == "fast") {
    // This route takes the duration from the catalogue, as no source is open yet to read it from.
    playback::SessionOptions options = embeddedPlaybackOptions(given, facts.DurationMS);
    diagnostic(firstCategory, firstEvent, firstFields("fast_overlay"));
    return startFastPlaybackLocked(ctx, *asset, options);
  }

  // Secure Mode, the empty protection mode included.
  diagnostic(firstCategory, firstEvent, firstFields("secure"));
  auto source = protectedMediaSourceLocked(ctx, id);
  if (!source.ok()) return source.error();
  metaprobe::ProbeResult meta = playbackMetadata(source->Reader.get(), source->Size, asset->Private.OriginalName,
                                                 facts.MIMEType, facts.Container, facts.VideoCodec, facts.AudioCodec);
  playback::SessionOptions options = embeddedPlaybackOptions(given, meta.DurationMS);
  diagnosticReaderAt::options o;
  o.assetID = id;
  o.method = "secure";
  o.size = source->Size;
  // Must come before the wrapping below: afterwards the reader is the diagnostics reader and the
  // cast would give null. The raw pointer stays valid because the wrapper keeps the original
  // reader alive.
  o.secure = dynamic_cast<const cryptofile::File*>(source->Reader.get());
  o.record = recorder;
  source->Reader = withDiagnostics(std::move(source->Reader), std::move(o));
  return registerPlaybackLocked(id, "secure", std::move(*source), options, meta, started);
}

// Turns an opened source into a registered session and takes ownership of the source. The caller
// holds mu. The tables are written only after StartSession succeeds, so a failed start leaves no
// entry behind.
base::Result<PlaybackSession> Service::registerPlaybackLocked(std::string_view idView, std::string_view method,
                                                              playback::MediaSource source,
                                                              const playback::SessionOptions& options,
                                                              const metaprobe::ProbeResult& meta,
                                                              std::chrono::steady_clock::time_point started) {
  const std::string id(idView);
  // The type found by playbackMetadata replaces the one the source was opened with.
  source.MimeType = meta.MIMEType;
  // The size and the file identity are read now because the opener below moves the source away.
  const std::int64_t size = source.Size;
  std::string sourceIdentity = sourceFileIdentity(source.Closers);
  // The opener hands over the source by moving it, so it can deliver it only once, and it refers
  // to a parameter of this function, so it must not be kept. The session gets a fresh context, not
  // that of the request that started it.
  auto session = playback::StartSession(
      *manager, *server,
      [&source](const base::Context&, std::string_view) -> base::Result<playback::MediaSource> {
        return std::move(source);
      },
      base::Context(), id, options);
  if (!session.ok()) return session.error();
  if (options.AdaptiveBuffer && !session->Closers.empty()) {
    // The buffer is looked for only as the first closer; if something else stands there, the event
    // is left out and the session goes on.
    if (const auto* buffer = dynamic_cast<const playback::AdaptiveBufferedReaderAt*>(session->Closers.front().get())) {
      const playback::AdaptiveBufferPolicy& p = buffer->Policy();
      diagnostic("Playback", "AdaptiveBufferPlanned",
                 {{"assetId", id},
                  {"method", method},
                  {"sourceBytes", size},
                  {"durationMs", options.MediaDurationMS},
                  {"pageBytes", p.PageBytes},
                  {"initialBytes", p.InitialBytes},
                  {"capacityBytes", p.CapacityBytes},
                  {"readAheadBytes", p.ReadAheadBytes}});
    }
  }
  // The token is the key in every table here. RecordEmbeddedPlaybackHeartbeat relies on the asset
  // entry, and stopPlaybackLocked reads it for its event.
  playbackSessions->sessions[session->Token] = session->Closers;
  playbackSessions->sessionAssets[session->Token] = id;
  // Left out when no single file was found, so an absent entry means that the identity is unknown.
  if (!sourceIdentity.empty()) playbackSessions->sessionSources[session->Token] = std::move(sourceIdentity);
  diagnostics::Fields f = playbackSessionPolicyFields(options);
  f["assetId"] = id;
  f["method"] = method;
  f["playToSessionMs"] = millisSince(started);
  diagnostic("Playback", "SessionCreated", f);
  return newPlaybackSession(session->Token, session->URL, meta);
}

// Accepts a heartbeat only for a token that was registered for this very asset, then lets the
// Manager decide whether the session still lives.
base::Status Service::RecordEmbeddedPlaybackHeartbeat(std::string_view token, std::string_view id,
                                                      std::uint64_t positionMS, bool playing) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  if (token.empty() || id.empty()) return playback::ErrSessionUnavailable;
  auto known = playbackSessions->sessionAssets.find(std::string(token));
  // A wrong asset gets the same answer as an unknown token. These early refusals send no event,
  // unlike a refusal by the Manager below.
  if (known == playbackSessions->sessionAssets.end() || known->second != id) return playback::ErrSessionUnavailable;
  auto beat = manager->Heartbeat(token, id, positionMS, playing);
  if (!beat.ok()) {
    diagnostic("Playback", "EmbeddedHeartbeatRejected",
               {{"assetId", std::string(id)}, {"reason", playback::SessionUnavailableReason(beat.error())}});
    return beat.error();
  }
  // An accepted heartbeat that did not advance the session, such as a repeated position, succeeds
  // without an event.
  if (beat->Advanced) {
    diagnostic("Playback", "EmbeddedHeartbeat",
               {{"assetId", std::string(id)},
                {"positionMs", positionMS},
                {"lastActivityUnixMs", beat->Snapshot.LastActivity.UnixMilli()}});
  }
  return base::Ok();
}

// Sends the token of the running external playback to its own stop; any other token takes the
// common path.
void Service::StopPlayback(const std::string& token) {
  base::MutexLock held(mu);
  const auto& running = playbackSessions->externalPlayback;
  if (running && !token.empty() && running->token == token) {
    stopExternalPlaybackLocked("Stop");
    return;
  }
  stopPlaybackLocked(token);
}

// Tears down a token with its subtitle sessions and conversion jobs. The caller holds mu. Each
// step tolerates a token it does not know, so stopping twice or stopping an unknown token does no
// harm.
void Service::stopPlaybackLocked(const std::string& tokenRef) {
  const std::string token = tokenRef;  // the caller's string may be a key erased here
  playbackSessionState& ps = *playbackSessions;
  if (!token.empty() && ps.externalPlaybackPreparingToken == token) ps.externalPlaybackPreparingToken.clear();
  // Reported while the asset entry still exists, since the event takes its id from there.
  if (auto a = ps.sessionAssets.find(token); a != ps.sessionAssets.end() && !a->second.empty()) {
    diagnostic("Playback", "SessionRevoked", {{"assetId", a->second}, {"reason", "Stop"}});
  }
  // Collected first, so the map is not being walked while sessions close. Only direct children are
  // found; a child's own children are not followed.
  std::vector<std::string> children;
  for (const auto& [child, parent] : ps.subtitleParents) {
    if (parent == token) children.push_back(child);
  }
  for (const std::string& child : children) {
    manager->Stop(child);
    closeSessionLocked(child);
  }
  // Erasing returns the next position, so the loop advances by exactly one of the two ways. All
  // jobs of the token go; null entries are passed over.
  for (auto it = ps.compatibilityJobs.begin(); it != ps.compatibilityJobs.end();) {
    it = (it->second && it->second->token == token) ? ps.compatibilityJobs.erase(it) : std::next(it);
  }
  // Stop first, then close: a reader still inside the session must not
  // meet a closed file before its token is refused.
  manager->Stop(token);
  closeSessionLocked(token);
}

}  // namespace zelvane::library
