// The opened rows of a search: every item of the library joined with its
// asset, the scope's user record, the tag names and the family visibility,
// before any filter of a request. A search over an unchanged catalogue in
// the same scope filters, sorts and pages these again instead of opening
// every row once more; the rows are kept only while the library is
// unlocked, and wiped when they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "library/asset_view.h"
#include "library/search.h"

namespace zelvane::library {

// A library of this many bytes of opened rows is searched afresh each time
// rather than kept: the cache must not grow without bound with the library.
inline constexpr std::size_t kMaxSearchRowsBytes = std::size_t{512} << 20;

struct searchRows {
  catalogue::ChangeStamp stamp;
  std::string scope;
  // Catalogue order; in the Family scope only the family-visible items.
  std::vector<AssetView> views;
  std::vector<searchLoweredTexts> lowered;
  // The views' order for each sort field and direction asked so far.
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> orders;

  // The memory held, heap and all, counted when the rows are complete.
  std::size_t bytes = 0;
  void countBytes();
  // Overwrites every byte of text the rows hold, then drops them.
  void wipe();
  ~searchRows() { wipe(); }

  // The order for a request's sort, worked out on first use.
  const std::vector<std::uint32_t>& order(const std::string& field, const std::string& direction);
};

}  // namespace zelvane::library
