// The gate every operation of the LAN server's authority passes first (the
// security epoch, the request's scope) and the operations that are not
// about media: the password check that signs sessions in and the desktop's
// active scope.
#include "catalogue/catalogue.h"
#include "library/remote_visibility.h"
#include "library/service.h"
#include "profile/profile.h"
#include "servermode/errors.h"

namespace zelvane::library {

bool Service::IsUnlocked(std::uint64_t epoch) const {
  // No lock: a server asks this while it holds its own lock, and a long run
  // may hold mu for minutes. The epoch read again after the flags means
  // that no lock or unlock passed between the reads; the catalogue is
  // present while catalogueOpen is set.
  if (epoch == 0 || epoch != securityEpoch.load()) return false;
  if (!catalogueOpen.load() || sessionLocked.load()) return false;
  return epoch == securityEpoch.load();
}

base::Result<LibraryScope> Service::AuthenticateLibraryScope(const base::Context& ctx, base::ByteView password,
                                                             std::uint64_t epoch) {
  if (ctx.Done()) return servermode::ErrRefused;
  if (epoch == 0 || epoch != securityEpoch.load()) return servermode::ErrUnavailable;
  profile::MasterKey expected;
  {
    base::MutexLock held(mu);
    if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrUnavailable;
    expected = master.Clone();
  }
  // The password wraps are slow to open (Argon2id): mu is not held meanwhile.
  auto auth = authenticatePassword(password);
  if (!auth.ok()) {
    if (base::Is(auth.error(), profile::ErrAuthenticationFailed)) return servermode::ErrAuthenticationFailed;
    return servermode::ErrRefused;
  }
  // Both keys wipe themselves on every way out.
  if (!auth->master.Equal(expected) || ctx.Done()) return servermode::ErrRefused;
  base::MutexLock held(mu);
  if (!catalogue || epoch != securityEpoch.load() || !master.Equal(auth->master)) return servermode::ErrUnavailable;
  return auth->scope == kScopeFamily ? std::string(kScopeFamily) : std::string(kScopeFull);
}

base::Status Service::VerifyPassword(const base::Context& ctx, base::ByteView password, std::uint64_t epoch) {
  auto scope = AuthenticateLibraryScope(ctx, password, epoch);
  if (!scope.ok()) return scope.error();
  return base::Ok();
}

LibraryScope Service::ActiveLibraryScope() {
  return sessionScope() == kScopeFamily ? std::string(kScopeFamily) : std::string(kScopeFull);
}

base::Status Service::remoteEntryVisibleLocked(const base::Context& ctx, const catalogue::IndexedMedia& entry,
                                               std::string_view scope) {
  if (scope == kScopeFamily) {
    auto byID = catalogue->FamilyVisible(ctx, entry.ID);
    bool visible = byID.ok() && *byID;
    if (!visible && !entry.Private.AssetID.empty()) {
      auto byAsset = catalogue->FamilyVisible(ctx, entry.Private.AssetID);
      visible = byAsset.ok() && *byAsset;
    }
    if (!visible) return servermode::ErrRefused;
  }
  const auto& p = entry.Private;
  if (p.Unavailable || p.PendingReview || p.ReviewDismissed) return servermode::ErrRefused;
  auto policy = remoteVisibilityPolicyLocked(ctx);
  if (!policy.ok() || !policy->rootVisible(entry.StorageRootID)) return servermode::ErrRefused;
  return base::Ok();
}

}  // namespace zelvane::library
