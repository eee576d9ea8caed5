// The folder restore run and the checks every restore path shares. The
// journals of Fast Mode and Secure Mode own the on-disk steps of one file;
// the run walks the folder record, checkpoints every entry, checks each
// restored file twice and hands the restored assets to the finalisation.
#include "library/folder_restore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/format.h"
#include "base/io.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "crypto/crypto.h"
#include "cryptofile/errors.h"
#include "fastconceal/conceal.h"
#include "fastconceal/errors.h"
#include "fastconceal/plan.h"
#include "library/error_category.h"
#include "library/folder_assets.h"
#include "library/folder_plan.h"
#include "library/remote_open.h"
#include "library/restore_finalise.h"
#include "library/restore_waiting.h"
#include "library/root_paths.h"
#include "library/roots_refresh.h"
#include "library/service.h"
#include "library/workload.h"
#include "paths/paths.h"
#include "platform/acl.h"
#include "platform/confine.h"
#include "platform/creation_mode.h"
#include "storage/storage.h"

namespace zelvane::library {

// The first four keys are written on every call, the rest only when they hold something, so a
// reader must take a missing key as empty, false or zero. A run that ended early therefore has no
// completedUnixMs.
void to_json(nlohmann::ordered_json& j, const FolderRestoreResult& r) {
  j = nlohmann::ordered_json::object();
  j["rootId"] = r.RootID;
  j["restored"] = r.Restored;
  j["unresolved"] = r.Unresolved;
  j["state"] = r.State;
  if (!r.RestoredNames.empty()) j["restoredNames"] = r.RestoredNames;
  if (!r.CleanupPerformed.empty()) j["cleanupPerformed"] = r.CleanupPerformed;
  if (r.ZelvaneRemoved) j["zelvaneRemoved"] = true;
  if (r.CompletedUnixMS != 0) j["completedUnixMs"] = r.CompletedUnixMS;
}

namespace {

// One read while hashing a restored file, 1,048,576 bytes. The context is checked once per piece,
// so a larger value makes a cancel wait longer.
constexpr std::size_t kVerifyPiece = 1 << 20;

bool fastMode(const catalogue::Asset& a) { return a.Private.ProtectionMode == "fast"; }

// A missing entry, a link in its place or anything but a regular file is
// not the restored file; other failures say nothing about its identity.
bool notTheFile(const base::Error& err) {
  // ELOOP is what opening a link without following it reports, so it counts as a wrong entry here
  // and not as a failure to read.
  const int e = base::ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR || e == ELOOP || base::Is(err, platform::ErrSymlink) ||
         base::Is(err, platform::ErrNotRegular);
}


}  // namespace

// Makes one level only: the parent must already exist, because OpenParent fails otherwise. Callers
// with nested folders have to come from the top down. A folder that is already there is success,
// which lets an interrupted run repeat this step.
base::Status ensureRestoredDirectory(const std::string& rootPath, std::string_view relativeDirectory) {
  if (auto joined = confinedRootPath(rootPath, relativeDirectory); !joined.ok()) return joined.error();
  auto canonical = paths::CanonicalRelative(relativeDirectory);
  if (!canonical.ok()) return ErrPathOutsideRoot;
  if (*canonical == ".") return base::Ok();
  auto root = platform::ConfinedRoot::Open(rootPath);
  if (!root.ok()) return root.error();
  const std::string native = paths::ToNative(*canonical);
  std::string leaf;
  auto parent = root->OpenParent(native, &leaf);
  if (!parent.ok()) return parent.error();
  auto info = parent->Lstat(leaf);
  if (info.ok()) {
    // Only an ordinary folder of the same kind as the rest is accepted; a
    // link, a file or a device in its place is someone else's entry.
    return info->IsDir() ? base::Ok() : base::Status(storage::ErrDestinationExists);
  }
  // Only a clear does-not-exist answer leads on to creating the folder. Any other failure, such as
  // a denied lookup, goes back to the caller, since the name may well be taken.
  if (base::ErrnoOf(info.error()) != ENOENT) return info.error();
  // A name that differs only in letter case from a sibling would make a
  // twin the catalogue cannot tell apart.
  auto names = parent->Names();
  if (!names.ok()) return names.error();
  // On a disk that tells letter case apart, asking for "photos" beside an existing "Photos" passes
  // the lookup above. Both names fold to the same text, so the loop refuses with
  // ErrDestinationExists before anything is made.
  const std::string folded = paths::FoldName(leaf);
  for (const std::string& n : *names) {
    if (paths::FoldName(n) == folded) return storage::ErrDestinationExists;
  }
  ZV_TRY(platform::MakeDirIn(*parent, leaf, 0777));
  // The new name lives in the parent folder, so it is the parent that is synced. A failed sync is
  // returned although the folder then exists; a repeat call finds it and succeeds.
  return parent->Sync();
}

// Builds the path one part at a time and hands every prefix to ensureRestoredDirectory: "a\b\c"
// makes "a", then "a\b", then "a\b\c". An empty path or "." needs nothing. When a later part
// fails, the folders made before it stay.
base::Status ensureRestoredHierarchy(const std::string& rootPath, std::string_view relativeDirectory) {
  const std::string cleaned = paths::WindowsClean(relativeDirectory);
  if (cleaned.empty() || cleaned == ".") return base::Ok();
  std::string prefix;
  std::size_t start = 0;
  // The comparison includes the end of the text so that a trailing separator yields an empty part
  // and is refused. For "a\b", of length 3, the parts start at 0 and 2, and the next start, 4,
  // ends the loop.
  while (start <= cleaned.size()) {
    std::size_t end = cleaned.find('\\', start);
    if (end == std::string::npos) end = cleaned.size();
    const std::string_view part(cleaned.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return ErrInvalidRestoredHierarchy;
    if (!prefix.empty()) prefix += '\\';
    prefix += part;
    ZV_TRY(ensureRestoredDirectory(rootPath, prefix));
    start = end + 1;
  }
  return base::Ok();
}

// The size is compared first because it is cheap and a different length already settles the
// matter. A size that cannot be read gives the same ErrFileChanged. Only then does VerifyRestored
// read the file against the plan.
base::Status verifyFastRestoredFile(const base::File& file, const fastconceal::RecoveryPlan& plan) {
  auto size = file.Size();
  if (!size.ok() || *size != plan.Size) return fastconceal::ErrFileChanged;
  fastconceal::IOCounts counts = fastconceal::VerifyRestored(&file, plan);
  if (counts.err) return counts.err;
  return base::Ok();
}

base::Status verifyFastRestoredPath(const storage::LocalFileStorage& root, std::string_view relativePath,
                                    const fastconceal::RecoveryPlan& plan) {
  auto file = root.OpenRead(relativePath);
  if (!file.ok()) return file.error();
  base::Status st = verifyFastRestoredFile(*file, plan);
  (void)file->Close();
  return st;
}

// A wrong length, an unreadable length and a wrong digest all come back as
// ErrAuthenticationFailed, so callers cannot tell them apart. Read failures and cancellation keep
// their own errors. A null progress function is allowed.
base::Status verifyPlaintextFileWithProgress(const base::Context& ctx, const base::File& file, std::uint64_t size,
                                             const PlaintextProgressFunc& progress,
                                             const std::array<std::uint8_t, 32>& sha256) {
  auto actual = file.Size();
  if (!actual.ok() || *actual < 0 || static_cast<std::uint64_t>(*actual) != size) {
    return cryptofile::ErrAuthenticationFailed;
  }
  if (progress) progress(0, size);
  crypto::Sha256Hasher hasher;
  std::vector<std::uint8_t> buf(kVerifyPiece);
  std::uint64_t done = 0;
  // The loop reads until end of file and not until size bytes, so data appended after the length
  // check still enters the digest and makes it differ. A file of 2.5 MiB reports 0, 1,048,576,
  // 2,097,152 and 2,621,440 bytes done.
  for (;;) {
    if (auto err = ctx.Err()) return err;
    base::IOResult r = file.ReadAt(base::MutableByteView(buf.data(), buf.size()), static_cast<std::int64_t>(done));
    // Bytes are hashed before the error is looked at, because a read may deliver its last bytes
    // together with the end-of-file mark. Testing the error first would drop them and fail a good
    // file.
    if (r.n > 0) {
      hasher.Update(base::ByteView(buf.data(), r.n));
      done += r.n;
      if (progress) progress(done, size);
    }
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) break;
      return r.err;
    }
  }
  const crypto::Digest digest = hasher.Final();
  if (!crypto::ConstantTimeEqual(base::ByteView(digest.data(), digest.size()),
                                 base::ByteView(sha256.data(), sha256.size()))) {
    return cryptofile::ErrAuthenticationFailed;
  }
  return base::Ok();
}

