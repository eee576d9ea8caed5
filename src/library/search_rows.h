// The opened rows of a search: every item of the library joined with its
// asset, the scope's user record, the tag names and the family visibility,
// before any filter of a request. A search over an unchanged catalogue in
// the same scope filters, sorts and pages these again instead of opening
// every row once more; the rows are kept only while the library is
// unlocked, and wiped when they go.
//
// The rows keep what they were read from (the media index, the protected
// items' views, the user records, the tags) and, per item, only the fields
// the filters and the sort read: the whole view of an item is made only
// for the page it is on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/catalogue.h"
#include "library/asset_view.h"
#include "library/search.h"

namespace zelvane::library {

// A library of this many bytes of opened rows is searched afresh each time
// rather than kept: the cache must not grow without bound with the library.
inline constexpr std::size_t kMaxSearchRowsBytes = std::size_t{512} << 20;

struct searchRows {
  static constexpr std::uint32_t kNoView = UINT32_MAX;
  // One item of the library, in catalogue order.
  struct item {
    const catalogue::IndexedMedia* entry = nullptr;
    // A protected item's view, made from its asset; kNoView for an
    // unprotected one, whose view is made from its entry.
    std::uint32_t protectedView = kNoView;
    const catalogue::MediaUserRecord* user = nullptr;  // the scope's record, if any
  };

  catalogue::ChangeStamp stamp;
  std::string scope;
  // What the items are made from. The vectors are never resized once
  // filled, so the items' pointers into them hold.
  std::vector<catalogue::IndexedMedia> entries;
  std::vector<AssetView> protectedViews;
  std::vector<catalogue::MediaUserRecord> users;
  std::vector<catalogue::TagRecord> tags;
  // Catalogue order; in the Family scope only the family-visible items.
  std::vector<item> items;
  std::vector<searchFields> fields;  // one per item
  // The items' order for each sort field and direction asked so far.
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> orders;

  // The view of item i, as a search answers it.
  AssetView view(std::size_t i) const;

  // The memory held, heap and all, counted when the rows are complete.
  // knownHeap, when given, is the heap bytes of the entries and the fields
  // summed as they were made (entryHeapBytes and fieldsHeapBytes), so that
  // the count need not walk them again.
  std::size_t bytes = 0;
  void countBytes(std::optional<std::size_t> knownHeap = std::nullopt);
  // Overwrites every byte of text the rows hold, then drops them.
  void wipe();
  ~searchRows() { wipe(); }

  // The order for a request's sort, worked out on first use.
  const std::vector<std::uint32_t>& order(const std::string& field, const std::string& direction);
  // Each item's place in that order.
  const std::vector<std::uint32_t>& rank(const std::string& field, const std::string& direction);
  // The items at each path key (playlistPathKey of the item's root and
  // relative path), in catalogue order, worked out on first use.
  const std::unordered_map<std::string_view, std::vector<std::uint32_t>>& byPath();

private:
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> ranks;
  std::vector<std::string> pathKeys;  // one per item; byPath's keys point into them
  std::optional<std::unordered_map<std::string_view, std::vector<std::uint32_t>>> itemsByPath;

public:
};

// What one entry and one item's fields hold on the heap, as countBytes
// counts them.
std::size_t entryHeapBytes(catalogue::IndexedMedia& e);
std::size_t fieldsHeapBytes(searchFields& f);

}  // namespace zelvane::library
