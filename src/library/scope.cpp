/*
 * Keeps the session's scope under its own lock, provides the checks that calls needing the full
 * library make first, and finds out which scope a password opens.
 */
#include "base/error.h"
#include "catalogue/catalogue.h"
#include "library/service.h"

namespace zelvane::library {

LibraryScope Service::sessionScope() {
  base::ReaderMutexLock lock(scopeMu);
  return currentScope;
}

void Service::setSessionScope(LibraryScope scope) {
  base::WriterMutexLock lock(scopeMu);
  currentScope = std::move(scope);
}

void Service::setTaskCatalogue(catalogue::Catalogue* c) {
  base::MutexLock lock(taskMu);
  taskCatalogue.store(c);
}

// The catalogue is tested first, so a locked library reports ErrProfileLocked whatever scope was
// last set.
base::Status Service::requireFullScopeLocked() {
  if (!catalogue) return ErrProfileLocked;
  if (sessionScope() != kScopeFull) return ErrFullScopeRequired;
  return base::Ok();
}

base::Status Service::requireFullLibraryLocked() {
  if (!catalogue || !SessionUnlocked()) return ErrProfileLocked;
  return requireFullScopeLocked();
}

// The full profile is tried first, so a password that opened both would give full scope.
base::Result<Service::authenticated> Service::authenticatePassword(base::ByteView password) {
  auto record = readExact(profilePath, profile::kRecordSize);
  if (!record.ok()) return record.error();
  auto full = profile::Unlock(record->view(), password);
  if (full.ok()) return authenticated{std::string(kScopeFull), std::move(*full)};

  auto credential = readExact(familyPath, profile::kFamilyCredentialSize);
  if (!credential.ok()) {
    // With no Family credential on disk, a wrong password gives the same error as when one exists.
    if (base::Is(credential.error(), base::ErrNotExist)) return profile::ErrAuthenticationFailed;
    return credential.error();
  }
  auto family = profile::UnlockFamily(credential->view(), password);
  if (!family.ok()) return profile::ErrAuthenticationFailed;
  return authenticated{std::string(kScopeFamily), std::move(*family)};
}

}  // namespace zelvane::library
