#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <span>
#include <string_view>

#include "base/format.h"
#include "base/fs.h"
#include "catalogue/catalogue.h"
#include "catalogue/existing.h"
#include "library/keys.h"
#include "library/service.h"
#include "servermode/controller.h"
#include "servermode/friendly_name.h"

namespace zelvane::library {

namespace {



// True when path would land inside dataDir: the nearest folder of path that
// exists, resolved through its links, is dataDir or lies below it. Device
// and inode decide, so neither a link nor a second mount of the same folder
// slips past.
bool insideFolder(const std::string& path, const std::string& dataDir) {
  struct stat data;
  if (::stat(dataDir.c_str(), &data) < 0) return false;
  auto abs = base::Absolute(path);
  if (!abs.ok()) return false;
  std::string dir = base::DirName(*abs);
  struct stat st;
  while (::stat(dir.c_str(), &st) < 0) {
    if (dir == "/") return false;
    dir = base::DirName(dir);
  }
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return false;
  for (std::string d = resolved;; d = base::DirName(d)) {
    if (::stat(d.c_str(), &st) == 0 && st.st_dev == data.st_dev && st.st_ino == data.st_ino) return true;
    if (d == "/" || d.empty()) return false;
  }
}

constexpr const char* kCatalogueFiles[] = {"", "-wal", "-shm", "-journal"};

// A catalogue left in the data folder without its profile (the profile was
// removed by hand, say) is sealed under a master key that is gone; a new
// profile cannot open it, and creating over it would fail for good. The
// server's state file, sealed under a key derived from the same master key,
// is in the same place. Both are moved aside under a name of their own, the
// catalogue with its log, rather than deleted: the old profile, put back,
// would still open them.
base::Status setAsideWithoutProfile(const std::string& path, std::span<const char* const> suffixes,
                                    base::WallTime now) {
  struct stat st;
  bool any = false;
  for (const char* suffix : suffixes) {
    if (::lstat((path + suffix).c_str(), &st) == 0) any = true;
  }
  if (!any) return base::Ok();
  const std::string aside =
      path + ".without-profile-" +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  for (const char* suffix : suffixes) {
    const std::string from = path + suffix;
    if (::lstat(from.c_str(), &st) < 0) continue;
    // The shared-memory index is rebuilt from the log; it is not moved.
    if (std::string_view(suffix) == "-shm") {
      (void)base::RemoveIfExists(from);
      continue;
    }
    if (::rename(from.c_str(), (aside + suffix).c_str()) < 0) {
      return base::Errorf("library: set aside a file without its profile: %w", base::PathErr("rename", from, errno));
    }
  }
  return base::SyncDir(base::DirName(path));
}

constexpr const char* kStateFileOnly[] = {""};

// Undoes a create that did not finish: the files it made go, so that the
// next create starts from an empty folder again.
void removeCreatedFiles(const std::string& profilePath, const std::string& recoveryPath,
                        const std::string& cataloguePath, const std::string& statePath, bool profileWritten) {
  if (profileWritten) (void)base::RemoveIfExists(profilePath);
  for (const char* suffix : kCatalogueFiles) (void)base::RemoveIfExists(cataloguePath + suffix);
  (void)base::RemoveIfExists(statePath);
  (void)base::SyncDir(base::DirName(profilePath));
  (void)base::RemoveIfExists(recoveryPath);
  (void)base::SyncDir(base::DirName(recoveryPath));
}

}  // namespace

base::Result<library::State> Service::CreateProfile(std::string_view password, const std::string& recoveryPath) {
  base::MutexLock held(mu);
  struct stat st;
  if (::stat(profilePath.c_str(), &st) == 0) return ErrProfileExists;
  if (errno != ENOENT) return base::PathErr("stat", profilePath, errno);
  if (!recoveryPath.starts_with("/")) return ErrRecoveryPathNotAbsolute;
  // Whoever can read the data folder would otherwise hold the profile and
  // the secret that opens it side by side.
  if (insideFolder(recoveryPath, baseDir)) return ErrRecoveryInDataFolder;

  base::SecretBuffer pw = base::SecretBuffer::CopyOf(base::AsBytes(password));
  auto created = profile::Create(pw.view(), wrapParams, nullptr);
  if (!created.ok()) return created.error();
  const std::string cataloguePath = base::JoinPath(baseDir, "catalogue.sqlite3");
  const std::string statePath = base::JoinPath(baseDir, servermode::kStateFileName);
  ZV_TRY(setAsideWithoutProfile(cataloguePath, kCatalogueFiles, clock->WallNow()));
  ZV_TRY(setAsideWithoutProfile(statePath, kStateFileOnly, clock->WallNow()));
  // All or nothing: a create that fails at any step below takes back what
  // it wrote, the recovery file included (it would open no library, and it
  // would stand in the way of the next create with the same path).
  if (base::Status s = writeExclusive(recoveryPath, created->RecoveryFile.view(), 0600); !s.ok()) {
    return base::Errorf("library: save recovery file: %w", s.error());
  }
  if (base::Status s = writeExclusive(profilePath, created->Record, 0600); !s.ok()) {
    removeCreatedFiles(profilePath, recoveryPath, cataloguePath, statePath, false);
    return base::Errorf("library: save profile: %w", s.error());
  }
  base::Status opened = unlockWithMasterObserved(std::string(kScopeFull), false, created->Key, true);
  if (!opened.ok()) {
    removeCreatedFiles(profilePath, recoveryPath, cataloguePath, statePath, true);
    return opened.error();
  }
  return unlockedStateLocked(std::string(kScopeFull));
}

base::Result<library::State> Service::Unlock(std::string_view password) {
  diagnostic("Startup", "PasswordVerificationStarted", {{"uiThread", false}});
  const base::SteadyTime started = clock->SteadyNow();
  struct stat st;
  if (::stat(profilePath.c_str(), &st) < 0) {
    if (errno == ENOENT) return ErrProfileMissing;
    return base::PathErr("stat", profilePath, errno);
  }
  // The password check costs an Argon2id derivation; it reads files only,
  // so it runs before the main lock is taken and nothing waits behind it.
  base::SecretBuffer pw = base::SecretBuffer::CopyOf(base::AsBytes(password));
  auto auth = authenticatePassword(pw.view());
  pw.Clear();
  if (!auth.ok()) {
    diagnostic("Startup", "PasswordVerificationFailed",
               {{"elapsedMs", clock->MillisSince(started)}, {"uiThread", false}});
    return auth.error();
  }
  diagnostic("Startup", "PasswordVerificationCompleted",
             {{"elapsedMs", clock->MillisSince(started)}, {"uiThread", false}});
  base::MutexLock held(mu);
  ZV_TRY(unlockWithMasterObserved(auth->scope, true, auth->master, false));
  return unlockedStateLocked(auth->scope);
}

base::Result<library::State> Service::Recover(const std::string& recoveryPath) {
  base::MutexLock held(mu);
  if (!recoveryPath.starts_with("/")) return ErrRecoveryPathNotAbsolute;
  auto record = readExact(profilePath, profile::kRecordSize);
  if (!record.ok()) return record.error();
  auto file = readExact(recoveryPath, profile::kRecoveryFileSize);
  if (!file.ok()) return file.error();
  auto master = profile::Recover(record->view(), file->view());
  if (!master.ok()) return master.error();
  ZV_TRY(unlockWithMasterObserved(std::string(kScopeFull), false, *master, false));
  return unlockedStateLocked(std::string(kScopeFull));
}

base::Status Service::ChangePassword(std::string_view currentPassword, std::string_view newPassword) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto record = readExact(profilePath, profile::kRecordSize);
  if (!record.ok()) return record.error();
  base::SecretBuffer current = base::SecretBuffer::CopyOf(base::AsBytes(currentPassword));
  base::SecretBuffer next = base::SecretBuffer::CopyOf(base::AsBytes(newPassword));
  if (auto family = readExact(familyPath, profile::kFamilyCredentialSize); family.ok()) {
    if (profile::UnlockFamily(family->view(), next.view()).ok()) return ErrFamilyPasswordSame;
  }
  auto changed = profile::ChangePassword(record->view(), current.view(), next.view(), wrapParams, nullptr);
  if (!changed.ok()) return changed.error();
  return replaceFile(profilePath, *changed, 0600);
}

