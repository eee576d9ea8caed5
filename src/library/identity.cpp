// Media identity and per-media user records: the key under which ratings,
// tags, playback and reading state follow a file through protection and
// restore, and the read-or-default every organisation operation starts from.
#include "base/error.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "library/service.h"

namespace zelvane::library {

base::Result<std::string> Service::resolveMediaIdentityLocked(const base::Context& ctx, std::string_view id) {
  if (!catalogue) return ErrProfileLocked;
  if (auto visible = requireVisibleLocked(ctx, id); !visible.ok()) return visible.error();
  // An asset id first; whatever that look-up says, a media-index id is
  // tried next and its answer is the one reported.
  auto asset = catalogue->GetAsset(ctx, id);
  if (asset.ok()) return catalogue->MediaIdentity(asset->StorageRootID, asset->Private.RelativePath);
  auto item = catalogue->GetIndexedMedia(ctx, id);
  if (!item.ok()) return item.error();
  return catalogue->MediaIdentity(item->StorageRootID, item->Private.RelativePath);
}

base::Result<catalogue::MediaUserRecord> Service::mediaUserOrDefaultLocked(const base::Context& ctx,
                                                                           std::string_view identity,
                                                                           std::string_view scope) {
  auto record = getMediaUserLocked(ctx, identity, scope);
  if (record.ok()) return record;
  if (!base::Is(record.error(), catalogue::ErrNotFound)) return record.error();
  catalogue::MediaUserRecord fresh;
  fresh.ID = std::string(identity);
  fresh.MetadataVersion = 1;
  fresh.Private.Version = 1;
  return fresh;
}

base::Result<catalogue::MediaUserRecord> Service::resolvedMediaUserLocked(const base::Context& ctx,
                                                                          std::string_view id,
                                                                          std::string_view scope) {
  auto identity = resolveMediaIdentityLocked(ctx, id);
  if (!identity.ok()) return identity.error();
  return mediaUserOrDefaultLocked(ctx, *identity, scope);
}

}  // namespace zelvane::library
