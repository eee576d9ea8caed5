// The Family gate and the scoped user-data accessors: what every item-level
// operation calls before it touches an item, and the one route by which
// ratings, tags, playback and reading state reach the current scope's table.

#include "base/error.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "library/id_list.h"
#include "library/service.h"

namespace zelvane::library {

namespace {

// The table of the current scope: the Family one only in the Family scope;
// the Full scope and the empty scope share the ordinary table.
const char* userTableOf(const LibraryScope& scope) {
  return scope == kScopeFamily ? catalogue::kFamilyMediaUserTable : catalogue::kMediaUserTable;
}

}  // namespace

base::Status Service::requireVisibleLocked(const base::Context& ctx, std::string_view id) {
  if (sessionScope() != kScopeFamily) return base::Ok();
  if (!catalogue) return catalogue::ErrNotFound;
  // Any failure of the look-up, a malformed id included, reads as a missing
  // item, so a hidden item is indistinguishable from one that never existed.
  auto visible = catalogue->FamilyVisible(ctx, id);
  if (!visible.ok() || !*visible) return catalogue::ErrNotFound;
  return base::Ok();
}

base::Result<std::vector<std::string>> Service::assetFamilyIDsLocked(
    const base::Context& ctx, std::string_view id, std::optional<std::vector<catalogue::IndexedMedia>>* index) {
  if (!catalogue) return ErrProfileLocked;
  std::vector<std::string> group;
  auto item = catalogue->GetIndexedMedia(ctx, id);
  if (item.ok()) {
    group.push_back(item->ID);
    group.push_back(item->Private.AssetID);
  } else {
    auto asset = catalogue->GetAsset(ctx, id);
    if (!asset.ok()) return catalogue::ErrNotFound;
    group.push_back(std::string(id));
    std::optional<std::vector<catalogue::IndexedMedia>> own;
    std::optional<std::vector<catalogue::IndexedMedia>>& listed = index ? *index : own;
    if (!listed) {
      auto all = catalogue->ListIndexedMedia(ctx);
      if (!all.ok()) return all.error();
      listed = std::move(*all);
    }
    for (const catalogue::IndexedMedia& entry : *listed) {
      if (entry.Private.AssetID == id) group.push_back(entry.ID);
    }
  }
  return distinctNonEmpty(std::move(group));
}

base::Result<std::vector<catalogue::MediaUserRecord>> Service::listMediaUsersLocked(const base::Context& ctx,
                                                                                std::string_view scope) {
  if (!catalogue) return ErrProfileLocked;
  if ((scope.empty() ? sessionScope() : std::string(scope)) == kScopeFamily) return catalogue->ListFamilyMediaUsers(ctx);
  return catalogue->ListMediaUsers(ctx);
}

base::Result<catalogue::MediaUserRecord> Service::getMediaUserLocked(const base::Context& ctx,
                                                                     std::string_view mediaID,
                                                                     std::string_view scope) {
  if (!catalogue) return ErrProfileLocked;
  return catalogue->getScopedMediaUser(ctx, userTableOf(scope.empty() ? sessionScope() : std::string(scope)),
                                       mediaID);
}

base::Status Service::putMediaUserLocked(const base::Context& ctx, catalogue::MediaUserRecord record,
                                        std::string_view scope) {
  if (!catalogue) return ErrProfileLocked;
  return catalogue->putScopedMediaUser(ctx, userTableOf(scope.empty() ? sessionScope() : std::string(scope)),
                                       std::move(record));
}

}  // namespace zelvane::library
