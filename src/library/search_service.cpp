// The library search over the catalogue: every media-index entry joined in
// memory with its asset, the scope's user record, the tag names, the family
// visibility and the hidden folders, then filtered, sorted and paged. The
// joined rows are kept for the next search while the catalogue's change
// stamp and the scope stay the same, and wiped by every lock.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/bytes.h"
#include "base/error.h"
#include "base/large_buffer.h"
#include "base/parallel.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/media_identity.h"
#include "library/asset_view.h"
#include "library/search.h"
#include "library/search_rows.h"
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

namespace {

// One index entry joined for the search: the view, or nothing when the
// entry is skipped, or the error that ends the search.
struct joinedEntry {
  bool kept = false;
  base::Error err;
  std::size_t heapBytes = 0;  // of the entry, and of its fields when kept
};

// The scope's user records by identity, in an open table of the
// identities' bytes: an identity is a keyed hash, evenly spread, so its
// first word serves as the hash, and a look-up reads one slot or a few
// next to it. A record whose id is not an identity's text (32 lower-case
// hex digits) can match no item, and is left out; of two records with one
// id the first is found.
class usersByIdentity {
public:
  explicit usersByIdentity(const std::vector<catalogue::MediaUserRecord>& users) {
    std::size_t size = 16;
    while (size < 2 * users.size()) size *= 2;
    slots.resize(size);
    mask = size - 1;
    for (const catalogue::MediaUserRecord& u : users) {
      catalogue::MediaIdentityBytes id;
      if (!identityOfText(u.ID, id)) continue;
      slot& s = slots[slotAt(id)];
      if (s.user == nullptr) s = slot{id, &u};
    }
  }
  const catalogue::MediaUserRecord* find(const catalogue::MediaIdentityBytes& id) const {
    return slots[slotAt(id)].user;
  }

private:
  struct slot {
    catalogue::MediaIdentityBytes id{};
    const catalogue::MediaUserRecord* user = nullptr;
  };
  static bool identityOfText(std::string_view text, catalogue::MediaIdentityBytes& out) {
    if (text.size() != 2 * out.size()) return false;
    // Lower-case digits only: an identity's text is lower case, and an id in
    // capitals never named one.
    auto digit = [](char c) { return base::LowerASCII(c) == c ? base::HexDigitValue(c) : -1; };
    for (std::size_t i = 0; i < out.size(); ++i) {
      const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
  }
  // The identity's slot, or the empty one where it would go.
  std::size_t slotAt(const catalogue::MediaIdentityBytes& id) const {
    std::uint64_t h;
    std::memcpy(&h, id.data(), sizeof h);
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const slot& s = slots[at];
      if (s.user == nullptr || s.id == id) return at;
    }
  }
  std::vector<slot> slots;
  std::size_t mask = 0;
};

}  // namespace

