// The JSON form of a media index row's sealed record, for every store that
// seals or opens one inside its own transactions.
#pragma once

#include "base/result.h"
#include "catalogue/json_codec.h"
#include "catalogue/media_index.h"

namespace zelvane::catalogue {

json::Writer encodeMediaIndexPrivate(const MediaIndexPrivate& p);
base::Status decodeMediaIndexPrivate(const json::Reader& r, MediaIndexPrivate& p);

}  // namespace zelvane::catalogue
