// The search's pure pieces: normalisation, validation, matching, sorting,
// the diagnostics summary and the completion rule.
#include "library/search.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <numeric>

#include "base/parallel.h"
#include "catalogue/media_index.h"
#include "mediafile/capability.h"
#include "base/text.h"
#include "library/errors.h"
#include "library/id_list.h"

namespace zelvane::library {

namespace {

std::string trimLower(std::string_view s) { return base::SimpleLower(base::TrimSpace(s)); }

template <std::size_t N>
bool oneOf(const std::string& v, const std::array<std::string_view, N>& accepted) {
  if (v.empty()) return true;
  return std::find(accepted.begin(), accepted.end(), v) != accepted.end();
}

constexpr std::array<std::string_view, 3> kRatingModes = {"exact", "at_least", "unrated"};
constexpr std::array<std::string_view, 2> kPlayed = {"yes", "no"};
constexpr std::array<std::string_view, 3> kWatched = {"watched", "partial", "unwatched"};
constexpr std::array<std::string_view, 6> kResolutions = {"480p", "720p", "1080p", "1440p", "4k", "8k"};
constexpr std::array<std::string_view, 4> kMediaTypes = {"video", "audio", "image", "book"};
constexpr std::array<std::string_view, 2> kAvailability = {"available", "unavailable"};
constexpr std::array<std::string_view, 5> kBuiltIns = {"all", "recently_played", "continue_watching",
                                                       "recently_added", "invalid_files"};
constexpr std::array<std::string_view, 3> kLibraryViews = {"all", "family", "full_only"};
constexpr std::array<std::string_view, 7> kSortFields = {"name",     "date_added", "last_played", "duration",
                                                         "size",     "resolution", "rating"};
constexpr std::array<std::string_view, 2> kSortDirections = {"asc", "desc"};

std::string_view resolutionBucket(std::uint32_t width, std::uint32_t height) {
  std::uint32_t side = std::min(width, height);
  if (side >= 4320) return "8k";
  if (side >= 2160) return "4k";
  if (side >= 1440) return "1440p";
  if (side >= 1080) return "1080p";
  if (side >= 720) return "720p";
  return "480p";
}

// The numeric ascending key of every field but "name"; "date_added" and
// any unknown field sort by the date added. Widths and sizes are unsigned,
// dates signed, so each key keeps its own type.
enum class keyKind { Name, Unsigned, Signed };
struct sortKey {
  keyKind kind;
  std::uint64_t u = 0;
  std::int64_t s = 0;
};

sortKey keyOf(std::string_view field, const searchFields& v) {
  if (field == "name") return {keyKind::Name};
  if (field == "size") return {keyKind::Unsigned, v.size};
  if (field == "rating") return {keyKind::Unsigned, v.rating};
  if (field == "duration") return {keyKind::Unsigned, v.duration};
  if (field == "resolution") return {keyKind::Unsigned, std::uint64_t{v.width} * v.height};
  if (field == "last_played") return {keyKind::Signed, 0, v.lastPlayed};
  return {keyKind::Signed, 0, v.created};
}

// -1, 0 or 1 as a's key is below, equal to or above b's.
int compareKeys(const sortKey& a, const sortKey& b) {
  switch (a.kind) {
    case keyKind::Name:
      return 0;
    case keyKind::Unsigned:
      return a.u < b.u ? -1 : (a.u > b.u ? 1 : 0);
    case keyKind::Signed:
      return a.s < b.s ? -1 : (a.s > b.s ? 1 : 0);
  }
  return 0;
}

}  // namespace

SearchRequest listingSearchRequest(std::string_view text) {
  SearchRequest r;
  r.Version = 1;
  r.Text = std::string(text);
  r.SortField = "date_added";
  r.SortDirection = "asc";
  r.Offset = 0;
  r.Limit = kMaxSearchLimit;
  return r;
}

SearchRequest normaliseSearchRequest(SearchRequest r) {
  if (r.Version == 0) r.Version = 1;
  r.Text = std::string(base::TrimSpace(r.Text));
  for (std::string* f : {&r.RatingMode, &r.Played, &r.Watched, &r.Resolution, &r.MediaType, &r.Availability,
                         &r.BuiltIn, &r.LibraryView, &r.SortField, &r.SortDirection}) {
    *f = trimLower(*f);
  }
  if (r.SortField.empty()) {
    r.SortField = (r.BuiltIn == "recently_played" || r.BuiltIn == "continue_watching") ? "last_played" : "date_added";
  }
  if (r.SortDirection.empty()) r.SortDirection = r.SortField == "name" ? "asc" : "desc";
  if (r.Limit == 0) r.Limit = kDefaultSearchLimit;
  r.TagIDs = distinctNonEmpty(std::move(r.TagIDs));
  return r;
}

base::Status validateSearchRequest(const SearchRequest& r) {
  bool ok = r.Version == 1 && r.Text.size() <= kMaxSearchTextBytes && r.TagIDs.size() <= kMaxSearchTagIDs &&
            r.Rating <= 5 && r.Offset >= 0 && r.Limit >= 1 && r.Limit <= kMaxSearchLimit;
  ok = ok && r.AddedAfterMS >= 0 && r.AddedBeforeMS >= 0 &&
       !(r.AddedAfterMS > 0 && r.AddedBeforeMS > 0 && r.AddedBeforeMS < r.AddedAfterMS);
  ok = ok && (r.DurationMaxMS == 0 || r.DurationMaxMS >= r.DurationMinMS) && (r.SizeMax == 0 || r.SizeMax >= r.SizeMin);
  ok = ok && oneOf(r.RatingMode, kRatingModes) && oneOf(r.Played, kPlayed) && oneOf(r.Watched, kWatched) &&
       oneOf(r.Resolution, kResolutions) && oneOf(r.MediaType, kMediaTypes) &&
       oneOf(r.Availability, kAvailability) && oneOf(r.BuiltIn, kBuiltIns) && oneOf(r.LibraryView, kLibraryViews) &&
       oneOf(r.SortField, kSortFields) && oneOf(r.SortDirection, kSortDirections);
  if (!ok) return ErrInvalidSearchRequest;
  return base::Ok();
}

std::int64_t recentlyAddedSinceMS(base::WallTime now) {
  using namespace std::chrono;
  const std::int64_t nowNS = now.time_since_epoch().count();
  // Split into whole seconds and the rest, flooring, so times before 1970
  // keep their fraction the right way round.
  std::int64_t seconds = nowNS / 1'000'000'000;
  std::int64_t fraction = nowNS % 1'000'000'000;
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) {
    return (seconds - 30LL * 86400) * 1000 + fraction / 1'000'000;
  }
  // The same wall-clock time thirty days earlier on the local calendar;
  // mktime normalises the day and picks that day's offset.
  local.tm_mday -= 30;
  local.tm_isdst = -1;
  time_t earlier = ::mktime(&local);
  if (earlier == static_cast<time_t>(-1)) earlier = static_cast<time_t>(seconds - 30LL * 86400);
  return static_cast<std::int64_t>(earlier) * 1000 + fraction / 1'000'000;
}