base::Result<std::shared_ptr<searchRows>> Service::readSearchRows(const base::Context& ctx, catalogue::Catalogue& c,
                                                                  bool family) {
  auto index = c.ListIndexedMedia(ctx);
  if (!index.ok()) return index.error();
  // The scope's own table: a Family session never reads Full records. The
  // scoped accessors read the mu-guarded catalogue, which this search (run
  // under taskMu alone) may not touch, so the same choice is made here on
  // the catalogue the caller guards.
  auto users = family ? c.ListFamilyMediaUsers(ctx) : c.ListMediaUsers(ctx);
  if (!users.ok()) return users.error();
  const usersByIdentity userByID(*users);
  auto tags = c.ListTags(ctx);
  if (!tags.ok()) return tags.error();
  std::unordered_map<std::string_view, std::string_view> tagNames;
  tagNames.reserve(tags->size());
  for (const catalogue::TagRecord& t : *tags) tagNames.emplace(t.ID, t.Private.Name);
  catalogue::FamilyVisibilitySet visibility = c.FamilyVisibility(ctx);
  if (visibility.err) return visibility.err;
  // Looked up once per item: a hashed set, not the ordered map it comes in.
  std::unordered_set<std::string_view> familyVisibleIDs;
  for (const auto& [id, visible] : visibility.Visible) {
    if (visible) familyVisibleIDs.insert(id);
  }
  auto folders = c.ListFolderRecords(ctx);
  if (!folders.ok()) return folders.error();
  std::unordered_set<std::string> hiddenRoots;
  for (const catalogue::FolderRecord& f : *folders) {
    if (f.Private.Hidden) hiddenRoots.insert(f.StorageRootID);
  }
  std::vector<catalogue::IndexedMedia>& entries = *index;
  const std::size_t n = entries.size();
  auto skippedEarly = [&](const catalogue::IndexedMedia& entry) {
    return entry.Private.PendingReview || entry.Private.ReviewDismissed || hiddenRoots.contains(entry.StorageRootID);
  };

  // The assets of protected entries, read in one statement rather than one
  // by one. An entry whose asset the list lacks, or every entry when the
  // list fails (a damaged row no entry names, say), reads its own asset, so
  // the answer and its errors are those of a read per entry.
  //
  // Which entries wait for an asset is worked out once, on the cores, and
  // kept one byte an entry: each entry lies on cache lines of its own, and
  // a walk of them on one thread costs a miss or more for each.
  std::vector<std::uint8_t> needsAsset(n);
  constexpr std::size_t kBlock = 4096;
  base::ParallelFor(
      (n + kBlock - 1) / kBlock,
      [&](std::size_t b) {
        for (std::size_t i = b * kBlock, end = std::min(n, i + kBlock); i < end; ++i) {
          const catalogue::IndexedMedia& entry = entries[i];
          needsAsset[i] = !skippedEarly(entry) && entry.Private.Kind != catalogue::kMediaIndexUnprotected;
        }
      },
      0, 1);
  std::vector<catalogue::Asset> assetList;
  std::unordered_map<std::string_view, const catalogue::Asset*> assetByID;
  const bool anyProtected = std::find(needsAsset.begin(), needsAsset.end(), 1) != needsAsset.end();
  if (anyProtected) {
    if (auto listed = c.ListAssets(ctx); listed.ok()) {
      assetList = std::move(*listed);
      assetByID.reserve(assetList.size());
      for (const catalogue::Asset& a : assetList) assetByID.emplace(a.ID, &a);
    }
  }
  std::vector<catalogue::Asset> ownReads;
  std::vector<std::size_t> ownReadOf(anyProtected ? n : 0, SIZE_MAX);
  std::vector<joinedEntry> joined(n);
  std::size_t firstAssetError = n;
  for (std::size_t i = 0; i < n && anyProtected; ++i) {
    if (needsAsset[i] == 0) continue;
    const catalogue::IndexedMedia& entry = entries[i];
    if (assetByID.contains(entry.Private.AssetID)) continue;
    auto asset = c.GetAsset(ctx, entry.Private.AssetID);
    if (!asset.ok()) {
      // Nothing after the first failed read can change the answer.
      joined[i].err = asset.error();
      firstAssetError = i;
      break;
    }
    ownReadOf[i] = ownReads.size();
    ownReads.push_back(std::move(*asset));
  }

  auto rows = std::make_shared<searchRows>();
  const std::size_t considered = std::min(n, firstAssetError);
  // A place for each protected entry's view, in catalogue order.
  std::vector<std::uint32_t> protectedSlot(anyProtected ? considered : 0, searchRows::kNoView);
  std::uint32_t protectedCount = 0;
  for (std::size_t i = 0; i < considered && anyProtected; ++i) {
    if (needsAsset[i] != 0) protectedSlot[i] = protectedCount++;
  }
  rows->protectedViews.resize(protectedCount);
  // Storage of this size is fresh from the kernel: faulted in at once, on
  // huge pages where it can be, not per 4 KiB as it is written.
  std::vector<searchRows::item> items;
  std::vector<searchFields> fields;
  items.reserve(considered);
  fields.reserve(considered);
  base::PopulateForWrite(items.data(), items.capacity() * sizeof(searchRows::item));
  base::PopulateForWrite(fields.data(), fields.capacity() * sizeof(searchFields));
  items.resize(considered);
  fields.resize(considered);
  // The join opens nothing more: it works on the rows read above, on the
  // cores, each entry into its own place. An unprotected entry's view is
  // made only for a page it is on; what the filters and the sort read of
  // it is taken here from the entry, as its view would have it.
  auto join = [&](std::size_t i, catalogue::MediaIdentityHasher& identities) {
    const catalogue::IndexedMedia& entry = entries[i];
    joinedEntry& out = joined[i];
    // Counted here, while the entry is at hand, rather than in a walk of
    // every entry once more.
    out.heapBytes = entryHeapBytes(entries[i]);
    if (skippedEarly(entry)) return;
    const bool unprotected = entry.Private.Kind == catalogue::kMediaIndexUnprotected;
    const catalogue::Asset* asset = nullptr;
    if (!unprotected) {
      if (auto found = assetByID.find(entry.Private.AssetID); found != assetByID.end()) {
        asset = found->second;
      } else {
        asset = &ownReads[ownReadOf[i]];
      }
      if (asset->State == catalogue::kAssetHidden || asset->State == catalogue::kAssetRestored) return;
    }
    // The view's ID: the asset id of a protected item, the entry's own
    // otherwise.
    const bool familyVisible = familyVisibleIDs.contains(unprotected ? entry.ID : asset->ID);
    // The Family scope sees only family-visible items whatever the
    // request; the Full scope's split is the request's, made later.
    if (family && !familyVisible) return;
    auto identity = identities.MediaIdentityOf(entry.StorageRootID, entry.Private.RelativePath);
    if (!identity.ok()) {
      out.err = identity.error();
      return;
    }
    searchRows::item& it = items[i];
    searchFields& f = fields[i];
    it.entry = &entry;
    if (unprotected) {
      f = searchEntryFields(entry);
    } else {
      AssetView& view = rows->protectedViews[protectedSlot[i]];
      view = assetView(*asset);
      view.CreatedUnixMS = entry.CreatedUnixMS;
      view.Available = !entry.Private.Unavailable;
      view.AvailabilityReason = entry.Private.AvailabilityReason;
      it.protectedView = protectedSlot[i];
      f = searchFieldsOf(view, false);
    }
    f.familyVisible = familyVisible;
    if (const catalogue::MediaUserRecord* user = userByID.find(*identity)) {
      const catalogue::MediaUserPrivate& u = user->Private;
      it.user = user;
      f.rating = u.Rating;
      f.tagIDs = &u.TagIDs;
      f.tags.clear();
      for (const std::string& id : u.TagIDs) {
        auto name = tagNames.find(id);
        if (name != tagNames.end() && !name->second.empty()) f.tags.push_back(name->second);
      }
      f.lastPlayed = u.LastPlayedUnixMS;
      f.resume = playbackProgress(u.PositionMS, u.DurationMS, u.Completed).ResumePositionMS;
      f.completed = u.Completed;
    }
    lowerSearchFields(f);
    out.heapBytes += fieldsHeapBytes(f);
    out.kept = true;
  };
  catalogue::ForEachWithIdentities(c, considered, join);
  std::size_t heapBytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (joined[i].err) return joined[i].err;
    heapBytes += joined[i].heapBytes;
  }
  // The kept items moved up in place: a second list of a large library's
  // items would be as much fresh memory again, slow to touch.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < considered; ++i) {
    if (!joined[i].kept) continue;
    if (kept != i) {
      items[kept] = items[i];
      fields[kept] = std::move(fields[i]);
    }
    ++kept;
  }
  items.resize(kept);
  fields.resize(kept);
  rows->items = std::move(items);
  rows->fields = std::move(fields);
  // What the items point into moves with them; a vector's elements stay
  // where they are when the vector is moved.
  rows->entries = std::move(*index);
  rows->users = std::move(*users);
  rows->tags = std::move(*tags);
  rows->countBytes(heapBytes);
  return rows;
}

