// The Service's side of the Fast Mode sidecar: writing it beside an object,
// reading it with every ring key, rebuilding the item from it and adopting
// that item into the catalogue.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/creation_hook.h"
#include "base/file.h"
#include "base/fs.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/settings.h"
#include "diagnostics/value.h"
#include "library/asset_view.h"
#include "library/error_category.h"
#include "library/errors.h"
#include "library/fast_portability.h"
#include "library/keyring.h"
#include "library/keys.h"
#include "library/recovery_progress.h"
#include "library/root_paths.h"
#include "library/roots_refresh.h"
#include "library/service.h"
#include "paths/paths.h"
#include "platform/confine.h"

namespace zelvane::library {

namespace {

constexpr std::string_view kCategory = "FastPortability";

// The object's folder, opened from its absolute path (links in the folder's
// own path are the user's and are followed); the sidecar is then reached
// through this descriptor without following a link.
base::Result<platform::Dir> openObjectFolder(const std::string& objectPath) {
  const std::string folder = base::DirName(objectPath);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", folder, errno);
  return platform::Dir(base::Fd(fd), folder);
}

// Creates the sidecar exclusively through the folder's descriptor, written,
// flushed and followed by a flush of the folder; removed again on failure.
base::Status createSidecar(const platform::Dir& dir, const std::string& name, base::ByteView blob) {
  auto f = dir.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!f.ok()) return f.error();
  auto fail = [&](base::Error err) -> base::Status {
    (void)f->Close();
    (void)dir.Remove(name);
    return err;
  };
  // The mode is meant as given, not narrowed or widened by the umask; a
  // drive without permission bits refuses the change, which is no reason
  // to lose the sidecar.
  if (base::Fchmod(f->fd(), 0600) < 0 && errno != EPERM && errno != ENOTSUP) {
    return fail(base::PathErr("chmod", dir.PathOf(name), errno));
  }
  if (base::IOResult w = f->Write(blob); w.err) return fail(w.err);
  if (base::Status s = f->Sync(); !s.ok()) return fail(s.error());
  if (base::Status s = f->Close(); !s.ok()) {
    (void)dir.Remove(name);
    return s;
  }
  if (base::Status s = dir.Sync(); !s.ok()) {
    (void)dir.Remove(name);
    return s;
  }
  return base::Ok();
}

// Replaces the sidecar whole through "name.new" in the same folder, by the
// folder's descriptor: the sidecar is never missing on the way, a rename
// over a link replaces the link and never its target, and a drive without
// permission bits (FAT, exFAT) is no reason to fail, as for a new one.
base::Status replaceSidecar(const platform::Dir& dir, const std::string& name, base::ByteView blob) {
  const std::string next = name + ".new";
  if (auto stale = dir.Lstat(next); stale.ok()) ZV_TRY(dir.Remove(next));
  ZV_TRY(createSidecar(dir, next, blob));
  if (::renameat(dir.fd(), next.c_str(), dir.fd(), name.c_str()) != 0) {
    const int e = errno;
    (void)dir.Remove(next);
    return base::PathErr("rename", dir.PathOf(name), e);
  }
  return dir.Sync();
}

// The whole sidecar, checked on its descriptor to be a regular file of at
// most the largest blob before anything is read; a file that grows while
// it is read is refused too.
base::Result<base::SecretBuffer> readSidecar(const platform::Dir& dir, const std::string& name) {
  auto f = dir.OpenFile(name, O_RDONLY);
  if (!f.ok()) {
    if (base::Is(f.error(), platform::ErrNotRegular) || base::ErrnoOf(f.error()) == ELOOP) {
      return catalogue::ErrInvalidRecord;
    }
    return f.error();
  }
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return base::PathErr("stat", dir.PathOf(name), errno);
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxFastSidecarBytes) return catalogue::ErrInvalidRecord;
  base::SecretBuffer buf(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  while (have < buf.size()) {
    base::IOResult r = f->Read(buf.span().subspan(have));
    have += r.n;
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) break;
      return r.err;
    }
  }
  if (have > static_cast<std::size_t>(st.st_size)) return catalogue::ErrInvalidRecord;
  buf.Shrink(have);
  return buf;
}

}  // namespace