base::Status Service::unlockWithMasterObserved(const LibraryScope& scope, bool observed,
                                               const profile::MasterKey& masterKey, bool createCatalogue) {
  profile::MasterKey m = masterKey.Clone();
  if (catalogue) {
    // An unlock over an open library: the full lock alone leaves server
    // mode unlocked, which would refuse the unlock below it.
    lock();
    (void)remote->Lock(base::Context());
  }

  auto catalogueKeyTmp = derive(m.view(), kCatalogueKeyLabel);
  auto mediaWrap = derive(m.view(), kMediaWrapKeyLabel);
  thumbnailCacheKey = derive(m.view(), kThumbnailCacheKeyLabel);

  base::SteadyTime t = clock->SteadyNow();
  if (observed) diagnostic("Startup", "CatalogueOpenStarted", {{"uiThread", false}});
  catalogue::OpenOptions oo;
  oo.clock = clock;
  // A profile that exists has a catalogue: one that is gone, empty or
  // damaged is reported, never replaced by an empty library. Only a new
  // profile's first opening makes it.
  const std::string cataloguePath = base::JoinPath(baseDir, "catalogue.sqlite3");
  auto opened = createCatalogue ? catalogue::OpenWithOptions(cataloguePath, catalogueKeyTmp, oo)
                                : catalogue::OpenExisting(cataloguePath, catalogueKeyTmp, oo);
  if (!opened.ok()) {
    catalogueKeyTmp.Clear();
    thumbnailCacheKey.Clear();
    return opened.error();
  }
  const bool migrationRan = (*opened)->OpenedFromSchemaVersion() != catalogue::kSchemaVersion;
  if (observed) {
    diagnostic("Startup", "CatalogueOpenCompleted",
               {{"elapsedMs", clock->MillisSince(t)}, {"migrationRan", migrationRan}, {"uiThread", false}});
    diagnostic("Startup", "MigrationCheckCompleted", {{"migrationRan", migrationRan}, {"uiThread", false}});
    t = clock->SteadyNow();
    diagnostic("Startup", "DerivedDataLoadStarted", {{"uiThread", false}});
  }
  catalogue = std::shared_ptr<catalogue::Catalogue>(std::move(*opened));
  catalogueKey = std::move(catalogueKeyTmp);

  auto closeCatalogue = [&] {
    mu.AssertHeld();  // runs inside this function's hold of mu
    (void)catalogue->Close();
    catalogue.reset();
    catalogueKey.Clear();
    thumbnailCacheKey.Clear();
  };

  {
    cryptofile::Key initial = cryptofile::Key::CopyOf(mediaWrap.view());
    mediaWrap.Clear();
    if (base::Status s = loadVaultKeyRing(base::Context(), initial); !s.ok()) {
      closeCatalogue();
      return s;
    }
  }
  master = m.Clone();
  setSessionScope(scope);

  auto undoAfterRing = [&] {
    mu.AssertHeld();  // runs inside this function's hold of mu
    closeCatalogue();
    mediaKey.Clear();
    clearVaultKeyRing();
    master.Clear();
    // Every reader of the scope first requires an open catalogue, but an
    // unlock that failed leaves no scope behind either.
    setSessionScope("");
  };
  if (base::Status s = migrateLegacyTagsLocked(base::Context()); !s.ok()) {
    undoAfterRing();
    return s;
  }
  if (base::Status s = unlockRemoteWithMaster(m); !s.ok()) {
    undoAfterRing();
    return s;
  }
  if (base::Status s = ensureLocalVaultDevice(base::Context()); !s.ok()) {
    undoAfterRing();
    (void)remote->Lock(base::Context());
    return s;
  }
  {
    auto verifier = derive(m.view(), kSessionVerifierLabel);
    base::MutexLock sl(sessionMu);
    unlockVerifier = std::move(verifier);
  }
  catalogueOpen.store(true);
  setTaskCatalogue(catalogue.get());
  setCatalogueHandle(catalogue);
  if (observed) {
    diagnostic("Startup", "DerivedDataLoadCompleted", {{"elapsedMs", clock->MillisSince(t)}, {"uiThread", false}});
  }
  sessionLocked.store(false);
  raiseSecurityEpoch();
  return base::Ok();
}

std::string Service::friendlyServerName() {
  base::Result<std::string> host = hostName ? hostName() : [] () -> base::Result<std::string> {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) < 0) return base::SyscallErr("gethostname", errno);
    return std::string(buf);
  }();
  if (!host.ok()) return "Zelvane";
  std::string name = servermode::CleanFriendlyName(*host + " Zelvane");
  return name.empty() ? "Zelvane" : name;
}

base::Status Service::unlockRemoteWithMaster(const profile::MasterKey& masterKey) {
  auto stateKey = derive(masterKey.view(), kServerStateKeyLabel);
  base::Status s = remote->Unlock(friendlyServerName(), stateKey);
  stateKey.Clear();
  return s;
}

}  // namespace zelvane::library
