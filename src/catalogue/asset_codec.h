// The JSON form of an asset's sealed record, for every store that seals or
// opens one.
#pragma once

#include "base/result.h"
#include "catalogue/assets.h"
#include "catalogue/json_codec.h"

namespace zelvane::catalogue {

json::Writer encodeAssetPrivate(const AssetPrivate& p);
base::Status decodeAssetPrivate(const json::Reader& r, AssetPrivate& p);

}  // namespace zelvane::catalogue
