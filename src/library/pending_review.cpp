// Pending review of new media files: which index rows wait for the user's
// choice, the dismissal for now, and the rule that fixes the protection
// mode of a pending file (the folder's own mode wins over the request).
#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/folder_manifests.h"
#include "library/reconcile.h"
#include "library/service.h"

namespace zelvane::library {

// The ordered object keeps the order of these assignments, so moving a line changes the output. A
// row without a valid folder mode has no protectionMode key but still says modeKnown false, and a
// missing importCutShort means false.
void to_json(nlohmann::ordered_json& j, const PendingMediaView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["rootId"] = v.RootID;
  j["relativePath"] = v.RelativePath;
  j["folderPath"] = v.FolderPath;
  if (!v.ProtectionMode.empty()) j["protectionMode"] = v.ProtectionMode;
  j["modeKnown"] = v.ModeKnown;
  j["detectedUnixMs"] = v.DetectedUnixMS;
  j["availabilityReason"] = v.AvailabilityReason;
  if (v.ImportCutShort) j["importCutShort"] = true;
}

namespace {

// Being unavailable hides a row without clearing its PendingReview flag, so it counts as pending
// again once Unavailable is reset.
bool pending(const catalogue::IndexedMedia& row) { return row.Private.PendingReview && !row.Private.Unavailable; }

// The stricter test, used wherever a choice is made. The list uses pending() alone, so a listed
// row of another kind is refused with ErrInvalidRecord when it is dismissed or asked for its mode.
bool pendingUnprotected(const catalogue::IndexedMedia& row) {
  return pending(row) && row.Private.Kind == catalogue::kMediaIndexUnprotected;
}

}  // namespace

base::Result<std::vector<PendingMediaView>> Service::ListPendingMedia(const base::Context& ctx) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto rows = catalogue->ListIndexedMedia(ctx);
  if (!rows.ok()) return rows.error();
  auto marks = catalogue->ListFolderImportMarks(ctx);
  if (!marks.ok()) return marks.error();
  std::unordered_set<std::string> cutShort;
  // Marks belong to a root, not to a file: one mark flags every pending row of that root, and a
  // second mark for the same root adds nothing to the set.
  for (const catalogue::FolderImportMark& m : *marks) cutShort.insert(m.StorageRootID);
  std::vector<PendingMediaView> views;
  for (const catalogue::IndexedMedia& row : *rows) {
    if (!pending(row)) continue;
    auto root = catalogue->GetStorageRoot(ctx, row.StorageRootID);
    if (!root.ok()) return root.error();
    PendingMediaView v;
    v.ID = row.ID;
    v.Name = row.Private.OriginalName;
    v.RootID = row.StorageRootID;
    v.RelativePath = row.Private.RelativePath;
    v.FolderPath = root->Path;
    // A folder record that cannot be read or holds no valid mode does not fail the list. The mode
    // stays empty and ModeKnown becomes false, which tells the caller that the user still has to
    // choose.
    if (auto record = catalogue->GetFolderRecordByRoot(ctx, row.StorageRootID);
        record.ok() && validProtectionMode(record->Private.RequestedMode)) {
      v.ProtectionMode = record->Private.RequestedMode;
    }
    v.ModeKnown = !v.ProtectionMode.empty();
    v.DetectedUnixMS = row.Private.DetectedUnixMS;
    v.AvailabilityReason = row.Private.AvailabilityReason;
    v.ImportCutShort = cutShort.contains(row.StorageRootID);
    views.push_back(std::move(v));
  }
  // The oldest detection comes first, and the stable sort keeps the catalogue's order for equal
  // times: 5, 3, 5 becomes 3, then the first 5, then the second.
  std::stable_sort(views.begin(), views.end(), [](const PendingMediaView& a, const PendingMediaView& b) {
    return a.DetectedUnixMS < b.DetectedUnixMS;
  });
  return views;
}

base::Status Service::DismissPendingMedia(const base::Context& ctx, std::string_view id) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto row = catalogue->GetIndexedMedia(ctx, id);
  if (!row.ok()) return row.error();
  // A dismissed row has PendingReview cleared, so dismissing the same id again ends here with
  // ErrInvalidRecord.
  if (!pendingUnprotected(*row)) return catalogue::ErrInvalidRecord;
  auto all = catalogue->ListIndexedMedia(ctx);
  if (!all.ok()) return all.error();
  // The write below replaces the index of the whole root, so its unchanged rows must be collected
  // too; passing the dismissed row alone would drop its neighbours.
  std::vector<catalogue::IndexedMedia> rows;
  for (catalogue::IndexedMedia& r : *all) {
    if (r.StorageRootID != row->StorageRootID) continue;
    if (r.ID == row->ID) {
      r.Private.PendingReview = false;
      r.Private.ReviewDismissed = true;
    }
    rows.push_back(std::move(r));
  }
  diagnostic("Library", "PendingMediaChoice",
             {{"rootId", row->StorageRootID}, {"itemId", row->ID}, {"choice", std::string("not_now")}});
  return catalogue->ReplaceMediaIndexForRoot(ctx, row->StorageRootID, std::move(rows));
}

// Takes no lock and checks no scope: both callers hold mu and have passed the full-scope check
// before they come here.
base::Result<std::string> Service::pendingMediaProtectionModeLocked(const base::Context& ctx, std::string_view mode,
                                                                    const catalogue::IndexedMedia& row) {
  if (!pendingUnprotected(row)) return catalogue::ErrInvalidRecord;
  auto record = catalogue->GetFolderRecordByRoot(ctx, row.StorageRootID);
  if (record.ok()) {
    // A valid folder mode is returned before the request is even looked at, so an invalid request
    // passes unnoticed here. A record with an invalid mode falls through to the request, as a
    // missing record does.
    if (validProtectionMode(record->Private.RequestedMode)) return record->Private.RequestedMode;
  } else if (!base::Is(record.error(), catalogue::ErrNotFound)) {
    // Only "not found" may fall through. After any other error the folder's mode is unknown, and
    // using the request could override it.
    return record.error();
  }
  if (validProtectionMode(mode)) return std::string(mode);
  return ErrInvalidProtectionMode;
}

base::Result<std::string> Service::PendingMediaProtectionMode(const base::Context& ctx, std::string_view id,
                                                              std::string_view mode) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto row = catalogue->GetIndexedMedia(ctx, id);
  if (!row.ok()) return row.error();
  return pendingMediaProtectionModeLocked(ctx, mode, *row);
}

// The answer is one mode for the whole batch or an error; the first id that fails ends it. The
// lock is held over the loop, so all ids are judged in one go. An id given twice does no harm,
// since it yields the same root and mode again.
base::Result<std::string> Service::PendingMediaBatchProtectionMode(const base::Context& ctx,
                                                                   const std::vector<std::string>& ids,
                                                                   std::string_view mode) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  if (ids.empty()) return catalogue::ErrInvalidRecord;
  std::string rootID, common;
  for (const std::string& id : ids) {
    auto row = catalogue->GetIndexedMedia(ctx, id);
    if (!row.ok()) return row.error();
    // The first row sets the root, and a later row from another root refuses the batch, because
    // each root can have its own folder mode.
    if (rootID.empty()) rootID = row->StorageRootID;
    if (row->StorageRootID != rootID) return catalogue::ErrInvalidRecord;
    auto chosen = pendingMediaProtectionModeLocked(ctx, mode, *row);
    if (!chosen.ok()) return chosen.error();
    if (common.empty()) common = *chosen;
    if (*chosen != common) return catalogue::ErrInvalidRecord;
  }
  return common;
}

}  // namespace zelvane::library
