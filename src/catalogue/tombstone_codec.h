// The JSON form of a media tombstone's sealed record, for every store that
// writes tombstones inside its own transactions.
#pragma once

#include "base/result.h"
#include "catalogue/json_codec.h"
#include "catalogue/settings.h"

namespace zelvane::catalogue {

json::Writer encodeMediaTombstonePrivate(const MediaTombstonePrivate& p);
base::Status decodeMediaTombstonePrivate(const json::Reader& r, MediaTombstonePrivate& p);

}  // namespace zelvane::catalogue
