// Reaches the private folder-view steps of a Service from their tests.
#pragma once

#include "catalogue/folder_manifests.h"
#include "library/folder_plan.h"
#include "library/folder_selection.h"
#include "library/service.h"
#include "playback/source.h"

namespace zelvane::library {

struct folderViewsTestAccess {
  static base::Result<folderPlan> plan(Service& s, const base::Context& ctx, std::string_view path,
                                       const std::vector<std::string>& exclusions, std::string_view mode) {
    return s.planFolderWithExclusions(ctx, path, exclusions, mode);
  }
  static base::Result<FolderSelectionResolution> activate(Service& s, const base::Context& ctx,
                                                          const std::vector<std::string>& folders,
                                                          std::string_view taskID = "") {
    return s.activateFolderSelection(ctx, folders, taskID);
  }
  static void setStableDelay(Service& s, std::chrono::nanoseconds d) { s.stableDelay = d; }
  static base::Status associateSubtitles(Service& s, const base::Context& ctx, catalogue::FolderRecord& record) {
    base::MutexLock held(s.mu);
    return s.associateFolderSubtitlesLocked(ctx, record);
  }
  static base::Result<playback::MediaSource> openFast(Service& s, const base::Context& ctx,
                                                      const catalogue::Asset& asset) {
    base::MutexLock held(s.mu);
    return s.openRemoteFastLocked(ctx, asset);
  }
  static base::Result<playback::MediaSource> openSecure(Service& s, const base::Context& ctx,
                                                        const catalogue::Asset& asset) {
    base::MutexLock held(s.mu);
    return s.openRemoteSecureLocked(ctx, asset);
  }
};

}  // namespace zelvane::library
