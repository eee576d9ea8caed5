// Reaches the private folder-view steps of a Service from their tests.
#pragma once

#include "catalogue/folder_manifests.h"
#include "library/service.h"
#include "playback/source.h"

namespace zelvane::library {

struct folderViewsTestAccess {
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
