// Conversion of Secure Mode files to the Main key: one file's key is
// re-wrapped into a copy beside it, the copy is verified, put in the
// object's place with the former object kept under a backup name, verified
// again, and only then is the backup deleted. The file work runs without
// mu, under the asset's replacement lease, so no reader ever sees a
// half-swapped object.
#include "library/vault_conversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/random.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "crypto/crypto.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "library/keyring.h"
#include "library/leases.h"
#include "library/root_paths.h"
#include "library/roots_availability.h"
#include "library/startup.h"
#include "library/workload.h"
#include "paths/paths.h"
#include "rootid/rootid.h"
#include "storage/storage.h"

namespace zelvane::library {

namespace {

constexpr std::string_view kBackupInfix = ".quarn15-";
constexpr std::string_view kBackupSuffix = ".previous";
constexpr int kBackupAttempts = 16;
constexpr std::size_t kHashPiece = 1 << 20;
constexpr auto kLeaseWaitSlice = std::chrono::milliseconds(250);

bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool cancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

// The folder of a canonical root-relative path in the same form, with its
// trailing separator ("" at the top of the root).
std::string canonicalParent(const std::string& canonical) {
  const std::size_t sep = canonical.rfind('\\');
  return sep == std::string::npos ? std::string() : canonical.substr(0, sep + 1);
}

std::string nativeParent(const std::string& native) {
  const std::size_t slash = native.rfind('/');
  return slash == std::string::npos ? std::string() : native.substr(0, slash);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const VaultConversionResult& r) {
  j = nlohmann::ordered_json::object();
  j["assetId"] = r.AssetID;
  j["converted"] = r.Converted;
  j["payloadBytes"] = r.PayloadBytes;
  j["completedMs"] = r.CompletedMS;
}

void to_json(nlohmann::ordered_json& j, const VaultConversionSummary& s) {
  j = nlohmann::ordered_json::object();
  j["total"] = s.Total;
  j["converted"] = s.Converted;
  j["alreadyMain"] = s.AlreadyMain;
  j["fastModeSkipped"] = s.FastModeSkipped;
  j["failed"] = s.Failed;
  if (s.CompletedUnixMS != 0) j["completedUnixMs"] = s.CompletedUnixMS;
}

base::Result<std::string> conversionBackupPath(const platform::Dir& folder, std::string_view objectName,
                                               base::Reader* random) {
  for (int attempt = 0; attempt < kBackupAttempts; ++attempt) {
    std::array<std::uint8_t, 8> draw{};
    ZV_TRY(base::ReadRandom(random, draw));
    std::string name = std::string(objectName) + std::string(kBackupInfix) + base::HexEncode(draw) +
                       std::string(kBackupSuffix);
    auto info = folder.Lstat(name);
    if (!info.ok() && base::Is(info.error(), base::ErrNotExist)) return name;
  }
  return ErrBackupNameCollision;
}

std::string_view conversionBackupObject(std::string_view name) {
  constexpr std::size_t kTail = kBackupInfix.size() + 16 + kBackupSuffix.size();
  if (name.size() <= kTail || !name.ends_with(kBackupSuffix)) return {};
  const std::string_view tail = name.substr(name.size() - kTail);
  if (!tail.starts_with(kBackupInfix) || !lowerHex(tail.substr(kBackupInfix.size(), 16))) return {};
  return name.substr(0, name.size() - kTail);
}

void syncVaultDirectory(const platform::Dir& folder) { (void)folder.Sync(); }

namespace {

// The folder of the conversion marks in the library's data folder.
constexpr std::string_view kConversionMarks = "conversion-marks";

base::Result<platform::Dir> openConversionMarks(const std::string& baseDir, bool create) {
  const std::string path = base::JoinPath(baseDir, std::string(kConversionMarks));
  if (create) {
    if (base::Status made = base::MakeDirs(path, 0700); !made.ok()) return made.error();
    (void)base::SyncDir(baseDir);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", path, errno);
  return platform::Dir(base::Fd(fd), path);
}

}  // namespace

base::Status Service::markConversion(const std::string& assetID) {
  auto marks = openConversionMarks(baseDir, true);
  if (!marks.ok()) return marks.error();
  auto file = marks->OpenFile(assetID, O_WRONLY | O_CREAT, 0600);
  if (!file.ok()) return file.error();
  if (base::Status st = file->Sync(); !st.ok()) return st;
  if (base::Status st = file->Close(); !st.ok()) return st;
  return marks->Sync();
}

void Service::clearConversionMark(const std::string& assetID) {
  auto marks = openConversionMarks(baseDir, false);
  if (!marks.ok()) return;
  if (marks->Remove(assetID).ok()) (void)marks->Sync();
}

std::vector<std::string> Service::conversionMarks() {
  std::vector<std::string> out;
  auto marks = openConversionMarks(baseDir, false);
  if (!marks.ok()) return out;
  auto names = marks->Names();
  if (!names.ok()) return out;
  for (const std::string& n : *names) {
    if (catalogue::validID(n)) out.push_back(n);
  }
  return out;
}

base::Status verifyConvertedPath(const base::Context& ctx, const platform::Dir& folder, std::string_view name,
                                 const cryptofile::Key& mainKey, const cryptofile::RewrapResult& rewrap) {
  auto file = folder.OpenFile(name, O_RDONLY);
  if (!file.ok()) return file.error();
  auto size = file->Size();
  if (!size.ok()) return size.error();
  auto opened = cryptofile::Open(&*file, *size, mainKey);
  if (!opened.ok()) return opened.error();
  auto header = (*opened)->Header();
  base::Status verified = (*opened)->VerifyWithProgress(ctx, nullptr);
  (void)(*opened)->Close();
  // A cancelled verification proves nothing either way; it stays the
  // caller's cancellation so a run over many items can stop on it.
  if (!verified.ok() && cancellation(verified.error())) return verified.error();
  if (!header.ok() || !verified.ok() || !(*header == rewrap.Header)) return cryptofile::ErrAuthenticationFailed;
  if (rewrap.PayloadOffset < 0 || rewrap.PayloadLength != *size - rewrap.PayloadOffset) {
    return cryptofile::ErrInvalidFormat;
  }

  crypto::Sha256Hasher hasher;
  base::Bytes piece(kHashPiece);
  std::int64_t off = rewrap.PayloadOffset;
  const std::int64_t end = rewrap.PayloadOffset + rewrap.PayloadLength;
  while (off < end) {
    if (base::Error err = ctx.Err()) return err;
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - off, kHashPiece));
    base::IOResult r = base::ReadFullAt(*file, base::MutableByteView(piece.data(), want), off);
    if (r.err) return r.err;
    hasher.Update(base::ByteView(piece.data(), want));
    off += static_cast<std::int64_t>(want);
  }
  const crypto::Digest digest = hasher.Final();
  if (!base::ConstantTimeEqual(digest, rewrap.PayloadSHA256)) return cryptofile::ErrAuthenticationFailed;
  return base::Ok();
}

base::Result<Service::conversionKeys> Service::vaultConversionKeys(std::string_view keyID) {
  conversionKeys keys;
  bool haveMain = false, haveSource = false;
  {
    base::ReaderMutexLock vl(vaultMu);
    for (const vaultMediaKey& e : keyRing->vaultKeys) {
      if (!haveMain && e.role == catalogue::kVaultRoleVault) {
        keys.mainID = e.idString;
        keys.main = cryptofile::Key::CopyOf(e.key.view());
        haveMain = true;
      }
      if (!haveSource && e.idString == keyID) {
        keys.source = cryptofile::Key::CopyOf(e.key.view());
        haveSource = true;
      }
    }
  }
  // The copies wipe themselves on every way out.
  if (!haveMain || !haveSource || keys.main.IsZero() || keys.source.IsZero()) return ErrNeedsKeyFromAnotherComputer;
  return keys;
}

void Service::conversionSeam(int step) {
  if (conversionStep) conversionStep(step);
}

VaultConversionOutcome Service::ConvertAssetToMain(const base::Context& ctx, std::string_view assetID) {
  VaultConversionOutcome out;
  criticalWorkGuard critical{beginCriticalMediaWork()};
  if (!SessionUnlocked()) {
    out.err = ErrProfileLocked;
    return out;
  }
  if (sessionScope() != kScopeFull) {
    out.err = ErrFullScopeRequired;
    return out;
  }
  if (!catalogue::validID(assetID)) {
    out.err = catalogue::ErrInvalidRecord;
    return out;
  }
  // Held until the call returns: every reader of the asset waits, and no
  // reader sees the object while it is swapped. A reader may hold the asset
  // for a whole playback, so the wait goes in slices and ends with the
  // caller's cancellation or a lock.
  std::shared_ptr<base::Closer> lease;
  while (!(lease = mediaLeases->tryAcquireReplacement(assetID, kLeaseWaitSlice))) {
    if (base::Error err = ctx.Err()) {
      out.err = err;
      return out;
    }
    if (!SessionUnlocked()) {
      out.err = ErrProfileLocked;
      return out;
    }
  }

  catalogue::Asset asset;
  std::optional<base::Result<catalogue::StorageRoot>> root;
  {
    base::MutexLock held(mu);
    if (base::Status st = requireFullLibraryLocked(); !st.ok()) {
      out.err = st.error();
      return out;
    }
    auto got = catalogue->GetAsset(ctx, assetID);
    if (!got.ok()) {
      out.err = got.error();
      return out;
    }
    asset = std::move(*got);
    if (asset.Private.ProtectionMode == "fast") {
      out.err = ErrFastModeNotConvertible;
      return out;
    }
    root = catalogue->GetStorageRoot(ctx, asset.StorageRootID);
  }
  if (!root->ok()) {
    out.err = root->error();
    return out;
  }
  const catalogue::StorageRoot& rootRecord = root->value();
  if (rootRecord.Unavailable || !rootRecord.Active) {
    out.err = ErrConversionStorageUnavailable;
    return out;
  }

  // The object and every file of its conversion live in the object's own
  // folder (a relinked object may lie anywhere in its root), reached once
  // through the confinement layer.
  auto store = storage::NewLocalFileStorage(rootRecord.Path);
  if (!store.ok()) {
    out.err = store.error();
    return out;
  }
  const std::string rel = protectedRelativeForAsset(asset);
  auto canonical = storage::CanonicalBelowRoot(rel);
  if (!canonical.ok()) {
    out.err = canonical.error();
    return out;
  }
  const std::string native = paths::ToNative(*canonical);
  auto confined = platform::ConfinedRoot::Open(store->Root());
  if (!confined.ok()) {
    out.err = confined.error();
    return out;
  }
  std::string objectName;
  auto folder = confined->OpenParent(native, &objectName);
  if (!folder.ok()) {
    out.err = folder.error();
    return out;
  }
  auto object = folder->OpenFile(objectName, O_RDONLY);
  if (!object.ok()) {
    out.err = object.error();
    return out;
  }
  auto size = object->Size();
  if (!size.ok()) {
    out.err = size.error();
    return out;
  }

  std::string keyID;
  {
    auto opened = openProtectedWithKeyRing(ctx, &*object, *size, asset.ID);
    if (!opened.ok()) {
      out.err = opened.error();
      return out;
    }
    keyID = opened->keyID;
    (void)opened->file->Close();
  }
  auto keys = vaultConversionKeys(keyID);
  if (!keys.ok()) {
    out.err = keys.error();
    return out;
  }
  if (keyID == keys->mainID) {
    out.result = VaultConversionResult{asset.ID, false, 0, clock->NowUnixMilli()};
    out.err = ErrAlreadyMainKey;
    return out;
  }

  conversionSeam(10);
  auto free = workspaceFreeSpace(folder->path());
  if (!free.ok() || *free < static_cast<std::uint64_t>(*size) + kConversionMargin) {
    out.err = ErrConversionSpace;
    return out;
  }

  conversionSeam(11);
  // Registered while it is made, so the sweep of orphan temporaries at an
  // unlock meanwhile (it runs under mu, this does not) leaves it alone.
  std::string tempName;
  std::optional<storage::TempFile> temp;
  {
    base::MutexLock cl(conversionMu);
    auto made = store->CreateTempSibling(rel);
    if (!made.ok()) {
      out.err = made.error();
      return out;
    }
    temp.emplace(std::move(*made));
    tempName = std::string(lastElement(temp->relativePath));
    conversionTemporaries.emplace(asset.StorageRootID, tempName);
  }

  bool installed = false;
  bool armed = false;
  bool marked = false;
  std::string backupName;
  // Every way out from here: an armed rollback puts the former object back
  // (deleting what stands at the object path only while the backup is still
  // there to replace it), and a temporary never installed is deleted.
  struct exitGuard {
    std::function<void()> run;
    ~exitGuard() { run(); }
  } onExit{[&] {
    if (armed) {
      conversionSeam(0);
      if (folder->Lstat(backupName).ok()) {
        if (folder->Lstat(objectName).ok()) (void)folder->Remove(objectName);
        (void)folder->RenameNoReplace(backupName, *folder, objectName);
      }
      syncVaultDirectory(*folder);
    }
    if (!installed) {
      (void)temp->file.Close();
      (void)folder->Remove(tempName);
    }
    // The mark stays only while a backup may still stand in the folder.
    if (marked) {
      auto backupLeft = backupName.empty() ? base::Result<platform::EntryInfo>(base::ErrNotExist)
                                           : folder->Lstat(backupName);
      if (!backupLeft.ok() && base::Is(backupLeft.error(), base::ErrNotExist)) clearConversionMark(asset.ID);
    }
    base::MutexLock cl(conversionMu);
    conversionTemporaries.erase({asset.StorageRootID, tempName});
  }};

  conversionSeam(12);
  auto rewrap = cryptofile::RewrapPreamble(ctx, &*object, *size, cryptofile::WriteSeeker(&temp->file), keys->source,
                                           keys->main, nullptr, nullptr);
  (void)object->Close();
  if (!rewrap.ok()) {
    out.err = rewrap.error();
    return out;
  }
  conversionSeam(13);
  if (base::Status st = temp->file.Sync(); !st.ok()) {
    out.err = base::Errorf("library: flush converted temporary: %w", st.error());
    return out;
  }
  if (base::Status st = temp->file.Close(); !st.ok()) {
    out.err = base::Errorf("library: close converted temporary: %w", st.error());
    return out;
  }
  conversionSeam(14);
  if (base::Status st = verifyConvertedPath(ctx, *folder, tempName, keys->main, *rewrap); !st.ok()) {
    out.err = st.error();
    return out;
  }
  conversionSeam(15);
  if (base::Error err = ctx.Err()) {
    out.err = err;
    return out;
  }
  // A library locked meanwhile keeps its files as they are: nothing has
  // been moved yet.
  if (!SessionUnlocked()) {
    out.err = ErrProfileLocked;
    return out;
  }
  conversionSeam(16);
  auto backup = conversionBackupPath(*folder, objectName);
  if (!backup.ok()) {
    out.err = backup.error();
    return out;
  }
  // Left in the data folder until no backup remains, so that an unlock
  // after a crash knows to look for one.
  if (base::Status st = markConversion(asset.ID); !st.ok()) {
    out.err = base::Errorf("library: mark conversion in progress: %w", st.error());
    return out;
  }
  marked = true;
  conversionSeam(17);
  if (base::Status st = folder->RenameNoReplace(objectName, *folder, *backup); !st.ok()) {
    out.err = base::Errorf("library: preserve original before conversion: %w", st.error());
    return out;
  }
  backupName = std::move(*backup);
  armed = true;
  conversionSeam(19);
  if (base::Status st = folder->RenameNoReplace(tempName, *folder, objectName); !st.ok()) {
    out.err = base::Errorf("library: install converted object: %w", st.error());
    return out;
  }
  installed = true;
  conversionSeam(20);
  syncVaultDirectory(*folder);
  conversionSeam(21);
  if (base::Status st = verifyConvertedPath(base::WithoutCancel(ctx), *folder, objectName, keys->main, *rewrap);
      !st.ok()) {
    out.err = st.error();
    return out;
  }
  conversionSeam(22);
  if (base::Status st = folder->Remove(backupName); !st.ok()) {
    out.err = base::Errorf("library: retire verified conversion backup: %w", st.error());
    return out;
  }
  armed = false;
  conversionSeam(23);
  syncVaultDirectory(*folder);

  conversionSeam(24);
  {
    // Written without mu: the published handle's lock keeps a lock from
    // closing the catalogue under the write, which is skipped once the
    // catalogue is gone. Bookkeeping only: its failure changes nothing.
    catalogue::AssetVaultKeyRecord link;
    link.AssetID = asset.ID;
    link.Private.Version = 1;
    link.Private.KeyID = keys->mainID;
    link.Private.LastAuthenticatedUnixMS = clock->NowUnixMilli();
    link.Private.Source = "marker";
    base::MutexLock hl(catalogueHandleMu);
    if (catalogueHandle) (void)catalogueHandle->PutAssetVaultKey(base::WithoutCancel(ctx), std::move(link));
  }
  out.result = VaultConversionResult{asset.ID, true, static_cast<std::uint64_t>(rewrap->PayloadLength),
                                     clock->NowUnixMilli()};
  return out;
}

VaultConversionRun Service::ConvertAllVaultAssetsToMain(const base::Context& ctx) {
  VaultConversionRun run;
  criticalWorkGuard critical{beginCriticalMediaWork()};
  std::vector<catalogue::Asset> assets;
  {
    base::MutexLock held(mu);
    if (base::Status st = requireFullLibraryLocked(); !st.ok()) {
      run.err = st.error();
      return run;
    }
    auto listed = catalogue->ListAssets(ctx);
    if (!listed.ok()) {
      run.err = listed.error();
      return run;
    }
    assets = std::move(*listed);
  }
  for (const catalogue::Asset& a : assets) {
    if (a.Private.ProtectionMode == "fast") {
      ++run.summary.FastModeSkipped;
      // Its object needs no key, but its sidecar is sealed under the key
      // that was Main when it was written; a sidecar that cannot be
      // rewritten now stays as it is, and the scan counts it for its key.
      if (base::Error err = ctx.Err()) {
        run.err = err;
        return run;
      }
      if (base::Status st = resealFastSidecar(ctx, a.ID); !st.ok() && base::Is(st.error(), ErrProfileLocked)) {
        run.err = st.error();
        return run;
      }
      continue;
    }
    ++run.summary.Total;
    VaultConversionOutcome one = ConvertAssetToMain(ctx, a.ID);
    if (!one.err) {
      ++run.summary.Converted;
    } else if (base::Is(one.err, ErrAlreadyMainKey)) {
      ++run.summary.AlreadyMain;
    } else if (base::Error c = ctx.Err(); (c && base::Is(one.err, c)) || base::Is(one.err, ErrProfileLocked)) {
      // Cancelled, or the library was locked: every item left would fail
      // the same way, so the run ends with the counts so far.
      run.err = one.err;
      return run;
    } else {
      ++run.summary.Failed;
    }
  }
  run.summary.CompletedUnixMS = clock->NowUnixMilli();
  return run;
}

base::Status Service::resealFastSidecar(const base::Context& ctx, const std::string& assetID) {
  base::MutexLock held(mu);
  if (!catalogue || !SessionUnlocked()) return ErrProfileLocked;
  // Read again under mu: a restore or a deletion since the list was taken
  // leaves no sidecar to write.
  auto asset = catalogue->GetAsset(ctx, assetID);
  if (!asset.ok()) return asset.error();
  if (asset->Private.ProtectionMode != "fast" || asset->State != catalogue::kAssetConcealed) return base::Ok();
  auto root = catalogue->GetStorageRoot(ctx, asset->StorageRootID);
  if (!root.ok()) return root.error();
  if (root->Unavailable || !root->Active) return ErrConversionStorageUnavailable;
  auto object = confinedRootPath(root->Path, protectedRelativeForAsset(*asset));
  if (!object.ok()) return object.error();
  struct stat st {};
  if (::lstat(object->c_str(), &st) != 0) return base::PathErr("lstat", *object, errno);
  if (!S_ISREG(st.st_mode)) return base::PathErr("lstat", *object, ENOENT);
  return writeFastPortabilityMetadata(*object, *asset);
}

// ---- Resume: the backup of a conversion interrupted after it was made ----

base::Status Service::restoreConversionBackupsLocked(const base::Context& ctx, ResumeReport& report) {
  // Only a conversion that may have left its object under a backup name
  // leaves a mark; without one no folder is listed.
  const std::vector<std::string> marked = conversionMarks();
  if (marked.empty()) return base::Ok();
  auto roots = catalogue->ListActiveStorageRoots(ctx);
  if (!roots.ok()) return roots.error();
  auto assets = catalogue->ListAssets(ctx);
  if (!assets.ok()) return assets.error();
  std::map<std::string, const catalogue::Asset*, std::less<>> assetsByID;
  for (const catalogue::Asset& a : *assets) assetsByID[a.ID] = &a;
  std::map<std::string, const catalogue::StorageRoot*, std::less<>> rootsByID;
  for (const catalogue::StorageRoot& r : *roots) rootsByID[r.ID] = &r;
  std::optional<std::vector<rootid::Volume>> volumes;
  std::map<std::string, probedRoot> probedRoots;

  for (const std::string& id : marked) {
    if (base::Error err = ctx.Err()) return err;
    // An item no longer listed, or never convertible, has no backup that
    // could be proved to be its object.
    auto known = assetsByID.find(id);
    if (known == assetsByID.end() || known->second->Private.ProtectionMode == "fast") {
      clearConversionMark(id);
      continue;
    }
    const catalogue::Asset& asset = *known->second;
    auto canonical = storage::CanonicalBelowRoot(protectedRelativeForAsset(asset));
    if (!canonical.ok()) {
      clearConversionMark(id);
      continue;
    }
    // A root that is not there now keeps the mark for a later unlock.
    auto listed = rootsByID.find(asset.StorageRootID);
    if (listed == rootsByID.end()) continue;
    auto probed = probedRoots.find(listed->first);
    if (probed == probedRoots.end()) {
      if (!volumes) volumes = mountedVolumesOrNone();
      probed = probedRoots.emplace(listed->first, probeStorageRoot(ctx, *volumes, *listed->second)).first;
    }
    if (!probed->second.available) continue;
    auto confined = platform::ConfinedRoot::Open(probed->second.root.Path);
    if (!confined.ok()) continue;

    auto left = [&](std::string_view reason) {
      ++report.Skipped;
      report.Records.push_back(ResumeRecord{"conversion_backup", asset.ID, "", "skipped", std::string(reason)});
      diagnostic("Startup", "ConversionBackupKept", {{"assetId", asset.ID}, {"reason", std::string(reason)}});
    };
    auto reasonOf = [](const base::Error& err) -> std::string_view {
      if (base::Is(err, ErrNeedsKeyFromAnotherComputer)) return "key_missing";
      if (base::ErrnoOf(err) != 0) return "retryable";
      return "conflict";
    };
    // A conversion still at work on the asset holds this lease; it is never
    // waited for under mu. Held over the look and the mark's removal, so a
    // conversion cannot begin in between.
    std::shared_ptr<base::Closer> lease =
        mediaLeases->tryAcquireReplacement(asset.ID, std::chrono::steady_clock::duration::zero());
    if (!lease) {
      left("lease_busy");
      continue;
    }
    const std::string native = paths::ToNative(*canonical);
    const std::string objectName(lastElement(*canonical));
    auto folder = confined->OpenDir(nativeParent(native));
    if (!folder.ok()) continue;
    auto names = folder->Names();
    if (!names.ok()) continue;
    const probedRoot& root = probed->second;
    bool backupKept = false;
    for (const std::string& name : *names) {
      if (conversionBackupObject(name) != objectName) continue;
      const std::string backupRel = canonicalParent(*canonical) + name;
      auto objectInfo = folder->Lstat(objectName);
      if (objectInfo.ok()) {
        // The conversion was installed: the backup is no longer needed
        // once the object in place proves to be the asset.
        base::Status proved = verifyKnownAsset(ctx, *canonical, root.root, asset);
        if (!proved.ok()) {
          if (cancellation(proved.error())) return proved.error();
          left(reasonOf(proved.error()));
          backupKept = true;
          continue;
        }
        if (folder->Remove(name).ok()) {
          syncVaultDirectory(*folder);
          ++report.Completed;
          diagnostic("Startup", "ConversionBackupRemoved", {{"assetId", asset.ID}});
        } else {
          left("retryable");
          backupKept = true;
        }
        continue;
      }
      backupKept = true;
      if (!base::Is(objectInfo.error(), base::ErrNotExist)) {
        left("retryable");
        continue;
      }
      // The conversion stopped between moving the object aside and
      // installing its copy: the backup goes back, but only for a live
      // item whose object it proves to be.
      if (asset.State != catalogue::kAssetEncrypted && asset.State != catalogue::kAssetMissing) {
        left("conflict");
        continue;
      }
      base::Status proved = verifyKnownAsset(ctx, backupRel, root.root, asset);
      if (!proved.ok()) {
        if (cancellation(proved.error())) return proved.error();
        left(reasonOf(proved.error()));
        continue;
      }
      if (!folder->RenameNoReplace(name, *folder, objectName).ok()) {
        left("retryable");
        continue;
      }
      backupKept = false;
      syncVaultDirectory(*folder);
      ++report.Completed;
      diagnostic("Startup", "ConversionBackupRestored", {{"assetId", asset.ID}});
    }
    if (!backupKept) clearConversionMark(id);
  }
  return base::Ok();
}

}  // namespace zelvane::library
