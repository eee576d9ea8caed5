// The library search: the request the frontend and smart collections send,
// its normalisation and validation, the filters, the sort, and the rule that
// turns a stored playback position into "done" and a resume position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "diagnostics/value.h"
#include "library/asset_view.h"

namespace zelvane::library {

inline constexpr std::size_t kMaxSearchTextBytes = 240;
inline constexpr std::size_t kMaxSearchTagIDs = 32;
inline constexpr std::int64_t kDefaultSearchLimit = 200;
inline constexpr std::int64_t kMaxSearchLimit = 500;
// A search slower than this is reported on its own.
inline constexpr std::int64_t kSlowSearchMS = 5000;

struct SearchRequest {
  std::uint16_t Version = 0;
  std::string Text;
  std::vector<std::string> TagIDs;
  std::string RatingMode;  // "", "exact", "at_least", "unrated"
  std::uint8_t Rating = 0;
  std::int64_t AddedAfterMS = 0;
  std::int64_t AddedBeforeMS = 0;
  std::string Played;   // "", "yes", "no"
  std::string Watched;  // "", "watched", "partial", "unwatched"
  std::uint64_t DurationMinMS = 0;
  std::uint64_t DurationMaxMS = 0;
  std::uint64_t SizeMin = 0;
  std::uint64_t SizeMax = 0;
  std::string Resolution;    // "", "480p", "720p", "1080p", "1440p", "4k", "8k"
  std::string MediaType;     // "", "video", "audio", "image", "book"
  std::string Availability;  // "", "available", "unavailable"
  std::string BuiltIn;       // "", "all", "recently_played", "continue_watching", "recently_added", "invalid_files"
  std::string LibraryView;   // "", "all", "family", "full_only"
  std::string SortField;
  std::string SortDirection;
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  bool operator==(const SearchRequest&) const = default;
};

// Keys version, text, tagIds, ratingMode, rating, addedAfterMs,
// addedBeforeMs, played, watched, durationMinMs, durationMaxMs, sizeMin,
// sizeMax, resolution, mediaType, availability, builtIn, libraryView,
// sortField, sortDirection, offset, limit; every key but "version" left out
// when empty or zero.
void to_json(nlohmann::ordered_json& j, const SearchRequest& r);
// Reads that form: unknown keys ignored, null as zero; a wrong type or a
// number outside its field's range is ErrInvalidSearchRequest.
base::Result<SearchRequest> SearchRequestFromJSON(const nlohmann::json& j);

struct SearchResult {
  std::vector<AssetView> Items;
  std::int64_t Total = 0;
};
// "items" (always a list), "total".
void to_json(nlohmann::ordered_json& j, const SearchResult& r);

// The fixed request of the plain listing and of playlist views: version 1,
// the text, sort "date_added" ascending, limit 500, nothing else set.
SearchRequest listingSearchRequest(std::string_view text);

// Defaults and canonical case; offset and bounds are left as given.
SearchRequest normaliseSearchRequest(SearchRequest r);
// ErrInvalidSearchRequest for any broken rule. Does not normalise.
base::Status validateSearchRequest(const SearchRequest& r);

// The moment 30 calendar days (local calendar, same wall-clock time) before
// now, in Unix milliseconds: the lower bound of "recently_added".
std::int64_t recentlyAddedSinceMS(base::WallTime now);
// True when the view passes every filter of the normalised request;
// recentlySinceMS is the "recently_added" bound of the search's moment.
bool searchMatch(const AssetView& v, const SearchRequest& r, std::int64_t recentlySinceMS);

// What the filters and the sort read of a view, its texts also in lower
// case, worked out once for views that are matched again and again. The
// texts are views onto the view's own (or the records it is made from), so
// the fields live no longer than those; a lower-case copy is empty where
// lowering leaves the text as it is.
struct searchFields {
  std::string_view name;
  std::string lowerName;
  std::vector<std::string_view> tags;  // the view's Tags, in order
  std::vector<std::string> lowerTags;  // one per tag, or none when no tag changes
  const std::vector<std::string>* tagIDs = nullptr;  // the view's TagIDs; null for none
  std::string_view mediaType;
  std::string_view mimeType;
  std::string lowerMediaType;
  std::string lowerMimeType;
  std::int64_t created = 0;
  std::int64_t lastPlayed = 0;
  std::uint64_t size = 0;
  std::uint64_t duration = 0;
  std::uint64_t resume = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t rating = 0;
  bool invalid = false;
  bool available = false;
  bool completed = false;
  bool familyVisible = false;