namespace {

// The page of a request over opened rows: the Full scope's split by family
// visibility, then the filters, in the request's sort order.
void searchPageOf(searchRows& rows, const SearchRequest& r, bool family, std::int64_t recentlySince, bool everyPage,
                  const std::vector<std::string>* onlyPaths, std::vector<AssetView>& items, std::int64_t& total,
                  std::vector<std::int64_t>& pathItems) {
  const std::string term = base::SimpleLower(r.Text);
  // Each item is tested in catalogue order, where its fields lie one after
  // the other in memory, in blocks on the cores. Walking the fields in sort
  // order instead touches them at random, a cache miss or more per item.
  const std::size_t n = rows.fields.size();
  std::vector<std::uint8_t> matched(n);
  constexpr std::size_t kBlock = 4096;
  const searchFilter filter(r, term, recentlySince);
  const bool onlyFamily = !family && r.LibraryView == "family";
  const bool onlyFull = !family && r.LibraryView == "full_only";
  base::ParallelFor(
      (n + kBlock - 1) / kBlock,
      [&](std::size_t b) {
        for (std::size_t i = b * kBlock, end = std::min(n, i + kBlock); i < end; ++i) {
          const searchFields& f = rows.fields[i];
          if ((onlyFamily && !f.familyVisible) || (onlyFull && f.familyVisible)) continue;
          matched[i] = filter.match(f) ? 1 : 0;
        }
      },
      0, 1);
  std::vector<std::uint32_t> page;
  std::size_t kept = 0;
  if (everyPage && onlyPaths) {
    // For each path, of the matches there the one that comes last in the
    // order; then those in the order.
    const std::vector<std::uint32_t>& rank = rows.rank(r.SortField, r.SortDirection);
    const auto& byPath = rows.byPath();
    std::vector<std::uint32_t> best(onlyPaths->size(), searchRows::kNoView);
    for (std::size_t k = 0; k < onlyPaths->size(); ++k) {
      auto found = byPath.find((*onlyPaths)[k]);
      if (found == byPath.end()) continue;
      for (std::uint32_t i : found->second) {
        if (matched[i] != 0 && (best[k] == searchRows::kNoView || rank[i] > rank[best[k]])) best[k] = i;
      }
      if (best[k] != searchRows::kNoView) page.push_back(best[k]);
    }
    std::sort(page.begin(), page.end(), [&](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; });
    page.erase(std::unique(page.begin(), page.end()), page.end());
    kept = page.size();
    pathItems.assign(onlyPaths->size(), -1);
    for (std::size_t k = 0; k < onlyPaths->size(); ++k) {
      if (best[k] == searchRows::kNoView) continue;
      auto at = std::lower_bound(page.begin(), page.end(), best[k],
                                 [&](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; });
      pathItems[k] = at - page.begin();
    }
  } else if (everyPage) {
    // Every match, in order: the whole order is sorted once and kept with
    // the rows, then read one byte per item.
    for (std::uint32_t i : rows.order(r.SortField, r.SortDirection)) {
      if (matched[i] != 0) page.push_back(i);
    }
    kept = page.size();
  } else {
    // One page: picked out of the matches as the sorted order would have it,
    // without sorting every item.
    std::vector<std::uint32_t> matches;
    for (std::size_t i = 0; i < n; ++i) {
      if (matched[i] != 0) matches.push_back(static_cast<std::uint32_t>(i));
    }
    kept = matches.size();
    const std::size_t start = std::min(static_cast<std::size_t>(r.Offset), kept);
    const std::size_t end = std::min(kept, start + static_cast<std::size_t>(r.Limit));
    page = searchSortedRange(rows.fields, matches, r.SortField, r.SortDirection, start, end);
  }
  items.clear();
  items.reserve(page.size());
  for (std::uint32_t i : page) items.push_back(rows.view(i));
  total = static_cast<std::int64_t>(kept);
}

}  // namespace

