// An optional ability of the host's Authority, found by dynamic_cast at call
// time like its other extensions.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelvane::servermode {

// OpenRemoteMedia's checks alone, opening nothing: a grant's source, shared
// by its stream requests, is served to a later request only while the item
// still passes them in that request's scope and epoch.
class RemoteMediaCheckAuthority {
public:
  virtual ~RemoteMediaCheckAuthority() = default;
  virtual base::Status CheckRemoteMedia(const base::Context& ctx, std::string_view mediaID,
                                        std::uint64_t epoch) = 0;
};

}  // namespace zelvane::servermode
