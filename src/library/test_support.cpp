/*
 * Gives tests a way to set up, run and inspect the parts of the service that its public interface
 * keeps to itself. Most of it forwards to one service method, taking the main lock first where the
 * test should not have to. Other calls place state directly, such as a thumbnail job or a playback
 * session, so a test needs no real worker or player. The helpers at the end build on these calls
 * to open protected content and read it back whole, so tests can compare plaintext.
 */
#include "library/test_support.h"

#include "library/playback.h"

#include "catalogue/catalogue.h"
#include "cryptofile/reader.h"
#include "jobs/engine.h"
#include "library/asset_view.h"
#include "library/assets_open.h"
#include "library/import_job.h"
#include "library/keyring.h"
#include "library/playback_sessions.h"
#include "library/roots_availability.h"
#include "library/roots_refresh.h"
#include "library/search.h"
#include "library/thumbnails.h"
#include "library/workload.h"
#include "playback/source.h"
#include "rootid/rootid.h"

namespace zelvane::library {

void ServiceTestAccess::setScope(Service& s, LibraryScope scope) { s.setSessionScope(std::move(scope)); }

// The service gets a bare pointer and does not own the catalogue. The test keeps it alive until it
// attaches another one or null.
void ServiceTestAccess::setTaskCatalogue(Service& s, catalogue::Catalogue* c) { s.setTaskCatalogue(c); }

std::function<void()> ServiceTestAccess::beginCriticalMediaWork(Service& s) { return s.beginCriticalMediaWork(); }

void ServiceTestAccess::setThumbnailJob(Service& s, bool cancellable, std::function<void()> cancel) {
  base::MutexLock lock(s.thumbnailMu);
  // A reference to the service's own slot, so the assignment below replaces the job there. No
  // worker is started: the job is state alone, and it stays "generating" until something changes
  // it.
  auto& job = s.thumbnails->thumbnailJob;
  job = std::make_shared<thumbnailJobState>();
  job->StatusState = "generating";
  job->StatusCancellable = cancellable;
  // Kept for the service to call later; nothing is cancelled here.
  job->cancelCurrent = std::move(cancel);
}

void ServiceTestAccess::setThumbnailCurrentAsset(Service& s, const std::string& assetID) {
  base::MutexLock lock(s.thumbnailMu);
  // Without a job there is nowhere to put the asset and the call does nothing, so setThumbnailJob
  // has to come first.
  if (s.thumbnails->thumbnailJob) s.thumbnails->thumbnailJob->CurrentAsset = assetID;
}

std::string ServiceTestAccess::thumbnailState(Service& s) {
  base::MutexLock lock(s.thumbnailMu);
  // An empty string means that there is no job.
  return s.thumbnails->thumbnailJob ? s.thumbnails->thumbnailJob->StatusState : "";
}

// Reports which keys are zero without handing out key bytes. The main lock is held throughout, so
// the four keys it guards are seen at one moment.
ServiceTestAccess::keyState ServiceTestAccess::keys(Service& s) {
  base::MutexLock held(s.mu);
  // The last two values, false and 0, are filled in below under the locks that guard them.
  keyState k{s.master.IsZero(), s.catalogueKey.IsZero(), s.mediaKey.IsZero(), s.thumbnailCacheKey.IsZero(), false, 0};
  {
    // The inner block releases the session lock before the vault lock is taken, so these two are
    // never held together here.
    base::MutexLock sl(s.sessionMu);
    k.verifierZero = s.unlockVerifier.IsZero();
  }
  // Counting only reads the ring, so a shared lock is enough.
  base::ReaderMutexLock vl(s.vaultMu);
  k.ringSize = s.keyRing->vaultKeys.size();
  return k;
}

std::vector<std::string> ServiceTestAccess::ringRoles(Service& s) {
  std::vector<std::string> out;
  // The roles keep the order of the ring and any repeats, so a test can check the order as well as
  // the content.
  for (const auto& e : s.vaultKeyRingCopy()) out.push_back(e.role);
  return out;
}

cryptofile::Key ServiceTestAccess::mediaKey(Service& s) {
  base::MutexLock held(s.mu);
  // The copy is made before the lock is released, so the test's key stays usable after the service
  // replaces or clears its own.
  return cryptofile::Key::CopyOf(s.mediaKey.view());
}

base::Status ServiceTestAccess::loadRing(Service& s, const cryptofile::Key& initial) {
  base::MutexLock held(s.mu);
  return s.loadVaultKeyRing(base::Context(), initial);
}

void ServiceTestAccess::addSession(Service& s, const std::string& token, std::shared_ptr<base::Closer> closer) {
  base::MutexLock held(s.mu);
  // Closers add up under one token, while the asset entry below is overwritten. Two calls with the
  // same token therefore leave two closers but one asset.
  s.playbackSessions->sessions[token].push_back(std::move(closer));
  s.playbackSessions->sessionAssets[token] = "asset";
}

std::size_t ServiceTestAccess::sessionCount(Service& s) {
  base::MutexLock held(s.mu);
  // Adds the sizes of both maps, so one session from addSession counts as 2. The sum is zero only
  // when both are empty, which exposes an entry left behind in either.
  return s.playbackSessions->sessions.size() + s.playbackSessions->sessionAssets.size();
}

// Called without taking the main lock here, unlike the session helpers above.
void ServiceTestAccess::sweep(Service& s) { s.sweepGoneSessions(); }

base::Status ServiceTestAccess::verifyKnownAsset(Service& s, std::string_view rel, const catalogue::StorageRoot& root,
                                                 const catalogue::Asset& asset) {
  base::MutexLock held(s.mu);
  return s.verifyKnownAsset(base::Context(), rel, root, asset);
}

base::Result<PlaybackSession> ServiceTestAccess::startPlayback(Service& s, const base::Context& ctx,
                                                               std::string_view assetID) {
  base::MutexLock held(s.mu);
  return s.startPlaybackLocked(ctx, assetID, {});
}

base::Status ServiceTestAccess::requireVisible(Service& s, const base::Context& ctx, std::string_view id) {
  // No lock is taken here, nor in the three media user calls that follow, whereas
  // mediaUserOrDefault further down takes the main lock.
  return s.requireVisibleLocked(ctx, id);
}

base::Result<catalogue::MediaUserRecord> ServiceTestAccess::getMediaUser(Service& s, const base::Context& ctx,
                                                                         std::string_view id) {
  return s.getMediaUserLocked(ctx, id);
}

base::Status ServiceTestAccess::putMediaUser(Service& s, const base::Context& ctx, catalogue::MediaUserRecord r) {
  return s.putMediaUserLocked(ctx, std::move(r));
}

base::Result<std::vector<catalogue::MediaUserRecord>> ServiceTestAccess::listMediaUsers(Service& s,
                                                                                        const base::Context& ctx) {
  return s.listMediaUsersLocked(ctx);
}

base::Result<ServiceTestAccess::openedThroughRing> ServiceTestAccess::openWithKeyRing(Service& s,
                                                                                      const base::Context& ctx,
                                                                                      const base::ReaderAt* r,
                                                                                      std::int64_t size,
                                                                                      std::string_view assetID) {
  // The reader is passed as a bare pointer, so the caller keeps it alive for as long as it uses
  // the opened file.
  auto o = s.openProtectedWithKeyRing(ctx, r, size, assetID);
  if (!o.ok()) return o.error();
  // The parts are matched by position: file, key ID, then source. Moving them hands ownership to
  // the test.
  return openedThroughRing{std::move(o->file), std::move(o->keyID), std::move(o->source)};
}

base::Result<std::string> ServiceTestAccess::resolveMediaIdentity(Service& s, const base::Context& ctx,
                                                                  std::string_view id) {
  base::MutexLock held(s.mu);
  return s.resolveMediaIdentityLocked(ctx, id);
}

base::Result<catalogue::MediaUserRecord> ServiceTestAccess::mediaUserOrDefault(Service& s, const base::Context& ctx,
                                                                               std::string_view identity) {
  base::MutexLock held(s.mu);
  return s.mediaUserOrDefaultLocked(ctx, identity);
}

base::Result<std::pair<std::vector<AssetView>, std::int64_t>> ServiceTestAccess::searchLocked(
    Service& s, const base::Context& ctx, const SearchRequest& r) {
  base::MutexLock held(s.mu);
  // Dereferences the service's own catalogue, so that must be open before this is called.
  auto page = s.searchAssetsWithCatalogue(ctx, *s.catalogue, r);
  if (!page.ok()) return page.error();
  return std::make_pair(std::move(page->items), page->total);
}

jobOutcome ServiceTestAccess::processJob(Service& s, const base::Context& ctx, jobs::Engine& engine,
                                         const jobs::Record& job, const fileProgressReporter* reporter,
                                         const processJobOptions& o) {
  base::MutexLock held(s.mu);
  return s.processJobLocked(ctx, engine, job, reporter, o);
}

base::Status ServiceTestAccess::cancelJob(Service& s, const base::Context& ctx, jobs::Engine& engine,
                                          std::string_view id, std::string_view rootID) {
  base::MutexLock held(s.mu);
  return s.cancelJobLocked(ctx, engine, id, rootID);
}

base::Result<ServiceTestAccess::openedForTest> ServiceTestAccess::openAsset(Service& s, const base::Context& ctx,
                                                                            std::string_view id) {
  base::MutexLock held(s.mu);
  // The lock covers the opening only. It is released on return, so the test reads the file without
  // it.
  return s.openAsset(ctx, id);
}

std::pair<catalogue::StorageRoot, bool> ServiceTestAccess::probeStorageRoot(Service& s,
                                                                            const std::vector<rootid::Volume>& v,
                                                                            const catalogue::StorageRoot& root) {
  // The test supplies the list of volumes, so it can describe drives that the machine does not
  // have.
  auto p = s.probeStorageRoot(base::Context(), v, root);
  return {p.root, p.available};
}

base::Result<catalogue::StorageRoot> ServiceTestAccess::ensureStorageRoot(Service& s, const std::string& path,
                                                                          bool allowPromotion,
                                                                          const std::string& taskID) {
  base::MutexLock held(s.mu);
  return s.ensureStorageRootForTaskLocked(base::Context(), path, allowPromotion, taskID);
}

RefreshResult ServiceTestAccess::markRootUnavailable(Service& s, const catalogue::StorageRoot& root) {
  base::MutexLock held(s.mu);
  // This call and the two refreshes below each pass a new context, so a test has no way to cancel
  // them.
  return s.markRootUnavailableLocked(base::Context(), root);
}

RefreshResult ServiceTestAccess::refreshRoot(Service& s, bool review, const catalogue::StorageRoot& root) {
  base::MutexLock held(s.mu);
  return s.refreshRootLocked(base::Context(), review, root);
}

RefreshResult ServiceTestAccess::refreshAll(Service& s, std::string_view trigger) {
  base::MutexLock held(s.mu);
  return s.refreshAllLocked(base::Context(), trigger);
}

namespace {

// A whole file in uneven pieces, so chunk boundaries fall inside reads.
base::Bytes readWhole(const base::ReaderAt& file) {
  base::Bytes out;
  // Reads start at 0, 7777, 15554 and so on, so they do not line up with chunks whose size is a
  // power of two.
  std::vector<std::uint8_t> buf(7777);
  // The loop has no end condition of its own: it stops at the first error, and a reader has to
  // report the end of the file as one.
  for (std::int64_t off = 0;;) {
    base::IOResult r = file.ReadAt(buf, off);
    // The bytes are kept before the error is looked at, because the last piece may arrive together
    // with the end of file. For 10000 bytes the second read brings 2223, which would otherwise be
    // lost.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    off += static_cast<std::int64_t>(r.n);
    if (r.err) {
      // Another error fails the test, but the bytes read so far are still returned.
      EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err.Text();
      break;
    }
  }
  return out;
}

}  // namespace

base::Bytes readAssetPlaintext(Service& s, const std::string& id) {
  auto opened = ServiceTestAccess::openAsset(s, base::Context(), id);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().Text());
  // The failure is already recorded above, so the empty result only lets the caller go on; by
  // itself it looks the same as an empty asset.
  if (!opened.ok()) return {};
  base::Bytes out = readWhole(*opened->file);
  // Closed only after the whole file has been read, and a failing close fails the test too.
  for (auto& c : opened->closers) EXPECT_TRUE(c->Close().ok());
  return out;
}

base::Result<base::Bytes> readThroughKeyRing(Service& s, base::ByteView container) {
  // This reader lives only as long as the call, so the content is read out in full here and
  // returned as bytes, not as an open file.
  base::BytesReader r(container);
  auto got =
      ServiceTestAccess::openWithKeyRing(s, base::Context(), &r, static_cast<std::int64_t>(container.size()), "");
  // Returned without failing the test, so a caller can expect a container that the ring cannot
  // open.
  if (!got.ok()) return got.error();
  return readWhole(*got->file);
}

}  // namespace zelvane::library
