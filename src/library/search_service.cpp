// The library search over the catalogue: every media-index entry joined in
// memory with its asset, the scope's user record, the tag names, the family
// visibility and the hidden folders, then filtered, sorted and paged.
#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "library/asset_view.h"
#include "library/search.h"
#include "library/service.h"

namespace zelvane::library {

namespace {

diagnostics::Fields completionFields(const SearchRequest& r, const LibraryScope& scope, std::int64_t elapsedMS,
                                     std::size_t resultCount, std::int64_t total, bool failed) {
  diagnostics::Fields f{
      {"elapsedMs", elapsedMS},
      {"resultCount", static_cast<std::int64_t>(resultCount)},
      {"total", total},
      {"term", r.Text},
      {"scope", scope},
      {"filters", searchFilterSummary(r)},
      {"offset", r.Offset},
      {"limit", r.Limit},
      {"constrained", searchRequestConstrained(r)},
      {"outcome", failed ? "failed" : "completed"},
  };
  if (failed) f["errorCategory"] = "catalogue_query_failed";
  return f;
}

}  // namespace

base::Result<SearchResult> Service::SearchAssets(const base::Context& ctx, const SearchRequest& request) {
  const base::SteadyTime started = clock->SteadyNow();
  const SearchRequest normalised = normaliseSearchRequest(request);
  const LibraryScope scope = sessionScope();
  diagnostic("Search", "Initiated",
             {{"term", normalised.Text}, {"scope", scope}, {"filters", searchFilterSummary(normalised)}});
  diagnostic("Search", "QueryGenerated",
             {{"term", normalised.Text},
              {"scope", scope},
              {"sortField", normalised.SortField},
              {"sortDirection", normalised.SortDirection},
              {"offset", normalised.Offset},
              {"limit", normalised.Limit}});

  std::int64_t elapsedMS = 0;
  bool locked = false;
  // Built in one piece, not assigned over a placeholder: the search holds
  // taskMu only while it reads the catalogue.
  base::Result<searchPage> page = [&]() -> base::Result<searchPage> {
    base::MutexLock lock(taskMu);
    catalogue::Catalogue* c = taskCatalogue.load();
    if (c == nullptr || sessionLocked.load()) {
      locked = true;
      return ErrProfileLocked;
    }
    auto found = searchAssetsWithCatalogue(ctx, *c, normalised);
    elapsedMS = clock->MillisSince(started);
    return found;
  }();
  if (locked) return ErrProfileLocked;

  const bool failed = !page.ok();
  diagnostics::Fields fields = completionFields(normalised, scope, elapsedMS, failed ? 0 : page->items.size(),
                                                failed ? 0 : page->total, failed);
  diagnostic("Library", "CatalogueQueryCompleted", fields);
  diagnostic("Search", "QueryExecuted", fields);
  if (elapsedMS > kSlowSearchMS) diagnostic("Library", "CatalogueQuerySlow", fields);
  if (failed) return page.error();
  SearchResult result;
  result.Items = std::move(page->items);
  result.Total = page->total;
  return result;
}

base::Result<Service::searchPage> Service::searchAssetsWithCatalogue(const base::Context& ctx,
                                                                     catalogue::Catalogue& c,
                                                                     const SearchRequest& request,
                                                                     bool everyPage) {
  const SearchRequest r = normaliseSearchRequest(request);
  if (auto valid = validateSearchRequest(r); !valid.ok()) return valid.error();
  // An empty scope means the library was locked meanwhile: answering with
  // the Full table and no family filter would show a locked library's
  // items, so nothing is answered.
  const LibraryScope scope = sessionScope();
  if (scope.empty()) return ErrProfileLocked;
  const bool family = scope == kScopeFamily;

  auto index = c.ListIndexedMedia(ctx);
  if (!index.ok()) return index.error();
  // The scope's own table: a Family session never reads Full records. The
  // scoped accessors read the mu-guarded catalogue, which this search (run
  // under taskMu alone) may not touch, so the same choice is made here on
  // the catalogue the caller guards.
  auto users = family ? c.ListFamilyMediaUsers(ctx) : c.ListMediaUsers(ctx);
  if (!users.ok()) return users.error();
  std::unordered_map<std::string, const catalogue::MediaUserRecord*> userByID;
  userByID.reserve(users->size());
  for (const catalogue::MediaUserRecord& u : *users) userByID.emplace(u.ID, &u);
  auto tags = c.ListTags(ctx);
  if (!tags.ok()) return tags.error();
  std::unordered_map<std::string, std::string> tagNames;
  tagNames.reserve(tags->size());
  for (const catalogue::TagRecord& t : *tags) tagNames.emplace(t.ID, t.Private.Name);
  catalogue::FamilyVisibilitySet visibility = c.FamilyVisibility(ctx);
  if (visibility.err) return visibility.err;
  auto folders = c.ListFolderRecords(ctx);
  if (!folders.ok()) return folders.error();
  std::unordered_set<std::string> hiddenRoots;
  for (const catalogue::FolderRecord& f : *folders) {
    if (f.Private.Hidden) hiddenRoots.insert(f.StorageRootID);
  }

  const std::int64_t recentlySince = recentlyAddedSinceMS(clock->WallNow());
  std::vector<AssetView> kept;
  kept.reserve(index->size());
  for (const catalogue::IndexedMedia& entry : *index) {
    if (entry.Private.PendingReview || entry.Private.ReviewDismissed) continue;
    if (hiddenRoots.contains(entry.StorageRootID)) continue;
    AssetView view;
    if (entry.Private.Kind == catalogue::kMediaIndexUnprotected) {
      view = indexedMediaView(entry);
    } else {
      auto asset = c.GetAsset(ctx, entry.Private.AssetID);
      if (!asset.ok()) return asset.error();
      if (asset->State == catalogue::kAssetHidden || asset->State == catalogue::kAssetRestored) continue;
      view = assetView(*asset);
      view.CreatedUnixMS = entry.CreatedUnixMS;
    }
    view.Available = !entry.Private.Unavailable;
    view.AvailabilityReason = entry.Private.AvailabilityReason;
    auto visible = visibility.Visible.find(view.ID);
    view.FamilyVisible = visible != visibility.Visible.end() && visible->second;
    if (family) {
      if (!view.FamilyVisible) continue;
    } else if (r.LibraryView == "family" && !view.FamilyVisible) {
      continue;
    } else if (r.LibraryView == "full_only" && view.FamilyVisible) {
      continue;
    }
    auto identity = c.MediaIdentity(entry.StorageRootID, entry.Private.RelativePath);
    if (!identity.ok()) return identity.error();
    if (auto found = userByID.find(*identity); found != userByID.end()) {
      const catalogue::MediaUserPrivate& u = found->second->Private;
      view.Rating = u.Rating;
      view.TagIDs = u.TagIDs;
      view.Tags.clear();
      for (const std::string& id : u.TagIDs) {
        auto name = tagNames.find(id);
        if (name != tagNames.end() && !name->second.empty()) view.Tags.push_back(name->second);
      }
      view.LastPlayedUnixMS = u.LastPlayedUnixMS;
      view.ResumePositionMS = playbackProgress(u.PositionMS, u.DurationMS, u.Completed).ResumePositionMS;
      view.Completed = u.Completed;
    }
    if (searchMatch(view, r, recentlySince)) kept.push_back(std::move(view));
  }

  sortAssetViews(kept, r.SortField, r.SortDirection);
  const std::size_t n = kept.size();
  if (everyPage) return searchPage{std::move(kept), static_cast<std::int64_t>(n)};
  const std::size_t start = std::min(static_cast<std::size_t>(r.Offset), n);
  const std::size_t end = std::min(n, start + static_cast<std::size_t>(r.Limit));
  searchPage page;
  page.items.assign(std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(start)),
                    std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(end)));
  page.total = static_cast<std::int64_t>(n);
  return page;
}

}  // namespace zelvane::library