base::Status verifyPlaintextPathWithProgress(const base::Context& ctx, const std::string& path, std::uint64_t size,
                                             const PlaintextProgressFunc& progress,
                                             const std::array<std::uint8_t, 32>& sha256) {
  // O_NOFOLLOW refuses a link as the last path element, and O_NONBLOCK keeps the open from hanging
  // on a named pipe with no writer. The type is then checked on the open descriptor before any
  // byte is read.
  auto file = base::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file.ok()) return file.error();
  struct stat st {};
  base::Status out = base::Ok();
  if (::fstat(file->fd(), &st) != 0) {
    out = base::PathErr("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    out = platform::ErrNotRegular;
  } else {
    out = verifyPlaintextFileWithProgress(ctx, *file, size, progress, sha256);
  }
  (void)file->Close();
  return out;
}

// Decides whether the file on disk is the one the asset describes, without changing either. A
// missing entry, a wrong type or a wrong length is ErrRestoredIdentityMismatch; content is then
// checked by the recovery plan in fast mode and by the stored SHA-256 otherwise.
base::Status checkRestoredAsset(const std::string& rootPath, const catalogue::Asset& asset) {
  if (auto joined = confinedRootPath(rootPath, asset.Private.RelativePath); !joined.ok()) return joined.error();
  auto canonical = paths::CanonicalRelative(asset.Private.RelativePath);
  if (!canonical.ok() || *canonical == ".") return ErrPathOutsideRoot;
  auto root = platform::ConfinedRoot::Open(rootPath);
  if (!root.ok()) return root.error();
  // Opened through the root without following a link; the checks below
  // read this very descriptor, so nothing can be swapped in between.
  auto file = root->OpenFile(paths::ToNative(*canonical), O_RDONLY);
  // An I/O or permission failure keeps its own error, so a drive that cannot be read is not
  // mistaken for a file that was replaced.
  if (!file.ok()) return notTheFile(file.error()) ? ErrRestoredIdentityMismatch : file.error();
  // Closes the descriptor on each of the returns below. It holds a reference, so it must stay
  // declared after file, which makes it run first.
  struct closeOnExit {
    base::File& f;
    ~closeOnExit() { (void)f.Close(); }
  } closer{*file};
  auto size = file->Size();
  if (!size.ok()) return size.error();
  if (*size < 0 || static_cast<std::uint64_t>(*size) != asset.Private.PlaintextSize) return ErrRestoredIdentityMismatch;
  if (fastMode(asset)) {
    const auto& recovery = asset.Private.FastRecovery;
    // Without version 1 recovery data and at least one region there is nothing to check the bytes
    // against, so the record is refused before a plan is built from it.
    if (!recovery || recovery->Version != 1 || recovery->Regions.empty()) return catalogue::ErrInvalidRecord;
    return verifyFastRestoredFile(*file, fastRecoveryPlanForAsset(asset));
  }
  // The hash runs under a fresh context, so cancelling the folder run does not reach it and a
  // large file is read through to its end.
  return verifyPlaintextFileWithProgress(base::Context(), *file, asset.Private.PlaintextSize, nullptr,
                                         asset.Private.PlaintextSHA256);
}