namespace {

// The lowered text, or empty when lowering leaves it as it is.
std::string loweredOrEmpty(std::string_view s) {
  // Plain ASCII without capitals lowers to itself: no copy to make.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && base::LowerASCII(c) == c; })) {
    return {};
  }
  std::string lower = base::SimpleLower(s);
  if (lower == s) lower.clear();
  return lower;
}

std::string_view loweredOr(const std::string& lowered, std::string_view own) {
  return lowered.empty() ? own : std::string_view(lowered);
}

}  // namespace

searchFields searchFieldsOf(const AssetView& v, bool lowered) {
  searchFields f;
  f.name = v.Name;
  f.tags.assign(v.Tags.begin(), v.Tags.end());
  f.tagIDs = &v.TagIDs;
  f.mediaType = v.Facts.MediaType;
  f.mimeType = v.Facts.MIMEType;
  f.created = v.CreatedUnixMS;
  f.lastPlayed = v.LastPlayedUnixMS;
  f.size = v.PlaintextSize;
  f.duration = v.Facts.DurationMS;
  f.resume = v.ResumePositionMS;
  f.width = v.Facts.Width;
  f.height = v.Facts.Height;
  f.rating = v.Rating;
  f.invalid = v.Facts.Invalid;
  f.available = v.Available;
  f.completed = v.Completed;
  f.familyVisible = v.FamilyVisible;
  if (lowered) lowerSearchFields(f);
  return f;
}

