// Values carried by a context, as Go's context.WithValue: a request's
// context carries what its handler's callees must know (the session's
// library scope, say). Kept apart from context.h, which nearly every file
// includes.
#pragma once

#include <memory>

#include "base/context.h"

namespace zelvane::base {

// The parent with one value more under key: it ends when the parent does.
// Keys are addresses of objects their owner keeps private, so no other code
// can set or read its values.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
// The value stored under key on the context or its nearest ancestor; null
// when none.
std::shared_ptr<const void> ContextValue(const Context& ctx, const void* key);

}  // namespace zelvane::base
