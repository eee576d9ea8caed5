// Bringing every protected-folder record back into line with the catalogue
// and the disk at unlock: a folder run that died, a journal the start-up
// recovery finished for it, a restore that stopped halfway or a drive that
// went away all leave records whose entries no longer say what is there.
#include <cerrno>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "catalogue/catalogue.h"
#include "library/error_category.h"
#include "library/folder_plan.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "library/source_cleanup.h"
#include "library/startup.h"
#include "paths/paths.h"
#include "platform/confine.h"

namespace zelvane::library {

namespace {

std::string locationKey(std::string_view rootID, std::string_view relativePath) {
  std::string key(rootID);
  key.push_back('\0');
  key += pathKey(relativePath);
  return key;
}

// Something exists at the entry's path (links not followed). Only a clear
// does-not-exist answer counts as absent: any other failure keeps the entry.
bool entryMayExist(const base::Result<platform::ConfinedRoot>& root, std::string_view relativePath) {
  if (!root.ok()) return true;
  auto canonical = paths::CanonicalRelative(relativePath);
  if (!canonical.ok()) return true;
  auto info = root->Lstat(paths::ToNative(*canonical));
  if (info.ok()) return true;
  const int e = base::ErrnoOf(info.error());
  return e != ENOENT && e != ENOTDIR;
}

}  // namespace

base::Status Service::reconcileFolderRecordsLocked(const base::Context& ctx, ResumeReport& report) {
  if (!catalogue) return ErrProfileLocked;
  auto records = catalogue->ListFolderRecords(ctx);
  if (!records.ok()) return records.error();
  auto assets = catalogue->ListAssets(ctx);
  if (!assets.ok()) return assets.error();
  // The listing is in creation order, so a later asset at the same place
  // replaces an earlier one.
  std::unordered_map<std::string, const catalogue::Asset*> located;
  located.reserve(assets->size());
  for (const catalogue::Asset& a : *assets) located[locationKey(a.StorageRootID, a.Private.RelativePath)] = &a;

  // One record that cannot be settled (its root row gone, a failed save)
  // is reported and left for the next unlock; it never stops the others.
  auto skip = [&](const catalogue::FolderRecord& record, std::string_view reason, const base::Error& err) {
    ++report.Skipped;
    report.Records.push_back(ResumeRecord{"folder_record", record.ID, record.State, "skipped", std::string(reason)});
    diagnostic("Library", "FolderRecordReconcileSkipped",
               {{"parentId", record.ID}, {"reason", std::string(reason)}, {"errorCategory", errorCategory(err)}});
  };

  for (catalogue::FolderRecord& record : *records) {
    if (base::Error e = ctx.Err()) return e;
    auto root = catalogue->GetStorageRoot(ctx, record.StorageRootID);
    if (!root.ok()) {
      skip(record, base::Is(root.error(), catalogue::ErrNotFound) ? "not_found" : "retryable", root.error());
      continue;
    }
    auto save = [&]() -> base::Status {
      mu.AssertHeld();
      record.UpdatedUnixMS = clock->NowUnixMilli();
      return catalogue->PutFolderRecord(ctx, record);
    };
    // An empty mount point is not the drive: the folder counts only when
    // it carries the root's own volume identity.
    if (!rootFolderPresent(*root)) {
      const std::string before = record.State;
      record.State = std::string(catalogue::kFolderUnavailable);
      if (base::Status st = save(); !st.ok()) {
        record.State = before;
        skip(record, "retryable", st.error());
      }
      continue;
    }

    auto confined = platform::ConfinedRoot::Open(root->Path);
    std::vector<catalogue::FolderEntry>& entries = record.Private.Entries;
    std::erase_if(entries, [&](const catalogue::FolderEntry& e) {
      return e.AssetID.empty() && e.State != catalogue::kEntryProtected && !entryMayExist(confined, e.RelativePath);
    });

    std::vector<catalogue::Asset> restored;
    std::int64_t restoredCount = 0, protectedCount = 0, otherCount = 0;
    for (catalogue::FolderEntry& e : entries) {
      auto found = located.find(locationKey(record.StorageRootID, e.RelativePath));
      if (found != located.end()) {
        const catalogue::Asset& a = *found->second;
        if (a.State == catalogue::kAssetEncrypted || a.State == catalogue::kAssetConcealed) {
          e.AssetID = a.ID;
          e.ActualMethod = a.Private.ProtectionMode == "fast" ? "fast" : "secure";
          e.Kind = a.Private.ObjectKind.empty() ? objectKindForPath(e.RelativePath) : a.Private.ObjectKind;
          e.State = std::string(catalogue::kEntryProtected);
          e.ErrorCode.clear();
        } else if (a.State == catalogue::kAssetRestored && verifyRestoredAsset(ctx, root->Path, a).ok()) {
          e.State = std::string(catalogue::kEntryRestored);
          e.ErrorCode.clear();
          restored.push_back(a);
        }
      }
      if (e.State == catalogue::kEntryRestored) {
        ++restoredCount;
      } else if (e.State == catalogue::kEntryProtected) {
        ++protectedCount;
      } else {
        ++otherCount;
      }
    }

    // A subtitle whose asset has gone is left without a parent here, so
    // the record still settles; the gone ones are reported.
    std::vector<std::string> goneSubtitles;
    if (base::Status st = associateFolderSubtitlesLocked(ctx, record, &goneSubtitles); !st.ok()) {
      skip(record, "retryable", st.error());
      continue;
    }
    for (const std::string& id : goneSubtitles) {
      diagnostic("Library", "FolderSubtitleAssetMissing", {{"parentId", record.ID}, {"assetId", id}});
    }

    const bool wasRestoring =
        record.State == catalogue::kFolderRestoring || record.State == catalogue::kFolderRestoreIncomplete;
    const bool allRestored = !entries.empty() && restoredCount == static_cast<std::int64_t>(entries.size());
    if (allRestored) {
      record.State = std::string(catalogue::kFolderRestored);
    } else if (wasRestoring) {
      record.State = std::string(catalogue::kFolderRestoreIncomplete);
    } else if (otherCount > 0) {
      record.State = std::string(protectedCount > 0 ? catalogue::kFolderPartiallyProtected
                                                    : catalogue::kFolderProtectionFailed);
    } else if (protectedCount == 0) {
      record.State = std::string(catalogue::kFolderProtectionFailed);
    } else {
      record.Private.DirectoriesRemoved = removeOriginalDirectoriesSafely(root->Path, record.Private.Directories);
      record.State = std::string(record.Private.DirectoriesRemoved && !hasReadableEligibleFiles(root->Path)
                                     ? catalogue::kFolderFullyProtected
                                     : catalogue::kFolderPartiallyProtected);
    }
    if (base::Status st = save(); !st.ok()) {
      skip(record, "retryable", st.error());
      continue;
    }
    if (!restored.empty()) {
      if (base::Status st = finalizeRestoredAssetsLocked(base::WithoutCancel(ctx), *root, restored, allRestored);
          !st.ok()) {
        skip(record, "retryable", st.error());
      }
    }
  }
  return base::Ok();
}

}  // namespace zelvane::library
