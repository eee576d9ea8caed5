// Thumbnail frames for remote clients, served only from the encrypted
// cache: a missing, stale or unreadable thumbnail is refused and queued
// for the background job, never made while a client waits.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "library/remote_visibility.h"
#include "library/playlists.h"
#include "library/service.h"
#include "library/thumbnails.h"
#include "servermode/errors.h"
#include "servermode/host.h"
#include "thumbnail/thumbnail.h"

namespace zelvane::library {

namespace {

bool refusedAssetState(std::string_view state) {
  return state == catalogue::kAssetMissing || state == catalogue::kAssetRestored || state == catalogue::kAssetHidden;
}

// A record is current when it was made from the asset's present plaintext and has the shape of a
// version known here: version 1 carries its image inline, version 2 refers to cached frames. Any
// other version leaves shape false and is rejected. The algorithm version is not looked at, so a
// thumbnail from another algorithm still counts as current.
bool remoteThumbnailCurrent(const catalogue::ThumbnailRecord& r, const catalogue::Asset& asset) {
  const auto& p = r.Private;
  if (p.SourceFingerprint != asset.Private.PlaintextSHA256) return false;
  bool shape = false;
  if (p.Version == 1) {
    shape = !p.Image.empty();
  } else if (p.Version == 2) {
    // The durations are compared when the asset's own is known: 60000 against a recorded 59000
    // fails, while an asset duration of 0 accepts whatever the record holds.
    shape = p.CacheVersion == kThumbnailCacheVersion && !p.Frames.empty() &&
            (asset.Private.Facts.DurationMS == 0 || p.SourceDurationMS == asset.Private.Facts.DurationMS);
  }
  return shape && p.MIMEType.starts_with("image/");
}

// The persistence state and the error category of a frame file's status.
std::pair<std::string, std::string> thumbnailCachePersistenceStatClassification(int err) {
  if (err == ENOENT) return {"cache_blob_missing", "NotFound"};
  if (err == EACCES || err == EPERM) return {"cache_blob_unreadable", "PermissionDenied"};
  return {"cache_blob_unreadable", "StatFailed"};
}

}  // namespace

// On success the record is returned with its images still in it, and the caller has to wipe them;
// on refusal they are wiped here. The caller also holds mu and has checked that the catalogue is
// open.
base::Result<catalogue::ThumbnailRecord> Service::currentRemoteThumbnailLocked(
    const base::Context& ctx, std::string_view id, const std::vector<catalogue::Asset>* known) {
  thumbnailResolution r = resolveThumbnailAssetLocked(ctx, id, known);
  // Wiped before the error test, so the refusal below leaves no art behind either; the later steps
  // use other fields of the asset.
  wipeThumbnailArt(r.asset);
  if (r.err || refusedAssetState(r.asset.State)) return servermode::ErrRefused;
  auto record = catalogue->GetThumbnail(ctx, r.canonical);
  if (!record.ok()) return servermode::ErrRefused;
  if (!remoteThumbnailCurrent(*record, r.asset)) {
    wipeThumbnailRecordImages(*record);
    return servermode::ErrRefused;
  }
  return record;
}

// The first call builds the map from index and later calls just look it up, so index must not
// change afterwards. The map is mutable and has no lock of its own, which is why the listing is
// used under mu. The returned reference points into the map and is good for as long as the listing
// is.
const std::vector<std::string>& remoteListing::protectedAt(const std::string& rootID,
                                                          const std::string& relativePath) const {
  if (!protectedByPath) {
    protectedByPath.emplace();
    for (const catalogue::IndexedMedia& e : index) {
      if (e.Private.Kind != catalogue::kMediaIndexProtected || e.Private.AssetID.empty()) continue;
      (*protectedByPath)[playlistPathKey(e.StorageRootID, e.Private.RelativePath)].push_back(e.Private.AssetID);
    }
  }
  // Static, because a reference to it is returned when no protected entry shares the path.
  static const std::vector<std::string> none;
  auto found = protectedByPath->find(playlistPathKey(rootID, relativePath));
  return found == protectedByPath->end() ? none : found->second;
}

bool Service::remoteThumbnailAvailableLocked(const base::Context& ctx, std::string_view id,
                                             const remoteListing* listing) {
  // An unprotected entry's thumbnail may be its protected counterpart's:
  // those are found among the listing's protected entries at its path
  // rather than by reading every asset for each entry of a page.
  std::optional<std::vector<catalogue::Asset>> known;
  if (listing) {
    auto entry = catalogue->GetIndexedMedia(ctx, id);
    if (entry.ok() && entry->Private.Kind == catalogue::kMediaIndexUnprotected) {
      known.emplace();
      for (const std::string& assetID : listing->protectedAt(entry->StorageRootID, entry->Private.RelativePath)) {
        auto a = catalogue->GetAsset(ctx, assetID);
        // An asset that cannot be read is left out, and the lookup goes on with the others.
        if (a.ok()) known->push_back(std::move(*a));
      }
    }
  }
  // The pointer is null when no listing was given or the entry is not an unprotected one. A list
  // that was prepared but came out empty is still passed as a list.
  auto record = currentRemoteThumbnailLocked(ctx, id, known ? &*known : nullptr);
  if (known) {
    for (catalogue::Asset& a : *known) wipeThumbnailArt(a);
  }
  if (!record.ok()) return false;
  wipeThumbnailRecordImages(*record);
  return true;
}

// Explains for the log why a thumbnail cannot be served; it repairs and queues nothing. The fields
// are filled in as far as the lookup gets, so an early return still carries what was learned
// before it.
diagnostics::Fields Service::remoteThumbnailPersistenceFieldsLocked(const base::Context& ctx, std::string_view id) {
  thumbnailResolution r = resolveThumbnailAssetLocked(ctx, id);
  wipeThumbnailArt(r.asset);
  diagnostics::Fields f{{"assetId", std::string(id)},
                        {"persistenceOwner", "windows_server_encrypted_cache"},
                        {"lookupResult", r.path}};
  if (!r.canonical.empty()) f["resolvedAssetId"] = r.canonical;
  if (r.err) {
    f["persistenceState"] = "asset_unavailable";
    return f;
  }
  const auto& facts = r.asset.Private.Facts;
  f["mediaClass"] = remoteMediaTypeWithHint(facts.MediaType, facts.MIMEType);
  f["container"] = base::SimpleLower(base::TrimSpace(facts.Container));
  f["videoCodec"] = base::SimpleLower(base::TrimSpace(facts.VideoCodec));
  f["audioCodec"] = base::SimpleLower(base::TrimSpace(facts.AudioCodec));
  f["protectionState"] = r.asset.State;
  auto record = catalogue->GetThumbnail(ctx, r.canonical);
  if (!record.ok()) {
    f["persistenceState"] = "record_missing";
    return f;
  }
  const auto& p = record->Private;
  f["recordVersion"] = static_cast<std::int64_t>(p.Version);
  f["algorithmVersion"] = p.AlgorithmVersion;
  f["cacheVersion"] = p.CacheVersion;
  f["frameCount"] = static_cast<std::int64_t>(p.Frames.size());
  // Run right here, under the caller's mu.
  catalogue::Catalogue* const cat = catalogue.get();
  // The tests run in a fixed order and the first that fails names the state. A record with both
  // another fingerprint and another cache version is thus reported as source_identity_changed. The
  // frame files are examined last, once the record itself has passed.
  auto state = [&]() -> std::string {
    if (p.SourceFingerprint != r.asset.Private.PlaintextSHA256) return "source_identity_changed";
    if (p.Version == 1 && !p.Image.empty()) return "legacy_inline_record";
    if (p.Version != 2) return "record_version_changed";
    if (p.CacheVersion != kThumbnailCacheVersion) return "cache_version_changed";
    if (facts.DurationMS != 0 && facts.DurationMS != p.SourceDurationMS) return "duration_changed";
    if (p.Frames.empty()) return "record_empty";
    auto settings = cat->GetQUARN7Settings(ctx);
    if (!settings.ok()) return "cache_settings_unavailable";
    for (const catalogue::ThumbnailFrameRef& frame : p.Frames) {
      const std::string root =
          frame.Location == kThumbnailPrimary ? primaryThumbnailCacheRoot(*settings) : fallbackThumbnailCacheRoot();
      // A malformed id names no file: it never reaches a path.
      int err = EINVAL;
      if (thumbnailCacheID(frame.CacheID)) {
        struct stat st {};
        err = ::fstatat(AT_FDCWD, thumbnailFramePath(root, frame.CacheID).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                  ? 0
                  : errno;
      }
      // A malformed id arrives here with EINVAL and is reported as cache_blob_unreadable with
      // StatFailed. The first bad frame ends the walk, so the location and category logged belong
      // to that frame.
      if (err != 0) {
        auto [word, category] = thumbnailCachePersistenceStatClassification(err);
        f["cacheLocation"] = frame.Location;
        f["errorCategory"] = category;
        return word;
      }
    }
    return p.AlgorithmVersion == thumbnail::AlgorithmVersion ? "cache_blobs_present" : "algorithm_upgrade_available";
  }();
  f["persistenceState"] = state;
  // Wiped last, because p refers into this record and the state check above reads its image and
  // frames.
  wipeThumbnailRecordImages(*record);
  return f;
}

// Serves one frame, index 0 to 4, from the encrypted cache. The record passes the currency check,
// an inline version 1 record is first migrated to cached frames, and then the chosen frame is
// read. A failure at any point gives the client a plain refusal, and the reason goes to the log
// where one is recorded.
base::Result<servermode::ThumbnailSource> Service::RemoteThumbnailFrame(const base::Context& ctx,
                                                                        std::string_view mediaIDView, int frame,
                                                                        std::uint64_t epoch, std::string_view scope) {
  if (epoch == 0 || epoch != securityEpoch.load() || frame < 0 || frame > 4 ||
      (scope != kScopeFull && scope != kScopeFamily)) {
    return servermode::ErrRefused;
  }
  const std::string id(mediaIDView);
  base::MutexLock held(mu);
  if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrRefused;
  auto entry = catalogue->GetIndexedMedia(ctx, id);
  if (!entry.ok() || !remoteEntryVisibleLocked(ctx, *entry, scope).ok()) return servermode::ErrRefused;

  auto current = currentRemoteThumbnailLocked(ctx, id);
  if (!current.ok()) {
    diagnostics::Fields f = remoteThumbnailPersistenceFieldsLocked(ctx, id);
    f["frameIndex"] = static_cast<std::int64_t>(frame);
    f["action"] = "regeneration_queued";
    diagnostic("Thumbnail", "RemoteRegenerationQueued", f);
    // The requested id is queued here, while the later branches queue the canonical id, which is
    // not resolved until after this point.
    enqueueThumbnailIDs({id});
    return servermode::ErrRefused;
  }
  catalogue::ThumbnailRecord record = std::move(*current);
  // Holds a reference, so whatever record contains at the moment of return is wiped, including a
  // migrated record that has replaced the first one.
  struct wipeOnExit {
    catalogue::ThumbnailRecord& r;
    ~wipeOnExit() { wipeThumbnailRecordImages(r); }
  } wiping{record};

  // Resolved a second time because the check above hands back just the record, and the steps below
  // need the canonical id and the asset's duration.
  thumbnailResolution r = resolveThumbnailAssetLocked(ctx, id);
  wipeThumbnailArt(r.asset);
  if (r.err) return servermode::ErrRefused;
  if (record.Private.Version == 1) {
    auto migrated = migrateLegacyThumbnailLocked(ctx, record, r.asset.Private.Facts.DurationMS);
    if (!migrated.ok()) return servermode::ErrRefused;
    // The old inline image is wiped before the assignment, since the guard will later see just the
    // record that replaced it.
    wipeThumbnailRecordImages(record);
    record = std::move(*migrated);
  }
  const auto& frames = record.Private.Frames;
  // With three frames stored, index 3 is past the end: it is refused and the asset queued. Index 0
  // on an empty list is refused without queueing.
  if (static_cast<std::size_t>(frame) >= frames.size()) {
    if (frame > 0) enqueueThumbnailIDs({r.canonical});
    return servermode::ErrRefused;
  }
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return servermode::ErrRefused;
  auto png = readThumbnailFrameLocked(r.canonical, *settings, frames[static_cast<std::size_t>(frame)]);
  if (!png.ok()) {
    diagnostics::Fields f = remoteThumbnailPersistenceFieldsLocked(ctx, id);
    f["frameIndex"] = static_cast<std::int64_t>(frame);
    f["action"] = "regeneration_queued";
    f["errorCode"] = thumbnailErrorCode(png.error());
    diagnostic("Thumbnail", "RemoteCacheReadFailed", f);
    enqueueThumbnailIDs({r.canonical});
    return servermode::ErrRefused;
  }
  // The frame is copied into the outgoing string before the buffer is cleared; clearing first
  // would send nothing useful.
  servermode::ThumbnailSource out(std::string(reinterpret_cast<const char*>(png->view().data()), png->size()),
                                  record.Private.MIMEType);
  png->Clear();
  return out;
}

// Repeats the checks made for serving a frame, so a client cannot cause work for an item outside
// its scope. They sit in a block of their own, so mu is released before the queueing call. A
// failure to queue becomes the same refusal.
base::Status Service::QueueRemoteThumbnailRegeneration(const base::Context& ctx, std::string_view mediaIDView,
                                                       std::uint64_t epoch, std::string_view scope) {
  if (epoch == 0 || epoch != securityEpoch.load() || (scope != kScopeFull && scope != kScopeFamily)) {
    return servermode::ErrRefused;
  }
  const std::string id(mediaIDView);
  {
    base::MutexLock held(mu);
    if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrRefused;
    auto entry = catalogue->GetIndexedMedia(ctx, id);
    if (!entry.ok() || !remoteEntryVisibleLocked(ctx, *entry, scope).ok()) return servermode::ErrRefused;
  }
  if (!QueueThumbnailRegeneration(ctx, id).ok()) return servermode::ErrRefused;
  return base::Ok();
}

}  // namespace zelvane::library