void Service::wipeSearchRows() {
  std::shared_ptr<searchRows> kept;
  {
    base::MutexLock held(searchRowsMu);
    kept = std::move(keptSearchRows);
  }
  // The kept playlist records and smart collections go with them (wiped as
  // they are freed).
  {
    std::shared_ptr<keptPlaylistRecords> playlists;
    std::shared_ptr<keptSmartCollectionViews> collections;
    base::MutexLock held(playlistsMu);
    playlists = std::move(keptPlaylists);
    collections = std::move(keptSmartCollections);
  }
  // Wiped here, whoever else still holds it: the lock must not return with
  // the rows in memory.
  if (kept) {
    base::MutexLock held(searchRowsMu);
    kept->wipe();
  }
}

base::Result<Service::searchPage> Service::searchAssetsWithCatalogue(const base::Context& ctx,
                                                                     catalogue::Catalogue& c,
                                                                     const SearchRequest& request,
                                                                     bool everyPage,
                                                                     const std::vector<std::string>* onlyPaths) {
  const SearchRequest r = normaliseSearchRequest(request);
  if (auto valid = validateSearchRequest(r); !valid.ok()) return valid.error();
  // An empty scope means the library was locked meanwhile: answering with
  // the Full table and no family filter would show a locked library's
  // items, so nothing is answered.
  const LibraryScope scope = sessionScope();
  if (scope.empty()) return ErrProfileLocked;
  const bool family = scope == kScopeFamily;
  const std::uint64_t epoch = securityEpoch.load();

  // Read before the rows: a write after this point changes the stamp, so
  // rows that may hold half of it are never taken for the newer content.
  // Without a stamp the rows are read afresh and not kept.
  auto stamp = c.Changes(ctx);
  if (stamp.ok()) {
    base::MutexLock held(searchRowsMu);
    if (keptSearchRows && keptSearchRows->stamp == *stamp && keptSearchRows->scope == scope) {
      searchPage page;
      searchPageOf(*keptSearchRows, r, family, recentlyAddedSinceMS(clock->WallNow()), everyPage, onlyPaths, page.items,
                   page.total, page.pathItems);
      return page;
    }
  }
  auto rows = readSearchRows(ctx, c, family);
  if (!rows.ok()) return rows.error();
  if (stamp.ok()) (*rows)->stamp = *stamp;
  (*rows)->scope = scope;

  base::MutexLock held(searchRowsMu);
  ++searchRowsReads;
  searchPage page;
  searchPageOf(**rows, r, family, recentlyAddedSinceMS(clock->WallNow()), everyPage, onlyPaths, page.items,
               page.total, page.pathItems);
  // Kept only while the library stays unlocked as it was when the search
  // began: a lock that ran meanwhile has already wiped what was kept, and
  // must not find these rows kept after it.
  if (stamp.ok() && (*rows)->bytes <= kMaxSearchRowsBytes && securityEpoch.load() == epoch && !sessionLocked.load() &&
      catalogueOpen.load()) {
    std::shared_ptr<searchRows> old = std::move(keptSearchRows);
    keptSearchRows = std::move(*rows);
    if (old) old->wipe();
  }
  return page;
}

}  // namespace zelvane::library