// The context goes only to the seam when one is set; the ordinary check takes none.
base::Status Service::verifyRestoredAsset(const base::Context& ctx, const std::string& rootPath,
                                          const catalogue::Asset& asset) {
  if (lifecycleSeams && lifecycleSeams->verifyRestored) return lifecycleSeams->verifyRestored(ctx, rootPath, asset);
  return checkRestoredAsset(rootPath, asset);
}

// Collects the assets of all restored entries for finalisation, reading state and file afresh
// instead of relying on the entry. It is all or nothing: one asset that is not in the restored
// state or fails its check gives ErrInvalidRecord and no list. Entries in other states are passed
// over.
base::Result<std::vector<catalogue::Asset>> Service::restoredFolderAssetsLocked(const base::Context& ctx,
                                                                                const catalogue::FolderRecord& record,
                                                                                const catalogue::StorageRoot& root) {
  std::vector<catalogue::Asset> out;
  for (const catalogue::FolderEntry& e : record.Private.Entries) {
    if (e.State != catalogue::kEntryRestored || e.AssetID.empty()) continue;
    auto asset = catalogue->GetAsset(ctx, e.AssetID);
    if (!asset.ok()) return asset.error();
    if (asset->State != catalogue::kAssetRestored || !verifyRestoredAsset(ctx, root.Path, *asset).ok()) {
      return catalogue::ErrInvalidRecord;
    }
    out.push_back(std::move(*asset));
  }
  return out;
}

