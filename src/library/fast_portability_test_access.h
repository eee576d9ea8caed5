// Reaches the Service's Fast Mode sidecar places and the recovery tools'
// places of the batch import, for the tests of both.
#pragma once

#include "library/asset_view.h"
#include "library/fast_portability.h"
#include "library/protected_media_batch.h"
#include "library/recovery_progress.h"
#include "library/service.h"

namespace zelvane::library {

// The calls add no locking or checks of their own and hand back the service's result unchanged.
// Those that need a context pass a default one, so a test cannot supply its own through here.
struct fastPortabilityTestAccess {
  static base::Status write(Service& s, const std::string& object, const catalogue::Asset& a) {
    return s.writeFastPortabilityMetadata(object, a);
  }
  static base::Result<fastPortabilityRead> read(Service& s, const std::string& object) {
    return s.readFastPortabilityMetadata(base::Context(), object);
  }
  static base::Result<portableFastMedia> portable(Service& s, const std::string& object, std::string_view rootID,
                                                  std::string_view rel) {
    return s.portableFastAsset(base::Context(), object, rootID, rel);
  }
  // By default no progress is reported and thumbnails are off.
  static base::Result<AssetView> adopt(Service& s, std::string_view id, const std::string& object,
                                       const std::string& root, std::string_view rel,
                                       const RecoveryProgressFunc& progress = nullptr, bool thumbnails = false) {
    return s.adoptPortableFastMedia(base::Context(), id, object, root, rel, progress, thumbnails);
  }
  // The bare pointer is stored, so the test must keep the reader alive while the service may still
  // draw from it.
  static void setRandom(Service& s, base::Reader* r) { s.fastSidecarRandom = r; }
  // Gives the live object, not a copy, and requires that recovery is set.
  static recoveryPlaces& places(Service& s) { return *s.recovery; }
};

}  // namespace zelvane::library
