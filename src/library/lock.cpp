#include "catalogue/catalogue.h"
#include "diagnostics/store.h"
#include "library/keys.h"
#include "library/network_mode.h"
#include "library/playback_sessions.h"
#include "library/service.h"
#include "library/thumbnails.h"
#include "playback/manager.h"
#include "playback/server.h"
#include "remoteclient/client.h"
#include "servermode/controller.h"
#include "workspace/launch.h"

namespace zelvane::library {

void Service::networkReset() {
  std::function<void()> cancel;
  std::shared_ptr<remoteclient::Client> client;
  {
    base::MutexLock nl(networkModeMu);
    ++networkMode->networkSequence;
    cancel = std::move(networkMode->networkCancel);
    networkMode->networkCancel = nullptr;
    networkMode->networkTransition = false;
    client = std::move(networkMode->remoteClient);
    networkMode->remoteClient = nullptr;
    networkMode->remoteProbes.clear();
  }
  if (cancel) cancel();
  // After the lock: clearing ends the client's requests and closes its
  // bridge, which waits for the relays in flight.
  if (client) client->clearAuthority();
}

void Service::Lock() {
  {
    // Under sessionMu, so a resume cannot commit across this point.
    base::MutexLock sl(sessionMu);
    sessionLocked.store(true);
    raiseSecurityEpoch();
  }
  {
    base::MutexLock held(mu);
    stopExternalPlaybackLocked("Lock");
    manager->StopAll();
  }
  networkReset();
  {
    auto [bounded, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
    (void)remote->Lock(bounded);
    cancel();
  }
  clearFinalisedCasts();
  base::MutexLock held(mu);
  lock();
}

void Service::BeginSessionLock(const base::Context& ctx) {
  {
    base::MutexLock sl(sessionMu);
    if (!catalogueOpen.load()) return;
    if (sessionLocked.exchange(true)) return;
    raiseSecurityEpoch();
  }
  wipeSearchRows();
  cancelVaultCeremonies("locked");
  networkReset();
  manager->StopAll();
  // A running operation may hold the main lock for minutes; the external
  // player is then left to the full lock that follows.
  if (base::MutexLock held(mu, base::kDeferLock); held.TryLock()) {
    stopExternalPlaybackLocked("Lock");
  }
  (void)remote->Lock(ctx);
  clearFinalisedCasts();
}

base::Result<library::State> Service::ResumeLockedSession(std::string_view password) {
  if (!catalogueOpen.load() || !sessionLocked.load()) return ErrProfileLocked;
  // A full lock may run at any point of the resume (it only waits for mu);
  // the epoch read here tells the commit below whether one did.
  const std::uint64_t startEpoch = securityEpoch.load();
  base::SecretBuffer pw = base::SecretBuffer::CopyOf(base::AsBytes(password));
  auto auth = authenticatePassword(pw.view());
  pw.Clear();
  if (!auth.ok()) return auth.error();
  bool same = false;
  {
    auto verifier = derive(auth->master.view(), kSessionVerifierLabel);
    base::MutexLock sl(sessionMu);
    same = verifier.Equal(unlockVerifier) && !unlockVerifier.IsZero();
  }
  if (!same || !catalogueOpen.load()) return profile::ErrAuthenticationFailed;
  ZV_TRY(unlockRemoteWithMaster(auth->master));
  {
    base::MutexLock sl(sessionMu);
    if (catalogueOpen.load() && sessionLocked.load() && securityEpoch.load() == startEpoch &&
        !unlockVerifier.IsZero()) {
      // The scope first: the session must never be open under the scope it
      // had before.
      setSessionScope(auth->scope);
      sessionLocked.store(false);
      raiseSecurityEpoch();
      return unlockedStateLocked(auth->scope);
    }
  }
  // Locked meanwhile: server mode, just unlocked again, is locked again
  // unless a new unlock has already opened the library.
  if (!SessionUnlocked()) (void)remote->Lock(base::Context());
  return ErrProfileLocked;
}

void Service::lock() {
  {
    base::MutexLock sl(sessionMu);
    catalogueOpen.store(false);
    sessionLocked.store(true);
  }
  setTaskCatalogue(nullptr);
  wipeSearchRows();
  // Waits for a key-link write in flight; later ones find no catalogue.
  setCatalogueHandle(nullptr);
  cancelVaultCeremonies("locked");
  cancelThumbnailJob("locked");
  stopExternalPlaybackLocked("Lock");
  manager->StopAll();
  while (!playbackSessions->sessions.empty()) closeSessionLocked(playbackSessions->sessions.begin()->first);
  for (auto& [id, book] : playbackSessions->bookSessions) {
    if (book.closer) (void)book.closer->Close();
  }
  playbackSessions->bookSessions.clear();
  playbackSessions->inspections.clear();
  {
    base::MutexLock tl(thumbnailMu);
    thumbnails->thumbnailFailures.clear();
  }
  if (catalogue) {
    (void)catalogue->Close();
    catalogue.reset();
  }
  {
    base::MutexLock sl(sessionMu);
    unlockVerifier.Clear();
  }
  master.Clear();
  setSessionScope("");
  mediaKey.Clear();
  clearVaultKeyRing();
  catalogueKey.Clear();
  thumbnailCacheKey.Clear();
}

base::Status Service::Shutdown(const base::Context& ctx) {
  {
    base::MutexLock sl(sessionMu);
    raiseSecurityEpoch();
  }
  networkReset();
  base::Status remoteErr = remote ? remote->Lock(ctx) : base::Ok();
  clearFinalisedCasts();
  {
    base::MutexLock held(mu);
    lock();
  }
  // Background work is joined here, outside the main lock.
  joinExternalObservers();
  joinAdoptionThumbnailTasks();
  joinThumbnailCacheProbe();
  joinThumbnailWorker();
  if (sessionSweeper.joinable()) {
    sessionSweeper.request_stop();
    sessionSweeper.join();
  }
  if (castSweeper.joinable()) {
    castSweeper.request_stop();
    castSweeper.join();
  }
  // The players started from a workspace keep running.
  if (workspaceLauncher) workspaceLauncher->Shutdown();
  base::Status diagErr = developerDiagnostics ? developerDiagnostics->Close() : base::Ok();
  base::Status serverErr = server ? server->Close(ctx) : base::Ok();
  if (!remoteErr.ok()) return remoteErr;
  if (!diagErr.ok()) return diagErr;
  return serverErr;
}

}  // namespace zelvane::library
