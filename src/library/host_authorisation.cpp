// The background host's way into the library: the key handed out of an
// unlocked library, the unlock with it, and the roots its account must
// read.
#include "library/host_authorisation.h"

#include <algorithm>
#include <atomic>

#include "catalogue/catalogue.h"
#include "library/errors.h"
#include "library/service.h"

namespace zelvane::library {

namespace {
std::atomic<HostKeyWipeHook> wipeHook{nullptr};
}  // namespace

void SetHostKeyWipeHookForTesting(HostKeyWipeHook hook) { wipeHook.store(hook); }

// SessionUnlocked takes mu itself, so it must be asked before mu is held here. A lock may come
// between that check and the MutexLock, so the state is checked again under mu before the master
// key is copied.
base::Result<HostAuthorisationGrant> Service::HostAuthorisation() {
  if (!SessionUnlocked()) return ErrProfileLocked;
  base::MutexLock held(mu);
  if (!catalogue || sessionLocked.load()) return ErrProfileLocked;
  HostAuthorisationGrant grant;
  grant.Key = base::SecretArray<32>::CopyOf(master.view());
  grant.Scope = sessionScope();
  return grant;
}

// Key length and scope name are checked before the key is copied or mu taken, so a 31-byte key or
// an unknown scope leaves the library as it was.
base::Status Service::UnlockHostAuthorisation(base::ByteView key, std::string_view scope) {
  if (key.size() != profile::MasterKey::kSize || (scope != kScopeFull && scope != kScopeFamily)) {
    return ErrInvalidHostAuthorisation;
  }
  profile::MasterKey local = profile::MasterKey::CopyOf(key);
  // The lambda confines mu to the unlock and brings success and failure alike to the wipe below,
  // which then runs with mu released.
  base::Status unlocked = [&]() -> base::Status {
    base::MutexLock held(mu);
    return unlockWithMasterObserved(std::string(scope), false, local, false);
  }();
  local.Clear();
  if (HostKeyWipeHook h = wipeHook.load()) h(local.view());
  return unlocked;
}

base::Result<std::vector<std::string>> Service::BackgroundServiceAccessPaths(const base::Context& ctx) {
  if (!SessionUnlocked()) return ErrProfileLocked;
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto roots = catalogue->ListActiveStorageRoots(ctx);
  if (!roots.ok()) return roots.error();
  std::vector<std::string> paths;
  for (const auto& root : *roots) {
    // The linear search keeps the catalogue's order: "/a", "", "/b", "/a" gives "/a", "/b".
    if (root.Path.empty() || std::find(paths.begin(), paths.end(), root.Path) != paths.end()) continue;
    paths.push_back(root.Path);
  }
  return paths;
}

}  // namespace zelvane::library