searchFields searchEntryFields(const catalogue::IndexedMedia& entry) {
  const catalogue::MediaIndexPrivate& p = entry.Private;
  searchFields f;
  f.name = p.OriginalName;
  f.mediaType = p.Facts.MediaType;
  if (f.mediaType.empty()) {
    // The view's type from the MIME type: one of the fixed names, which
    // outlive the fields.
    const std::string derived = mediafile::TypeFromMIME(p.Facts.MIMEType);
    for (std::string_view known : {mediafile::TypeVideo, mediafile::TypeImage, mediafile::TypeAudio,
                                   mediafile::TypeBook, mediafile::TypeUnknown}) {
      if (derived == known) f.mediaType = known;
    }
  }
  f.mimeType = p.Facts.MIMEType;
  f.created = entry.CreatedUnixMS;
  f.size = p.Size;
  f.duration = p.Facts.DurationMS;
  f.width = p.Facts.Width;
  f.height = p.Facts.Height;
  f.invalid = p.Facts.Invalid;
  f.available = !p.Unavailable;
  return f;
}

void lowerSearchFields(searchFields& f) {
  f.lowerName = loweredOrEmpty(f.name);
  f.lowerTags.clear();
  bool tagChanged = false;
  std::vector<std::string> tags;
  tags.reserve(f.tags.size());
  for (std::string_view t : f.tags) {
    tags.push_back(loweredOrEmpty(t));
    tagChanged = tagChanged || !tags.back().empty();
  }
  if (tagChanged) f.lowerTags = std::move(tags);
  f.lowerMediaType = loweredOrEmpty(f.mediaType);
  f.lowerMimeType = loweredOrEmpty(f.mimeType);
}

bool searchMatch(const AssetView& v, const SearchRequest& r, std::int64_t recentlySinceMS) {
  return searchMatchFields(searchFieldsOf(v), r, base::SimpleLower(r.Text), recentlySinceMS);
}

bool searchMatchFields(const searchFields& v, const SearchRequest& r, std::string_view term,
                       std::int64_t recentlySinceMS) {
  return searchFilter(r, term, recentlySinceMS).match(v);
}

searchFilter::searchFilter(const SearchRequest& request, std::string_view t, std::int64_t recentlySinceMS)
    : r(request), term(t), recentlySince(recentlySinceMS) {
  if (r.BuiltIn == "invalid_files") view = builtIn::InvalidFiles;
  if (r.BuiltIn == "recently_added") view = builtIn::RecentlyAdded;
  if (r.BuiltIn == "recently_played") view = builtIn::RecentlyPlayed;
  if (r.BuiltIn == "continue_watching") view = builtIn::ContinueWatching;
  if (r.RatingMode == "exact") rating = ratingMode::Exact;
  if (r.RatingMode == "at_least") rating = ratingMode::AtLeast;
  if (r.RatingMode == "unrated") rating = ratingMode::Unrated;
  if (r.Played == "yes") played = choice::Yes;
  if (r.Played == "no") played = choice::No;
  if (r.Watched == "watched") watched = choice::Yes;
  if (r.Watched == "partial") watched = choice::Partial;
  if (r.Watched == "unwatched") watched = choice::No;
  unavailable = r.Availability == "unavailable";
}