  std::string_view lowerNameOr() const { return lowerName.empty() ? name : std::string_view(lowerName); }
};
// The fields of a view, onto it; with lowered, the lower-case copies too.
searchFields searchFieldsOf(const AssetView& v, bool lowered = true);
// The fields of indexedMediaView(entry), onto the entry, made without the
// view; the lower-case copies are left empty.
searchFields searchEntryFields(const catalogue::IndexedMedia& entry);
// Fills in the lower-case copies of the texts the fields name.
void lowerSearchFields(searchFields& f);
// searchMatch over fields; term is the request's text in lower case.
bool searchMatchFields(const searchFields& f, const SearchRequest& r, std::string_view term,
                       std::int64_t recentlySinceMS);

// The filters of one request worked out once, for matching many items:
// match answers as searchMatchFields, without reading the request's texts
// again for each item. Holds views onto the request and the term.
class searchFilter {
public:
  searchFilter(const SearchRequest& r, std::string_view term, std::int64_t recentlySinceMS);
  bool match(const searchFields& f) const;

private:
  enum class builtIn : std::uint8_t { Other, InvalidFiles, RecentlyAdded, RecentlyPlayed, ContinueWatching };
  enum class choice : std::uint8_t { Any, Yes, No, Partial };
  enum class ratingMode : std::uint8_t { Any, Exact, AtLeast, Unrated };
  const SearchRequest& r;
  std::string_view term;
  std::int64_t recentlySince = 0;
  builtIn view = builtIn::Other;
  ratingMode rating = ratingMode::Any;
  choice played = choice::Any;
  choice watched = choice::Any;  // Yes: watched, Partial: partial, No: unwatched
  bool unavailable = false;
};

// The sort keys of two views are equal.
bool equalSortValue(std::string_view field, const AssetView& a, const AssetView& b);
// Equal sort keys and names equal under case folding.
bool equalViews(std::string_view field, const AssetView& a, const AssetView& b);
// Stable: views equal in key and lower-cased name keep their order in both
// directions, and "desc" is the exact reverse of "asc" otherwise.
void sortAssetViews(std::vector<AssetView>& views, std::string_view field, std::string_view direction);
// The order sortAssetViews puts the views in, as positions into fields
// (one per view); a large list is sorted on the cores.
std::vector<std::uint32_t> searchSortOrder(const std::vector<searchFields>& fields, std::string_view field,
                                           std::string_view direction);
// The entries [start, end) of searchSortOrder(fields, ...) left after
// keeping only the given positions (any order, each once), without
// sorting the rest: the page of a search's matches.
std::vector<std::uint32_t> searchSortedRange(const std::vector<searchFields>& fields,
                                             const std::vector<std::uint32_t>& positions, std::string_view field,
                                             std::string_view direction, std::size_t start, std::size_t end);

// For diagnostics only.
diagnostics::Fields searchFilterSummary(const SearchRequest& r);
bool searchRequestConstrained(const SearchRequest& r);

// "Done" and the resume position of a stored position p and duration d
// (milliseconds) and the completed flag: p is capped at d; done when the
// flag is set or, with d > 0, at 95 % or within 30 s of the end; no resume
// when done or below 10 s.
struct PlaybackProgress {
  bool Done = false;
  std::uint64_t ResumePositionMS = 0;
  bool operator==(const PlaybackProgress&) const = default;
};
PlaybackProgress playbackProgress(std::uint64_t positionMS, std::uint64_t durationMS, bool completed);

}  // namespace zelvane::library