base::Status Service::writeFastPortabilityMetadata(const std::string& objectPath, const catalogue::Asset& asset) {
  auto record = fastPortabilityRecordForAsset(asset);
  if (!record.ok()) return record.error();

  base::Result<base::Bytes> blob = ErrNeedsKeyFromAnotherComputer;
  {
    std::vector<vaultMediaKey> ring = vaultKeyRingCopy();
    for (const vaultMediaKey& e : ring) {
      if (e.role != catalogue::kVaultRoleVault) continue;
      blob = sealFastSidecar(*record, e.key.view(), fastSidecarRandom);
      break;
    }
  }
  if (!blob.ok()) return blob.error();

  const std::string path = objectPath + std::string(kFastSidecarSuffix);
  const std::string name = base::BaseName(path);
  auto failed = [&](const base::Error& err) -> base::Status {
    diagnostic(std::string(kCategory), "MetadataWriteFailed",
               {{"assetId", asset.ID}, {"errorCategory", errorCategory(err)}});
    return err;
  };
  auto dir = openObjectFolder(objectPath);
  if (!dir.ok()) return failed(dir.error());
  base::Status written = base::Ok();
  if (auto info = dir->Lstat(name); info.ok()) {
    written = replaceSidecar(*dir, name, *blob);
  } else if (base::Is(info.error(), base::ErrNotExist)) {
    written = createSidecar(*dir, name, *blob);
  } else {
    written = info.error();
  }
  if (!written.ok()) return failed(written.error());
  diagnostic(std::string(kCategory), "MetadataWritten",
             {{"assetId", asset.ID},
              {"version", 1},
              {"granularity", "per_protected_object"},
              {"minimumState", "identity_name_path_media_profile_size_fingerprint_regions"}});
  return base::Ok();
}