bool searchFilter::match(const searchFields& v) const {
  if (!term.empty()) {
    bool found = v.lowerNameOr().find(term) != std::string_view::npos;
    for (std::size_t i = 0; !found && i < v.tags.size(); ++i) {
      const std::string_view tag = v.lowerTags.empty() ? v.tags[i] : loweredOr(v.lowerTags[i], v.tags[i]);
      found = tag.find(term) != std::string_view::npos;
    }
    if (!found) return false;
  }
  if (view == builtIn::InvalidFiles) {
    if (!v.invalid) return false;
  } else if (v.invalid && term.empty()) {
    return false;
  }
  for (const std::string& id : r.TagIDs) {
    if (v.tagIDs == nullptr || std::find(v.tagIDs->begin(), v.tagIDs->end(), id) == v.tagIDs->end()) return false;
  }
  if (rating == ratingMode::Exact && v.rating != r.Rating) return false;
  if (rating == ratingMode::AtLeast && v.rating < r.Rating) return false;
  if (rating == ratingMode::Unrated && v.rating != 0) return false;
  if (r.AddedAfterMS > 0 && v.created < r.AddedAfterMS) return false;
  if (r.AddedBeforeMS > 0 && v.created > r.AddedBeforeMS) return false;
  if (view == builtIn::RecentlyAdded && v.created < recentlySince) return false;
  if (view == builtIn::RecentlyPlayed && v.lastPlayed == 0) return false;
  if (view == builtIn::ContinueWatching && (v.lastPlayed == 0 || v.resume == 0 || v.completed)) return false;
  if (played == choice::Yes && v.lastPlayed == 0) return false;
  if (played == choice::No && v.lastPlayed != 0) return false;
  if (watched == choice::Yes && !v.completed) return false;
  if (watched == choice::Partial && (v.completed || v.resume == 0)) return false;
  if (watched == choice::No && (v.lastPlayed != 0 || v.completed)) return false;
  if (r.DurationMinMS > 0 && v.duration < r.DurationMinMS) return false;
  if (r.DurationMaxMS > 0 && v.duration > r.DurationMaxMS) return false;
  if (r.SizeMin > 0 && v.size < r.SizeMin) return false;
  if (r.SizeMax > 0 && v.size > r.SizeMax) return false;
  if (!r.Resolution.empty() && resolutionBucket(v.width, v.height) != r.Resolution) return false;
  if (!r.MediaType.empty()) {
    bool typed = loweredOr(v.lowerMediaType, v.mediaType) == r.MediaType;
    const std::string_view mime = loweredOr(v.lowerMimeType, v.mimeType);
    bool typedMime = mime.size() > r.MediaType.size() && mime.starts_with(r.MediaType) && mime[r.MediaType.size()] == '/';
    if (!typed && !typedMime) return false;
  }
  if (unavailable) return !v.available;
  return v.available;
}

bool equalSortValue(std::string_view field, const AssetView& a, const AssetView& b) {
  return compareKeys(keyOf(field, searchFieldsOf(a, false)), keyOf(field, searchFieldsOf(b, false))) == 0;
}

bool equalViews(std::string_view field, const AssetView& a, const AssetView& b) {
  return equalSortValue(field, a, b) && base::EqualFold(a.Name, b.Name);
}

