// The record encoders that the re-keying passes need to reseal rows inside
// their own transactions; each is the store's own encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "catalogue/json_codec.h"
#include "catalogue/saved_moments.h"
#include "catalogue/user_records.h"

namespace zelvane::catalogue {

json::Writer encodeMediaUserPrivate(const MediaUserPrivate& p);
json::Writer encodeSavedMomentPrivate(const MediaMarkerPrivate& p);
json::Writer encodeSavedMomentPrivate(const SavedPlaybackSessionPrivate& p);
json::Writer encodeSavedMomentPrivate(const MediaSkipRangePrivate& p);

// The saved moments of one media identity moving to another: the parent
// row's creation time and each row resealed naming the new identity.
struct savedMomentRowUpdate {
  std::string table;
  std::string id;
  base::Bytes sealed;
};
struct savedMomentMove {
  std::string oldID;
  std::string newID;
  std::int64_t createdMS = 0;
  std::vector<savedMomentRowUpdate> rows;
};

}  // namespace zelvane::catalogue

namespace zelvane::catalogue {

// A child's relative path under the parent: prefix joined with path, both
// canonical; ErrInvalidRecord for a blank or invalid path.
base::Result<std::string> rebaseRelative(std::string_view prefix, std::string_view path);
// The user record a at the target identity merged with b arriving there.
MediaUserRecord mergeMediaUsers(const MediaUserRecord& a, const MediaUserRecord& b);

}  // namespace zelvane::catalogue
