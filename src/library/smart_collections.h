// Smart collections: named, saved searches of the Full Library. The rules
// are a search request, stored normalised.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "library/search.h"

namespace zelvane::catalogue {
struct SmartCollectionRecord;
}

namespace zelvane::library {

struct SmartCollectionView {
  std::string ID;
  std::string Name;
  SearchRequest Query;  // the stored rules, normalised
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  bool operator==(const SmartCollectionView&) const = default;
};
// "id", "name", "query", "createdUnixMs", "updatedUnixMs".
void to_json(nlohmann::ordered_json& j, const SmartCollectionView& v);

// Rules that do not decode are ErrInvalidRecord; rules that no longer
// validate ErrInvalidSearchRequest.
base::Result<SmartCollectionView> smartCollectionView(const catalogue::SmartCollectionRecord& record);

}  // namespace zelvane::library