namespace {

// One total key per view: the field's key, the lower-cased name bytes,
// then the catalogue position. Descending swaps the first two operands
// only, so it is the exact reverse of ascending while equal views keep
// their catalogue order, and the comparison stays a strict weak ordering
// even for names that fold alike but lower-case differently. No two views
// are equal under it, so any sort, or any selection of a range, gives the
// one stable order.
struct sortEntry {
  sortKey key;
  std::string_view name;
  std::uint32_t position;
};

struct sortBefore {
  bool descending;
  bool operator()(const sortEntry& a, const sortEntry& b) const {
    const sortEntry& first = descending ? b : a;
    const sortEntry& second = descending ? a : b;
    if (int c = compareKeys(first.key, second.key); c != 0) return c < 0;
    if (int c = first.name.compare(second.name); c != 0) return c < 0;
    return a.position < b.position;
  }
};

sortEntry sortEntryOf(std::string_view field, const std::vector<searchFields>& fields, std::uint32_t i) {
  return {keyOf(field, fields[i]), fields[i].lowerNameOr(), i};
}

}  // namespace

std::vector<std::uint32_t> searchSortOrder(const std::vector<searchFields>& fields, std::string_view field,
                                           std::string_view direction) {
  std::vector<sortEntry> keys;
  keys.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    keys.push_back(sortEntryOf(field, fields, static_cast<std::uint32_t>(i)));
  }
  const sortBefore before{direction == "desc"};
  // The position settles every tie, so a plain sort gives the stable order,
  // and so does a merge of parts sorted apart: a large list is sorted in
  // parts on the cores, then merged pairwise.
  constexpr std::size_t kParts = 8, kPartMin = 4096;
  const std::size_t n = keys.size();
  if (n < kParts * kPartMin) {
    std::sort(keys.begin(), keys.end(), before);
  } else {
    std::array<std::size_t, kParts + 1> bounds{};
    for (std::size_t k = 0; k <= kParts; ++k) bounds[k] = n * k / kParts;
    base::ParallelFor(
        kParts, [&](std::size_t k) { std::sort(keys.begin() + bounds[k], keys.begin() + bounds[k + 1], before); },
        kParts, 1);
    std::vector<sortEntry> merged(n);
    for (std::size_t width = 1; width < kParts; width *= 2) {
      base::ParallelFor(
          kParts / (2 * width),
          [&](std::size_t pair) {
            const std::size_t lo = bounds[2 * width * pair], mid = bounds[2 * width * pair + width],
                              hi = bounds[2 * width * (pair + 1)];
            std::merge(keys.begin() + lo, keys.begin() + mid, keys.begin() + mid, keys.begin() + hi,
                       merged.begin() + lo, before);
          },
          kParts, 1);
      keys.swap(merged);
    }
  }
  std::vector<std::uint32_t> order;
  order.reserve(keys.size());
  for (const sortEntry& e : keys) order.push_back(e.position);
  return order;
}

std::vector<std::uint32_t> searchSortedRange(const std::vector<searchFields>& fields,
                                             const std::vector<std::uint32_t>& positions, std::string_view field,
                                             std::string_view direction, std::size_t start, std::size_t end) {
  const std::size_t m = positions.size();
  end = std::min(end, m);
  start = std::min(start, end);
  if (start == end) return {};
  const sortBefore before{direction == "desc"};
  std::vector<sortEntry> keys;
  // The order is total, so the first end items of the whole list are the
  // first end of those that come first in their own part: a large list with
  // a page near its top is cut down on the cores, part by part, to a few
  // candidates for each part before the range is picked out of them.
  constexpr std::size_t kParts = 8, kPartMin = 4096;
  if (m >= kParts * kPartMin && end * kParts * 4 <= m) {
    std::array<std::vector<sortEntry>, kParts> firstOf;
    base::ParallelFor(
        kParts,
        [&](std::size_t k) {
          std::vector<sortEntry>& part = firstOf[k];
          const std::size_t from = m * k / kParts, to = m * (k + 1) / kParts;
          part.reserve(to - from);
          for (std::size_t j = from; j < to; ++j) part.push_back(sortEntryOf(field, fields, positions[j]));
          if (end < part.size()) {
            std::nth_element(part.begin(), part.begin() + end, part.end(), before);
            part.resize(end);
          }
        },
        kParts, 1);
    keys.reserve(end * kParts);
    for (const std::vector<sortEntry>& part : firstOf) keys.insert(keys.end(), part.begin(), part.end());
  } else {
    keys.reserve(m);
    for (std::uint32_t i : positions) keys.push_back(sortEntryOf(field, fields, i));
  }
  const std::size_t candidates = keys.size();
  // Everything before end, then everything before start, moved to its side
  // of the range; only the range itself is then sorted. Each step is linear
  // in what it looks at, so a page costs about one pass over the matches
  // whatever its offset.
  if (end < candidates) std::nth_element(keys.begin(), keys.begin() + end, keys.end(), before);
  if (start > 0) std::nth_element(keys.begin(), keys.begin() + start, keys.begin() + end, before);
  std::sort(keys.begin() + start, keys.begin() + end, before);
  std::vector<std::uint32_t> out;
  out.reserve(end - start);
  for (std::size_t k = start; k < end; ++k) out.push_back(keys[k].position);
  return out;
}

