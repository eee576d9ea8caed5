// Steps of the lock and unlock paths that have nothing to do: there is no
// Shared Vault ceremony, no vault device list to keep and no thumbnail
// queue to add to; no thumbnail frame is written to a cache yet.
#include "catalogue/thumbnails.h"
#include "library/service.h"

namespace zelvane::library {


namespace {

// A cache blob is named only by a 32-hex cache id, so a stored reference
// can never name a path of its own.
bool thumbnailCacheID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void Service::removeThumbnailFrameRefs(const std::vector<catalogue::ThumbnailFrameRef>& frames) {
  for (const catalogue::ThumbnailFrameRef& f : frames) {
    if (!thumbnailCacheID(f.CacheID)) continue;
    // No encrypted frame cache exists yet, so there is no blob to delete.
  }
}

void Service::cancelVaultCeremonies(const std::string&) {}

base::Status Service::ensureLocalVaultDevice(const base::Context&) { return base::Ok(); }

void Service::enqueueThumbnailIDs(const std::vector<std::string>&) {}

}  // namespace zelvane::library
