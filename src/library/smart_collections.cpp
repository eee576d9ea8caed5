// Smart collections: a name and a search request (the rules), saved in the
// Full scope only; a Family session sees none and changes none.
#include "library/smart_collections.h"

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/gojson.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "library/service.h"

namespace zelvane::library {

void to_json(nlohmann::ordered_json& j, const SmartCollectionView& v) {
  j = nlohmann::ordered_json{{"id", v.ID},
                             {"name", v.Name},
                             {"query", v.Query},
                             {"createdUnixMs", v.CreatedUnixMS},
                             {"updatedUnixMs", v.UpdatedUnixMS}};
}

base::Result<SmartCollectionView> smartCollectionView(const catalogue::SmartCollectionRecord& record) {
  // The last argument turns exceptions off, so text that is not JSON gives a discarded value,
  // which the next line turns into an error.
  nlohmann::json rules = nlohmann::json::parse(record.Private.Rules, nullptr, false);
  if (rules.is_discarded()) return catalogue::ErrInvalidRecord;
  auto decoded = SearchRequestFromJSON(rules);
  if (!decoded.ok()) return catalogue::ErrInvalidRecord;
  // Normalised before it is validated, in the same order as on saving, so both paths judge the
  // same form of a request.
  SearchRequest query = normaliseSearchRequest(std::move(*decoded));
  ZV_TRY(validateSearchRequest(query));
  return SmartCollectionView{record.ID, record.Private.Name, std::move(query), record.CreatedUnixMS,
                             record.UpdatedUnixMS};
}

// An empty id creates a collection and any other id updates one. The scope, the name, the rules, a
// name clash and the existence of the id are checked in that order, and nothing is written until
// all have passed. This code sets no times on a new record, so the returned view is built from the
// record read back from the catalogue.
base::Result<SmartCollectionView> Service::saveSmartCollection(const base::Context& ctx, std::string_view id,
                                                               std::string_view name, const SearchRequest& rules) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  const std::string_view trimmed = base::TrimSpace(name);
  // The limit counts bytes after trimming, not characters: "Ä" takes two bytes in UTF-8.
  if (trimmed.empty() || trimmed.size() > catalogue::kMaxSmartCollectionNameBytes) return catalogue::ErrInvalidRecord;
  const SearchRequest query = normaliseSearchRequest(rules);
  ZV_TRY(validateSearchRequest(query));
  auto all = catalogue->ListSmartCollections(ctx);
  if (!all.ok()) return all.error();
  for (const catalogue::SmartCollectionRecord& c : *all) {
    // The collection being updated is passed over by its id, so it may keep its name or change
    // only its case. mu stays held until the write, so no other save through the service can take
    // the name in between.
    if (c.ID != id && base::EqualFold(c.Private.Name, trimmed)) return ErrSmartCollectionNameExists;
  }
  catalogue::SmartCollectionRecord record;
  if (!id.empty()) {
    auto existing = catalogue->GetSmartCollection(ctx, id);
    if (!existing.ok()) return existing.error();
    // The id and creation time come from the stored record, so an update keeps them. An id that is
    // not found has already returned its error, so it does not become a new collection.
    record.ID = existing->ID;
    record.CreatedUnixMS = existing->CreatedUnixMS;
  } else {
    record.ID = catalogue::NewID();
  }
  record.MetadataVersion = 1;
  record.Private.Version = 1;
  record.Private.Name = std::string(trimmed);
  nlohmann::ordered_json encoded = query;
  auto text = base::EncodeGoJSON(encoded);
  if (!text.ok()) return text.error();
  record.Private.Rules = std::move(*text);
  ZV_TRY(catalogue->PutSmartCollection(ctx, record));
  auto stored = catalogue->GetSmartCollection(ctx, record.ID);
  if (!stored.ok()) return stored.error();
  return smartCollectionView(*stored);
}

base::Result<SmartCollectionView> Service::CreateSmartCollection(const base::Context& ctx, std::string_view name,
                                                                 const SearchRequest& rules) {
  return saveSmartCollection(ctx, "", name, rules);
}

base::Result<SmartCollectionView> Service::UpdateSmartCollection(const base::Context& ctx, std::string_view id,
                                                                 std::string_view name, const SearchRequest& rules) {
  return saveSmartCollection(ctx, id, name, rules);
}

// The views a listing made, kept for the next one while the catalogue's
// change stamp stays the same; their names and rules are private, so they
// are wiped when dropped.
struct keptSmartCollectionViews {
  catalogue::ChangeStamp stamp;
  std::vector<SmartCollectionView> views;
  // Runs when the last shared pointer to the views goes. The strings are wiped before they are
  // released, because freeing memory alone leaves its bytes in place. Copies already handed to
  // callers are not touched.
  ~keptSmartCollectionViews() {
    for (SmartCollectionView& v : views) {
      SearchRequest& q = v.Query;
      for (std::string* t : {&v.ID, &v.Name, &q.Text, &q.RatingMode, &q.Played, &q.Watched, &q.Resolution,
                             &q.MediaType, &q.Availability, &q.BuiltIn, &q.LibraryView, &q.SortField,
                             &q.SortDirection}) {
        base::Wipe(*t);
      }
      for (std::string& id : q.TagIDs) base::Wipe(id);
      v = SmartCollectionView{};
    }
  }
};

// Returns the kept views if the change stamp still matches; otherwise it decodes each record and
// keeps the result for the next call. One record that does not decode fails the whole listing, and
// nothing is kept from it. If the stamp cannot be read, the listing still succeeds but is not
// kept. playlistsMu is taken while mu is held, so other code must not take them in the opposite
// order.
base::Result<std::vector<SmartCollectionView>> Service::ListSmartCollections(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  // Tested before the kept views are looked at, so views made in the Full scope cannot reach a
  // Family session.
  if (sessionScope() == kScopeFamily) return std::vector<SmartCollectionView>{};
  // Compared again at the end, to tell whether a lock ran while the records were being read.
  const std::uint64_t epoch = securityEpoch.load();
  // Read before the records: a write after this point changes the stamp.
  auto stamp = catalogue->Changes(ctx);
  if (stamp.ok()) {
    base::MutexLock kept(playlistsMu);
    if (keptSmartCollections && keptSmartCollections->stamp == *stamp) return keptSmartCollections->views;
  }
  auto all = catalogue->ListSmartCollections(ctx);
  if (!all.ok()) return all.error();
  std::vector<SmartCollectionView> views;
  views.reserve(all->size());
  for (const catalogue::SmartCollectionRecord& c : *all) {
    auto v = smartCollectionView(c);
    if (!v.ok()) return v.error();
    views.push_back(std::move(*v));
  }
  if (!stamp.ok()) return views;
  auto read = std::make_shared<keptSmartCollectionViews>();
  read->stamp = *stamp;
  read->views = views;
  // Declared outside the block so that the replaced views are wiped after playlistsMu is released,
  // which keeps the time under that mutex short.
  std::shared_ptr<keptSmartCollectionViews> old;
  {
    base::MutexLock kept(playlistsMu);
    // A lock that ran meanwhile has dropped what was kept, and must not
    // find these kept after it.
    if (securityEpoch.load() == epoch && !sessionLocked.load() && catalogueOpen.load()) {
      old = std::move(keptSmartCollections);
      keptSmartCollections = std::move(read);
    }
  }
  return views;
}

base::Status Service::DeleteSmartCollection(const base::Context& ctx, std::string_view id) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  return catalogue->DeleteSmartCollection(ctx, id);
}

}  // namespace zelvane::library