void sortAssetViews(std::vector<AssetView>& views, std::string_view field, std::string_view direction) {
  std::vector<searchFields> fields;
  fields.reserve(views.size());
  for (const AssetView& v : views) {
    searchFields f = searchFieldsOf(v, false);
    f.lowerName = base::SimpleLower(v.Name);
    fields.push_back(std::move(f));
  }
  const std::vector<std::uint32_t> order = searchSortOrder(fields, field, direction);
  std::vector<AssetView> sorted;
  sorted.reserve(views.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(views[i]));
  views = std::move(sorted);
}

diagnostics::Fields searchFilterSummary(const SearchRequest& r) {
  return diagnostics::Fields{
      {"tagCount", static_cast<std::int64_t>(r.TagIDs.size())},
      {"ratingMode", r.RatingMode},
      {"played", r.Played},
      {"watched", r.Watched},
      {"mediaType", r.MediaType},
      {"availability", r.Availability},
      {"resolution", r.Resolution},
      {"builtIn", r.BuiltIn},
      {"libraryView", r.LibraryView},
      {"hasDateRange", r.AddedAfterMS > 0 || r.AddedBeforeMS > 0},
      {"hasDurationRange", r.DurationMinMS != 0 || r.DurationMaxMS != 0},
      {"hasSizeRange", r.SizeMin != 0 || r.SizeMax != 0},
  };
}

bool searchRequestConstrained(const SearchRequest& r) {
  if (!base::TrimSpace(r.Text).empty() || !r.TagIDs.empty()) return true;
  for (const std::string* f : {&r.RatingMode, &r.Played, &r.Watched, &r.Resolution, &r.MediaType, &r.Availability,
                               &r.BuiltIn, &r.LibraryView}) {
    if (!f->empty()) return true;
  }
  return r.AddedAfterMS > 0 || r.AddedBeforeMS > 0 || r.DurationMinMS != 0 || r.DurationMaxMS != 0 ||
         r.SizeMin != 0 || r.SizeMax != 0;
}

PlaybackProgress playbackProgress(std::uint64_t positionMS, std::uint64_t durationMS, bool completed) {
  __extension__ typedef unsigned __int128 wide;
  std::uint64_t p = positionMS;
  const std::uint64_t d = durationMS;
  if (d > 0 && p > d) p = d;
  bool done = completed;
  // p × 100 / d ≥ 95 exactly when p × 100 ≥ 95 × d; both sides in 128 bits,
  // since positions and durations come from remote clients and p × 100
  // overflows 64 bits for large values.
  if (!done && d > 0) done = wide{p} * 100 >= wide{d} * 95 || d - p <= 30'000;
  PlaybackProgress out;
  out.Done = done;
  out.ResumePositionMS = (done || p < 10'000) ? 0 : p;
  return out;
}

}  // namespace zelvane::library
