// The JSON form of a workspace manifest's sealed record, for every store that
// seals or opens one inside its own transactions.
#pragma once

#include "base/result.h"
#include "catalogue/json_codec.h"
#include "workspace/record.h"

namespace zelvane::catalogue {

json::Writer encodeWorkspaceManifest(const workspace::Manifest& m);
base::Status decodeWorkspaceManifest(const json::Reader& r, workspace::Manifest& m);

}  // namespace zelvane::catalogue
