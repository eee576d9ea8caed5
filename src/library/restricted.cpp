// The connected-device policy: the setting that lets restricted roots reach
// connected devices, a root's restricted classification and a protected
// folder's hidden marker. Every change moves the policy generation that the
// LAN views report, so their clients can tell what they hold is stale.
#include "library/restricted.h"

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "diagnostics/value.h"
#include "library/root_paths.h"
#include "library/service.h"

namespace zelvane::library {

void to_json(nlohmann::ordered_json& j, const ConnectedDeviceContentSettings& s) {
  j = nlohmann::ordered_json::object();
  j["allowRestrictedContent"] = s.AllowRestrictedContent;
}

namespace {

// A Family session sees no storage locations, also in the view that a
// classification it may make answers with.
FolderView maskedForScope(FolderView v, const LibraryScope& scope) {
  if (scope == kScopeFamily) v.Path = v.OriginalPath = v.CurrentPath = "Family Library";
  return v;
}

}  // namespace

base::Result<library::ConnectedDeviceContentSettings> Service::ConnectedDeviceContentSettings(
    const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  return library::ConnectedDeviceContentSettings{settings->AllowRestrictedOnConnectedDevices};
}

base::Result<library::ConnectedDeviceContentSettings> Service::SetAllowRestrictedContentOnConnectedDevices(
    const base::Context& ctx, bool allowed) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  // A Family session may keep more away from connected devices, never let
  // more reach them; the argument alone decides.
  if (allowed && sessionScope() != kScopeFull) return ErrFullScopeRequired;
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  settings->AllowRestrictedOnConnectedDevices = allowed;
  // Moved even when the flag stays the same.
  settings->PolicyGeneration = static_cast<std::uint64_t>(clock->NowUnixMilli());
  ZV_TRY(catalogue->PutQUARN7Settings(ctx, *settings));
  diagnostic("RestrictedPolicy", "ConnectedDevicePolicyChanged",
             {{"allowed", allowed}, {"policyGeneration", settings->PolicyGeneration}});
  return library::ConnectedDeviceContentSettings{allowed};
}

base::Result<FolderView> Service::SetStorageRootRestricted(const base::Context& ctx, std::string_view rootID,
                                                          bool restricted) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  const LibraryScope scope = sessionScope();
  if (!restricted && scope != kScopeFull) return ErrFullScopeRequired;
  auto root = catalogue->GetStorageRoot(ctx, rootID);
  if (!root.ok()) return root.error();
  // Availability plays no part: an unavailable root keeps its class for
  // when it comes back.
  root->Restricted = restricted;
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  settings->PolicyGeneration = static_cast<std::uint64_t>(clock->NowUnixMilli());
  ZV_TRY(catalogue->UpdateStorageRootAndQUARN7Settings(ctx, *root, *settings));
  diagnostic("RestrictedPolicy", "RootClassificationChanged",
             {{"classification", restricted ? "Restricted" : "Unrestricted"},
              {"policyGeneration", settings->PolicyGeneration}});
  return maskedForScope(folderViewLocked(ctx, *root), scope);
}

base::Result<FolderView> Service::SetProtectedFolderHidden(const base::Context& ctx, std::string_view rootID,
                                                          bool hidden) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto root = catalogue->GetStorageRoot(ctx, rootID);
  if (!root.ok()) return root.error();
  auto record = catalogue->GetFolderRecordByRoot(ctx, root->ID);
  if (!record.ok()) {
    // Only a root protected as a folder has a manifest to mark.
    if (base::Is(record.error(), catalogue::ErrNotFound)) return catalogue::ErrInvalidRecord;
    return record.error();
  }
  auto rows = catalogue->ListIndexedMediaOfRoot(ctx, root->ID);
  if (!rows.ok()) return rows.error();
  const diagnostics::Fields fields{{"rootId", root->ID},
                                   {"hidden", hidden},
                                   {"affectedCount", static_cast<std::int64_t>(rows->size())},
                                   {"availabilityReason", root->AvailabilityReason}};
  diagnostic("FolderVisibility", "HideRequested", fields);
  record->Private.Hidden = hidden;
  // Strictly increasing, so two changes in one millisecond both move the
  // snapshot's generation.
  const std::int64_t now = clock->NowUnixMilli();
  record->UpdatedUnixMS = record->UpdatedUnixMS >= now ? record->UpdatedUnixMS + 1 : now;
  ZV_TRY(catalogue->PutFolderRecord(ctx, *record));
  diagnostic("FolderVisibility", "HideApplied", fields);
  return folderViewLocked(ctx, *root);
}

}  // namespace zelvane::library