base::Result<fastPortabilityRead> Service::readFastPortabilityMetadata(const base::Context& ctx,
                                                                       const std::string& objectPath) {
  const std::string objectName = base::BaseName(objectPath);
  const std::string name = objectName + std::string(kFastSidecarSuffix);
  auto notFound = [&](const base::Error& err) -> base::Error {
    if (base::Is(err, base::ErrNotExist)) diagnostic(std::string(kCategory), "MetadataNotFound", {{"protectedBasename", objectName}});
    return err;
  };
  auto dir = openObjectFolder(objectPath);
  if (!dir.ok()) return notFound(dir.error());
  auto info = dir->Lstat(name);
  if (!info.ok()) return notFound(info.error());
  if (!info->IsRegular() || info->size > kMaxFastSidecarBytes) return catalogue::ErrInvalidRecord;
  auto blob = readSidecar(*dir, name);
  if (!blob.ok()) return blob.error();
  diagnostic(std::string(kCategory), "MetadataFound",
             {{"protectedBasename", objectName}, {"bytes", static_cast<std::int64_t>(blob->size())}});

  std::vector<vaultMediaKey> ring = vaultKeyRingCopy();
  base::Error last;
  for (const vaultMediaKey& e : ring) {
    if (ctx.Done()) return ctx.Err();
    const secureblob::Key key = fastSidecarKey(e.key.view());
    auto plain = secureblob::Open(blob->view(), base::AsBytes(kFastPortabilityLabel), key);
    if (!plain.ok()) {
      last = plain.error();
      continue;
    }
    decodedFastPortability decoded = decodeFastPortabilityRecord(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    plain->Clear();
    base::Status valid = decoded.err ? base::Status(decoded.err) : validateFastPortabilityRecord(decoded.record);
    if (!valid.ok()) {
      diagnostic(std::string(kCategory), "MetadataParseFailed", {{"version", decoded.record.Version}});
      return catalogue::ErrInvalidRecord;
    }
    if (!base::EqualFold(decoded.record.ProtectedBasename, objectName)) {
      diagnostic(std::string(kCategory), "MediaSetBindingFailed",
                 {{"assetId", decoded.record.AssetID}, {"reason", "protected_object_identity_mismatch"}});
      return ErrProtectedMediaMismatch;
    }
    diagnostic(std::string(kCategory), "MetadataAuthenticated",
               {{"assetId", decoded.record.AssetID}, {"version", decoded.record.Version}, {"vaultKeyMatch", true}});
    return fastPortabilityRead{e.idString, std::move(decoded.record)};
  }
  diagnostic(std::string(kCategory), "MetadataAuthenticationFailed",
             {{"protectedBasename", objectName}, {"keyCandidates", static_cast<std::int64_t>(ring.size())}});
  if (!last) return ErrNeedsKeyFromAnotherComputer;
  return last;
}

base::Result<portableFastMedia> Service::portableFastAsset(const base::Context& ctx, const std::string& objectPath,
                                                           std::string_view storageRootID,
                                                           std::string_view protectedRelativePath) {
  auto read = readFastPortabilityMetadata(ctx, objectPath);
  if (!read.ok()) return read.error();
  catalogue::Asset asset = assetFromFastPortabilityRecord(read->record, storageRootID, protectedRelativePath);
  if (auto verified = verifyFastMovedCandidate(objectPath, asset); !verified.ok()) {
    diagnostic(std::string(kCategory), "MediaSetBindingFailed",
               {{"assetId", asset.ID}, {"reason", "fingerprint_or_region_mismatch"}});
    return ErrProtectedMediaMismatch;
  }
  diagnostic(std::string(kCategory), "MediaSetBindingVerified",
             {{"assetId", asset.ID}, {"binding", "opaque_identity_fingerprint_and_regions"}});
  return portableFastMedia{read->keyID, std::move(asset)};
}

base::Result<AssetView> Service::adoptPortableFastMedia(const base::Context& ctx, std::string_view assetID,
                                                        const std::string& objectPath, const std::string& rootPath,
                                                        std::string_view relativePath,
                                                        const RecoveryProgressFunc& progress, bool queueThumbnails) {
  // The row must name this very object under this root: a relative path
  // that climbs out, or one that leads to another file, would leave the
  // catalogue pointing elsewhere.
  auto rel = paths::CanonicalRelative(relativePath);
  if (!rel.ok() || *rel == ".") return ErrPathOutsideRoot;
  auto joined = confinedRootPath(rootPath, *rel);
  if (!joined.ok()) return joined.error();
  if (!paths::SameAbsolute(*joined, objectPath)) return ErrPathOutsideRoot;

  const std::string provisionalRoot = catalogue::NewID();
  auto portable = portableFastAsset(ctx, objectPath, provisionalRoot, *rel);
  if (!portable.ok()) return portable.error();
  catalogue::Asset asset = std::move(portable->asset);
  if (asset.ID != assetID) return ErrProtectedMediaMismatch;
  if (progress) {
    RecoveryProgress p;
    p.Operation = "readd";
    p.Phase = "adding_catalogue";
    p.Detail = "Adding authenticated Fast Protect media to the private catalogue";
    p.Name = asset.Private.OriginalName;
    progress(p);
  }

  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  if (auto existing = catalogue->GetAsset(ctx, asset.ID); existing.ok() && existing->State != catalogue::kAssetHidden) {
    return ErrProtectedMediaPresent;
  }
  auto root = ensureStorageRootForTaskLocked(ctx, rootPath, false, "");
  if (!root.ok()) return root.error();
  asset.StorageRootID = root->ID;
  asset.Private.ProtectedPath = *rel;
  auto tombstones = catalogue->ListMediaTombstones(ctx);
  if (!tombstones.ok()) return tombstones.error();
  std::vector<std::string> dropped;
  for (const catalogue::MediaTombstone& t : *tombstones) {
    if (t.Private.AssetID == asset.ID) dropped.push_back(t.ID);
  }
  ZV_TRY(catalogue->RecoverProtectedAssetAndIndex(ctx, asset, indexedProtected(asset), dropped));
  AssetView view = assetView(asset);
  diagnostic(std::string(kCategory), "LocalFastPlanReconstructed", {{"assetId", asset.ID}, {"importResult", "adopted"}});

  if (queueThumbnails) {
    base::MutexLock tasks(adoptionThumbnailMu);
    // Tasks that have ended are joined here: each sets its flag as its
    // last step.
    std::erase_if(adoptionThumbnailTasks, [](adoptionThumbnailTask& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    adoptionThumbnailTasks.push_back({std::jthread([this, view, done] {
                                        enqueueAutomaticThumbnails({view});
                                        done->store(true);
                                      }),
                                      done});
  }
  return view;
}

void Service::joinAdoptionThumbnailTasks() {
  std::vector<adoptionThumbnailTask> tasks;
  {
    base::MutexLock held(adoptionThumbnailMu);
    tasks.swap(adoptionThumbnailTasks);
  }
  for (adoptionThumbnailTask& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace zelvane::library