FolderRestoreOutcome Service::RestoreFolder(const base::Context& ctx, std::string_view rootID) {
  return RestoreFolderWithProgress(ctx, rootID, nullptr);
}

// Runs with mu held from start to end, and progress is called under that lock, so the callback
// must not enter methods that take mu. The outcome can carry both parts: a cancelled run returns
// its error together with the counts reached so far.
FolderRestoreOutcome Service::RestoreFolderWithProgress(const base::Context& ctx, std::string_view rootID,
                                                        const RestoreProgressFunc& progress) {
  // Taken before the lock and so released after it, since locals are destroyed in reverse order.
  criticalWorkGuard critical{beginCriticalMediaWork()};
  base::MutexLock held(mu);
  FolderRestoreOutcome out;
  if (base::Status st = requireFullScopeLocked(); !st.ok()) {
    out.err = st.error();
    return out;
  }
  const std::string id(rootID);
  // Used for the writes that must still land after the caller has cancelled: checkpoints, closing
  // states and finalisation.
  const base::Context quiet = base::WithoutCancel(ctx);
  // A folder imported into the library has no record of its own: its
  // protected assets stand for one, which the run then keeps.
  auto stored = folderRecordWithAssets(ctx, *catalogue, id, clock->NowUnixMilli());
  if (!stored.ok()) {
    out.err = stored.error();
    return out;
  }
  auto root = catalogue->GetStorageRoot(ctx, id);
  if (!root.ok()) {
    out.err = root.error();
    return out;
  }
  catalogue::FolderRecord record = std::move(*stored);
  FolderRestoreResult& result = out.result;
  auto save = [&](const base::Context& c) -> base::Status {
    mu.AssertHeld();
    record.UpdatedUnixMS = clock->NowUnixMilli();
    return catalogue->PutFolderRecord(c, record);
  };

  // An unplugged drive leaves an empty mount point behind: the folder
  // counts only when it carries the root's own volume identity.
  if (!rootFolderPresent(*root)) {
    record.State = std::string(catalogue::kFolderUnavailable);
    (void)save(quiet);
    result.RootID = id;
    result.State = record.State;
    out.err = ErrOriginalStorageUnavailable;
    return out;
  }

  const std::vector<catalogue::FolderEntry>& entries = record.Private.Entries;
  const auto total = static_cast<std::int64_t>(entries.size());
  // The sum saturates, so sizes that would overflow cannot wrap round to a small total. The set
  // gives playback one ID per asset even if entries repeat it.
  std::uint64_t folderBytes = 0;
  std::set<std::string> ids;
  for (const catalogue::FolderEntry& e : entries) {
    folderBytes = saturatingAdd(folderBytes, e.Size);
    if (!e.AssetID.empty()) ids.insert(e.AssetID);
  }
  stopAssetPlaybackLocked(ids);

  const std::string folderName(lastElement(root->Path));
  auto phase = [&](std::string word, std::string detail, std::string key) {
    RestoreProgress p;
    p.RootID = id;
    p.Folder = root->Path;
    p.Phase = std::move(word);
    p.Detail = std::move(detail);
    localisation::Message m;
    m.Key = std::move(key);
    p.DetailMessage = std::move(m);
    return p;
  };
  auto report = [&](const RestoreProgress& p) {
    if (progress) progress(p);
  };

  {
    RestoreProgress p = phase("preparing", "Preparing files for safe restoration",
                              "manage_media.instruction.preparing_files_for_safe_restoration");
    p.Name = folderName;
    p.FileTotal = total;
    p.BytesTotal = folderBytes;
    p.OverallTotal = folderBytes;
    report(p);
  }

  record.State = std::string(catalogue::kFolderRestoring);
  diagnostic("Restore", "FolderRestoreStarted",
             {{"parentId", record.ID}, {"path", root->Path}, {"itemCount", total}});
  // The restoring state is stored before any folder or file is touched. If the run dies, that
  // state tells the reconcile at unlock to settle the record as restored or restore-incomplete
  // instead of judging it as a protection run. This save takes the caller's context, unlike the
  // later ones.
  if (base::Status st = save(ctx); !st.ok()) {
    out.err = st.error();
    return out;
  }
  result.RootID = id;

  // Sorts a copy, leaving the record's own order alone. Shallow folders come first because
  // ensureRestoredDirectory needs an existing parent: "a\b\c", "a", "a\b" becomes "a", "a\b",
  // "a\b\c".
  std::vector<std::string> directories = record.Private.Directories;
  std::stable_sort(directories.begin(), directories.end(),
                   [](const std::string& a, const std::string& b) { return pathDepth(a) < pathDepth(b); });
  for (const std::string& d : directories) {
    // One folder that cannot be made ends the run before the first file is restored, with the
    // record saved as restore-incomplete.
    if (base::Status st = ensureRestoredDirectory(root->Path, d); !st.ok()) {
      record.State = std::string(catalogue::kFolderRestoreIncomplete);
      (void)save(quiet);
      result.State = record.State;
      out.err = st.error();
      return out;
    }
  }

  std::uint64_t restoredBytes = 0;
  bool cancelled = false;
  base::Error cancelErr;
  // Counts from 1 because n is also the number shown and the checkpoint; the entry sits at n - 1.
  // A repeated run starts at 1 again and does not read the old checkpoint, relying on entry states
  // to avoid restoring twice.
  for (std::int64_t n = 1; n <= total; ++n) {
    catalogue::FolderEntry& entry = record.Private.Entries[static_cast<std::size_t>(n - 1)];
    {
      RestoreProgress p = phase("restoring", base::Sprintf("Restoring file %d of %d", n, total),
                                "manage_media.other.restoring_file_value1_of_value2");
      p.DetailMessage->Parameters = {{"index_1", std::to_string(n)},
                                     {"len_record_private_entries", std::to_string(total)}};
      p.Name = entry.RelativePath;
      p.FileIndex = n;
      p.FileTotal = total;
      p.BytesTotal = entry.Size;
      p.OverallProcessed = restoredBytes;
      p.OverallTotal = folderBytes;
      report(p);
    }

    auto unresolved = [&](std::string code) {
      entry.State = std::string(catalogue::kEntryUnresolved);
      entry.ErrorCode = std::move(code);
    };
    auto restored = [&] {
      entry.State = std::string(catalogue::kEntryRestored);
      entry.ErrorCode.clear();
    };
    // The missing ID is tested first, so it makes an entry unresolved whatever its state says. An
    // entry already marked restored matches neither branch and is counted as done; its file is
    // checked later, when restoredFolderAssetsLocked gathers the assets.
    if (entry.AssetID.empty()) {
      unresolved("MISSING_ASSET_RECORD");
    } else if (entry.State != catalogue::kEntryRestored) {
      auto asset = catalogue->GetAsset(ctx, entry.AssetID);
      if (!asset.ok()) {
        unresolved(safeErrorCode(asset.error()));
      } else if (asset->State == catalogue::kAssetRestored && verifyRestoredAsset(ctx, root->Path, *asset).ok()) {
        // Restored before an interruption that came ahead of its checkpoint.
        restored();
      } else {
        const std::uint64_t size = entry.Size;
        // Recasts one file's progress as the folder's. With 300 bytes already restored and a file
        // of 200, 50 bytes in the restoring phase show as 350; any other phase counts the file in
        // full, 500. The cap at size keeps a file from adding more than its share.
        auto forward = [&, n, size](const RestoreProgress& inner) {
          RestoreProgress q = inner;
          q.Name = entry.RelativePath;
          q.FileIndex = n;
          q.FileTotal = total;
          q.RootID = id;
          q.Folder = root->Path;
          q.OverallTotal = folderBytes;
          const std::uint64_t share = inner.Phase == "restoring" ? std::min(inner.BytesProcessed, size) : size;
          q.OverallProcessed = saturatingAdd(restoredBytes, share);
          progress(q);
        };
        // The forwarder calls progress without testing it, so it is passed on only when there is a
        // callback. Fast mode takes none and reports through the messages around it.
        base::Result<std::string> path =
            fastMode(*asset) ? restoreFastLocked(ctx, *asset)
                             : restoreSecureLocked(ctx, progress ? RestoreProgressFunc(forward) : nullptr, *asset);
        if (path.ok()) {
          restored();
        } else {
          unresolved(safeErrorCode(path.error()));
          // Cancellation can arrive as either of two errors. The entry is still marked unresolved
          // and checkpointed before the loop ends, while any other error costs only this entry and
          // the run goes on to the next.
          if (base::Is(path.error(), base::ErrCanceled) ||
              base::Is(path.error(), cryptofile::ErrOperationCancelled)) {
            cancelled = true;
            cancelErr = path.error();
          }
        }
      }
    }

    const bool done = entry.State == catalogue::kEntryRestored;
    if (done) {
      ++result.Restored;
    } else {
      ++result.Unresolved;
    }
    // Counts entries dealt with, not entries restored: after three of five with one failure it is
    // 3.
    record.Private.RestoreCheckpoint = n;
    diagnostic("Restore", "ItemCheckpoint",
               {{"parentId", record.ID},
                {"path", entry.RelativePath},
                {"method", entry.ActualMethod},
                {"state", entry.State},
                {"errorCategory", entry.ErrorCode},
                {"checkpoint", n}});
    // A checkpoint that cannot be saved stops the run at once. On the next run, an asset already
    // marked restored is recognised by its state and its file, so it is not restored again.
    if (base::Status st = save(quiet); !st.ok()) {
      out.err = st.error();
      return out;
    }
    // Reported only after the save, so a listener never hears of a finished file whose checkpoint
    // was not stored.
    if (done) {
      result.RestoredNames.push_back(entry.RelativePath);
      restoredBytes = saturatingAdd(restoredBytes, entry.Size);
      RestoreProgress p = phase("file_complete", "Verified restored file removed from the protected library",
                                "manage_media.instruction.verified_restored_file_removed_from_the_protected_library");
      p.Name = entry.RelativePath;
      p.FileIndex = n;
      p.FileTotal = total;
      p.BytesProcessed = p.BytesTotal = entry.Size;
      p.OverallProcessed = restoredBytes;
      p.OverallTotal = folderBytes;
      report(p);
    }
    if (cancelled) break;
  }

  // Files restored before the cancel are still finalised, with the last argument false because the
  // folder is not complete. Entries not reached are in neither count: cancelling during the third
  // of five, after two successes, gives 2 restored and 1 unresolved.
  if (cancelled) {
    record.State = std::string(catalogue::kFolderRestoreIncomplete);
    (void)save(quiet);
    auto gathered = restoredFolderAssetsLocked(quiet, record, *root);
    if (!gathered.ok()) {
      out.err = gathered.error();
      return out;
    }
    if (base::Status st = finalizeRestoredAssetsLocked(quiet, *root, *gathered, false); !st.ok()) {
      out.err = st.error();
      return out;
    }
    result.State = record.State;
    out.err = cancelErr;
    return out;
  }

  record.State = std::string(result.Unresolved > 0 ? catalogue::kFolderRestoreIncomplete : catalogue::kFolderRestored);
  if (base::Status st = save(quiet); !st.ok()) {
    out.err = st.error();
    return out;
  }
  auto gathered = restoredFolderAssetsLocked(quiet, record, *root);
  if (!gathered.ok()) {
    out.err = gathered.error();
    return out;
  }
  // All three conditions matter. A record with no entries has nothing unresolved and is saved as
  // restored, yet it must not count as a whole root, which is what the empty test prevents. With
  // four entries and one unresolved, the first condition already fails.
  const bool wholeRoot = result.Unresolved == 0 && !gathered->empty() && gathered->size() == entries.size();

  RestoreProgress closing = phase("reconciling", "Cleaning up library cards, playlists and folder records",
                                  "manage_media.instruction.cleaning_up_library_cards_playlists_and_folder_records");
  closing.Name = folderName;
  closing.FileIndex = closing.FileTotal = total;
  closing.BytesProcessed = closing.BytesTotal = closing.OverallProcessed = closing.OverallTotal = folderBytes;
  report(closing);

  if (base::Status st = finalizeRestoredAssetsLocked(quiet, *root, *gathered, wholeRoot); !st.ok()) {
    out.err = st.error();
    return out;
  }
  // Filled in only once finalisation has succeeded, so a failed one reports no cleanup.
  result.CleanupPerformed = {"Catalogue and search references removed", "Playlist and playback references reconciled",
                             "Family Library and thumbnail references removed"};
  if (wholeRoot) {
    result.CleanupPerformed.emplace_back("Protected folder registration removed");
    // Asked only for a whole root; a partly restored folder still has entries that were not
    // restored, so its stores are not reported as removed.
    result.ZelvaneRemoved = obsoleteProtectedStoresRemoved(root->Path, *gathered);
    if (result.ZelvaneRemoved) result.CleanupPerformed.emplace_back("Empty .zelvane storage removed");
  }
  // Set on this path alone, after finalisation, so a zero tells the caller that the run did not
  // reach its end.
  result.CompletedUnixMS = clock->NowUnixMilli();
  result.State = record.State;
  diagnostic("Restore", "FolderRestoreCompleted",
             {{"parentId", record.ID},
              {"path", root->Path},
              {"state", record.State},
              {"restored", result.Restored},
              {"unresolved", result.Unresolved}});
  // A whole root has just had its registration removed, so only a partial one is refreshed. The
  // result is dropped because the restore itself is already stored.
  if (!wholeRoot) (void)refreshRootLocked(quiet, false, *root);

  // Starts from the closing message to keep its name and full totals. It is sent after a partial
  // restore too, so a listener has to read Failed to tell the two apart.
  RestoreProgress last = closing;
  last.Phase = "folder_complete";
  last.Detail = "Restore complete; this media is no longer in Zelvane";
  last.DetailMessage = localisation::Message{"", "manage_media.instruction.restore_complete_this_media_is_no_longer_in_zelvane", {}};
  last.Restored = result.Restored;
  last.Failed = result.Unresolved;
  last.CompletedUnixMS = result.CompletedUnixMS;
  last.RestoredNames = result.RestoredNames;
  last.CleanupPerformed = result.CleanupPerformed;
  last.ZelvaneRemoved = result.ZelvaneRemoved;
  report(last);
  return out;
}

}  // namespace zelvane::library
