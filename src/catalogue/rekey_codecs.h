// The record encoders that the re-keying passes need to reseal rows inside
// their own transactions; each is the store's own encoder.
#pragma once

#include "catalogue/json_codec.h"
#include "catalogue/saved_moments.h"
#include "catalogue/user_records.h"

namespace zelvane::catalogue {

json::Writer encodeMediaUserPrivate(const MediaUserPrivate& p);
json::Writer encodeSavedMomentPrivate(const MediaMarkerPrivate& p);
json::Writer encodeSavedMomentPrivate(const SavedPlaybackSessionPrivate& p);
json::Writer encodeSavedMomentPrivate(const MediaSkipRangePrivate& p);

}  // namespace zelvane::catalogue

namespace zelvane::catalogue {

// A child's relative path under the parent: prefix joined with path, both
// canonical; ErrInvalidRecord for a blank or invalid path.
base::Result<std::string> rebaseRelative(std::string_view prefix, std::string_view path);
// The user record a at the target identity merged with b arriving there.
MediaUserRecord mergeMediaUsers(const MediaUserRecord& a, const MediaUserRecord& b);

}  // namespace zelvane::catalogue
