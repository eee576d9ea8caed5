// The plain listing of the library.
#include "library/asset_view.h"
#include "library/search.h"
#include "library/service.h"

namespace zelvane::library {

// Runs with mu held and the catalogue already checked, because it dereferences catalogue directly.
base::Result<std::vector<AssetView>> Service::listAssetsLocked(const base::Context& ctx, std::string_view text) {
  auto page = searchAssetsWithCatalogue(ctx, *catalogue, listingSearchRequest(text));
  if (!page.ok()) return page.error();
  // Only the page's items are passed on, moved rather than copied.
  return std::move(page->items);
}

base::Result<std::vector<AssetView>> Service::ListAssets(const base::Context& ctx, std::string_view text) {
  // Held through the whole search, so the catalogue checked below stays the one searched.
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  return listAssetsLocked(ctx, text);
}

}  // namespace zelvane::library
