// The JSON form of a storage root's sealed record, for every store that
// writes a root inside its own transactions.
#pragma once

#include "catalogue/json_codec.h"
#include "catalogue/roots.h"

namespace zelvane::catalogue {

// The sealed part of a root at the current record version.
StorageRootPrivate storageRootPrivateOf(const StorageRoot& r);
json::Writer encodeStorageRootPrivate(const StorageRootPrivate& p);

}  // namespace zelvane::catalogue
