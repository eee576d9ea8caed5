// The plain listing of the library.
#include "library/asset_view.h"
#include "library/search.h"
#include "library/service.h"

namespace zelvane::library {

namespace {

SearchRequest listingRequest(std::string_view text) {
  SearchRequest r;
  r.Version = 1;
  r.Text = std::string(text);
  r.SortField = "date_added";
  r.SortDirection = "asc";
  r.Offset = 0;
  r.Limit = 500;
  return r;
}

}  // namespace

base::Result<std::vector<AssetView>> Service::listAssetsLocked(const base::Context& ctx, std::string_view text) {
  auto page = searchAssetsWithCatalogue(ctx, *catalogue, listingRequest(text));
  if (!page.ok()) return page.error();
  return std::move(page->items);
}

base::Result<std::vector<AssetView>> Service::ListAssets(const base::Context& ctx, std::string_view text) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  return listAssetsLocked(ctx, text);
}

}  // namespace zelvane::library
