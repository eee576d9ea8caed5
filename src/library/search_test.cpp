/*
 * Checks asset search from the smallest rule up to whole searches through the service. The free
 * functions for requests, the resume rule, sorting and the recent window are called directly with
 * tables of literal answers, and the sort is also compared with a plain std::stable_sort. The
 * service tests build rows in memory with file() and protectedFile(), write them with commit(),
 * attach user records after that, and then compare the names a search returns. Several of them
 * look at the rows the service keeps between searches: these must answer like a fresh read and be
 * gone after a lock. Expected lists without a sort field rest on the default order, newest first.
 */
#include "catalogue/catalogue.h"
#include "base/text.h"
#include "catalogue/ids.h"
#include "diagnostics/store.h"
#include "library/asset_view.h"
#include "library/errors.h"
#include "library/search.h"
#include "library/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <numeric>
#include <random>
#include <nlohmann/json.hpp>


namespace zelvane::library {
namespace {

using catalogue::IndexedMedia;

// ---- The request: normalisation, validation, JSON ----

TEST(SearchRequestTest, EmptyRequestNormalisesToNewestFirst) {
  // SearchAssets shows the same defaults when given an empty request: the service tests below get
  // at most 200 items, newest first, without asking for it.
  SearchRequest r = normaliseSearchRequest({});
  EXPECT_EQ(r.Version, 1);
  EXPECT_EQ(r.SortField, "date_added");
  EXPECT_EQ(r.SortDirection, "desc");
  EXPECT_EQ(r.Limit, 200);
  EXPECT_TRUE(validateSearchRequest(r).ok());
}

// Free text is trimmed but keeps its case, while names from a fixed set are trimmed and
// lower-cased, so that validation can compare them with one spelling.
TEST(SearchRequestTest, NormalisationDefaultsAndCase) {
  SearchRequest in;
  in.Text = "  Mixed Case \t";
  in.BuiltIn = " Continue_Watching ";
  in.MediaType = "VIDEO";
  // 42 ids go in, counting the empty one and "T1", and two come out. Duplicates and empty ids are
  // dropped before validation counts them, so this request passes although 33 different ids are
  // refused.
  in.TagIDs = std::vector<std::string>(40, "t1");
  in.TagIDs.insert(in.TagIDs.begin() + 3, "");
  in.TagIDs.push_back("T1");
  SearchRequest r = normaliseSearchRequest(in);
  EXPECT_EQ(r.Text, "Mixed Case");
  EXPECT_EQ(r.BuiltIn, "continue_watching");
  EXPECT_EQ(r.MediaType, "video");
  // The request named no sort field. The default depends on the built-in list: last_played for
  // continue_watching, where an empty request gets date_added.
  EXPECT_EQ(r.SortField, "last_played");
  EXPECT_EQ(r.SortDirection, "desc");
  EXPECT_EQ(r.TagIDs, (std::vector<std::string>{"t1", "T1"}));  // ids keep their case
  EXPECT_TRUE(validateSearchRequest(r).ok());

  SearchRequest byName;
  // The default direction follows the field: names run upwards, while date_added and last_played
  // run downwards.
  byName.SortField = "NAME";
  EXPECT_EQ(normaliseSearchRequest(byName).SortDirection, "asc");
}

// Each row edits a new request, so rows cannot affect one another. Where a limit is a number, the
// table holds the nearest refused value and in places the last accepted one, such as 501 and 500
// or 241 and 240 bytes.
TEST(SearchRequestTest, ValidationRefusesEachBrokenRule) {
  struct row {
    const char* what;
    std::function<void(SearchRequest&)> change;
    bool valid;
  };
  const std::vector<row> rows = {
      {"version 2", [](SearchRequest& r) { r.Version = 2; }, false},
      {"limit 501", [](SearchRequest& r) { r.Limit = 501; }, false},
      {"limit 500", [](SearchRequest& r) { r.Limit = 500; }, true},
      {"negative limit", [](SearchRequest& r) { r.Limit = -1; }, false},
      {"241 bytes after trimming", [](SearchRequest& r) { r.Text = " " + std::string(241, 'a') + " "; }, false},
      {"240 bytes after trimming", [](SearchRequest& r) { r.Text = "  " + std::string(240, 'a') + " "; }, true},
      {"33 tag ids",
       [](SearchRequest& r) {
         // The ids have to differ. Normalisation folds equal ones into one, and 33 copies of one
         // id would then pass.
         for (int i = 0; i < 33; ++i) r.TagIDs.push_back("tag" + std::to_string(i));
       },
       false},
      {"rating 6", [](SearchRequest& r) { r.Rating = 6; }, false},
      {"negative offset", [](SearchRequest& r) { r.Offset = -1; }, false},
      {"after above before",
       [](SearchRequest& r) {
         // Only a reversed pair is refused. Equal bounds are a valid range of one millisecond,
         // which FactFiltersAndDateBounds uses with 200 and 200.
         r.AddedAfterMS = 20;
         r.AddedBeforeMS = 10;
       },
       false},
      {"after alone", [](SearchRequest& r) { r.AddedAfterMS = 20; }, true},
      {"negative before", [](SearchRequest& r) { r.AddedBeforeMS = -5; }, false},
      {"duration max below min",
       [](SearchRequest& r) {
         // 9 is the nearest value below 10. The row after this one leaves the upper bound unset,
         // which must not be read as an upper bound of zero below the lower one.
         r.DurationMinMS = 10;
         r.DurationMaxMS = 9;
       },
       false},
      {"duration min alone", [](SearchRequest& r) { r.DurationMinMS = 10; }, true},
      {"size max below min",
       [](SearchRequest& r) {
         r.SizeMin = 10;
         r.SizeMax = 9;
       },
       false},
      {"unknown resolution", [](SearchRequest& r) { r.Resolution = "2160p"; }, false},
      {"unknown sort", [](SearchRequest& r) { r.SortField = "title"; }, false},
      {"unknown direction", [](SearchRequest& r) { r.SortDirection = "up"; }, false},
      {"unknown view", [](SearchRequest& r) { r.LibraryView = "kids"; }, false},
      {"every enumeration set",
       [](SearchRequest& r) {
         // Values that could hardly match together, such as a book in 4k, still pass: each is held
         // against its own set and the combination is not judged.
         r.RatingMode = "at_least";
         r.Played = "yes";
         r.Watched = "partial";
         r.Resolution = "4k";
         r.MediaType = "book";
         r.Availability = "unavailable";
         r.BuiltIn = "recently_added";
         r.LibraryView = "full_only";
       },
       true},
  };
  for (const row& c : rows) {
    SearchRequest r;
    c.change(r);
    // Without this step even the valid rows would be refused, since a request that has not been
    // normalised carries version 0. A version that was set is left alone, so version 2 still
    // reaches validation and fails there.
    r = normaliseSearchRequest(r);
    base::Status st = validateSearchRequest(r);
    EXPECT_EQ(st.ok(), c.valid) << c.what;
    if (!c.valid) {
      EXPECT_TRUE(base::Is(st.error(), ErrInvalidSearchRequest)) << c.what;
    }
  }
  // Validation does not normalise: a version 0 request is refused.
  EXPECT_FALSE(validateSearchRequest(SearchRequest{}).ok());
}

TEST(SearchRequestTest, JSONRoundTripAndRefusals) {
  SearchRequest r = normaliseSearchRequest({});
  r.Text = "x";
  r.TagIDs = {"a"};
  r.Rating = 4;
  // The largest 64-bit value has no exact double. A trip through floating point on either side
  // would change its last digits and break the comparisons below.
  r.SizeMax = std::numeric_limits<std::uint64_t>::max();
  // ordered_json keeps the order in which keys were added, so the dump can be compared as text.
  // Fields that were not set, such as builtIn or offset, are left out of it.
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(),
            R"({"version":1,"text":"x","tagIds":["a"],"rating":4,"sizeMax":18446744073709551615,)"
            R"("sortField":"date_added","sortDirection":"desc","limit":200})");
  // Plain nlohmann::json sorts its keys, so the reader gets them in another order than the writer
  // produced and must not depend on it.
  auto back = SearchRequestFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);

  // A null for a known key and a key the request does not know are both accepted, and the other
  // values are still read.
  auto unknown = SearchRequestFromJSON(nlohmann::json::parse(R"({"text":null,"other":[1],"limit":5})"));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->Limit, 5);
  // 256 and 65536 would both become 0 if they were cut to 8 and 16 bits, so range has to be
  // checked before narrowing. The other inputs have the wrong sign, a fraction, the wrong type at
  // the top of a field or inside the list, or are no object at all.
  for (const char* bad : {R"({"rating":256})", R"({"sizeMin":-1})", R"({"limit":"5"})", R"({"offset":1.5})",
                          R"({"tagIds":"a"})", R"({"tagIds":[1]})", R"({"version":65536})", R"([1])"}) {
    auto parsed = SearchRequestFromJSON(nlohmann::json::parse(bad));
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_TRUE(base::Is(parsed.error(), ErrInvalidSearchRequest)) << bad;
  }
}

// ---- The completion and resume rule ----

TEST(PlaybackProgressTest, BoundariesAndHugeValues) {
  // Position, duration and completed flag go in; done and the resume position are expected back,
  // all times in milliseconds. An item is done when the flag is set or, if the duration is known,
  // at 95 % or with 30 seconds or less left. The resume position is the position itself, but 0
  // when the item is done or the position is below 10 000.
  struct row {
    std::uint64_t p, d;
    bool c;
    bool done;
    std::uint64_t resume;
  };
  // With both values at the maximum, adding even 30 000 to the position would wrap to a small
  // number, so the time left must not be found by such a sum. Half of the maximum is there for the
  // opposite mistake: it must stay unfinished although multiplying it by 100 overflows.
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<row> rows = {
      {20'000, 1'000'000, false, false, 20'000},
      {950'000, 1'000'000, false, true, 0},         // exactly 95 %
      {949'999, 1'000'000, false, false, 949'999},  // 94.99 % and 50 s left
      {100'000, 125'000, false, true, 0},           // 25 s left
      {470'000, 500'000, false, true, 0},           // exactly 30 s left
      {469'999, 500'000, false, false, 469'999},    // 30.001 s left, below 95 %
      {9'999, 0, false, false, 0},
      {10'000, 0, false, false, 10'000},  // no duration: only the flag ends it
      {10'000, 1'000'000, false, false, 10'000},
      {9'999, 1'000'000, false, false, 0},
      {2'000'000, 1'000'000, false, true, 0},  // capped at the duration
      {50'000, 0, true, true, 0},
      // p × 100 overflows 64 bits here; 96 % must still count as done.
      {960'000'000'000'000'000ULL, 1'000'000'000'000'000'000ULL, false, true, 0},
      {940'000'000'000'000'000ULL, 1'000'000'000'000'000'000ULL, false, false, 940'000'000'000'000'000ULL},
      {max, max, false, true, 0},
      {max / 2, max, false, false, max / 2},
  };
  for (const row& r : rows) {
    PlaybackProgress got = playbackProgress(r.p, r.d, r.c);
    EXPECT_EQ(got, (PlaybackProgress{r.done, r.resume})) << r.p << " of " << r.d;
  }
}

// ---- Sorting ----

AssetView named(std::string name, std::int64_t created = 1, std::uint64_t size = 0) {
  AssetView v;
  // The name is copied here before the move below takes it away. The id therefore equals the name
  // unless a test sets another one.
  v.ID = name;
  v.Name = std::move(name);
  v.CreatedUnixMS = created;
  v.PlaintextSize = size;
  return v;
}

// Ids rather than names are compared, so that views with equal names can be told apart and their
// order checked.
std::vector<std::string> idsOf(const std::vector<AssetView>& views) {
  std::vector<std::string> out;
  for (const AssetView& v : views) out.push_back(v.ID);
  return out;
}

TEST(SortAssetViewsTest, NamesThatFoldAlikeButLowerCaseDifferently) {
  // "ſ" (long s) folds to "s" but lower-cases to itself; the sort must stay
  // a strict weak ordering over the lower-cased bytes.
  std::vector<AssetView> base;
  for (std::string n : {"s", "\u017f", "t", "S", "R"}) {
    AssetView v = named(n);
    // The number is the view's place in the unsorted list, 0 to 4, which shows in the results
    // whether equal names kept their order.
    v.ID = n + "#" + std::to_string(base.size());
    base.push_back(v);
  }
  std::vector<AssetView> asc = base;
  sortAssetViews(asc, "name", "asc");
  // Lower-cased, the names are r, s, s, t and the long s. The last is two bytes in UTF-8, the
  // first of them above all ASCII, so it comes after t. Folding would have put it among the s
  // names. "s" and "S" tie and keep places 0 and 3.
  EXPECT_EQ(idsOf(asc), (std::vector<std::string>{"R#4", "s#0", "S#3", "t#2", "\u017f#1"}));
  std::vector<AssetView> desc = base;
  sortAssetViews(desc, "name", "desc");
  // The exact reverse, except that views equal in lower-cased name keep
  // their catalogue order.
  EXPECT_EQ(idsOf(desc), (std::vector<std::string>{"\u017f#1", "t#2", "s#0", "S#3", "R#4"}));
}

TEST(SortAssetViewsTest, EqualKeysOrderByNameBothWays) {
  std::vector<AssetView> views = {named("b", 5, 10), named("A", 5, 10), named("c", 4, 30), named("a", 5, 10)};
  // "A" and "a" are equal in every key and in lower-cased name, so only this different id shows
  // which of the two comes first.
  views[3].ID = "a2";
  std::vector<AssetView> asc = views;
  sortAssetViews(asc, "date_added", "asc");
  EXPECT_EQ(idsOf(asc), (std::vector<std::string>{"c", "A", "a2", "b"}));
  std::vector<AssetView> desc = views;
  sortAssetViews(desc, "date_added", "desc");
  // The direction turns the name order round as well: b now comes before A among the three items
  // dated 5. "A" stays ahead of "a2" both ways, because a full tie keeps the order of the input.
  EXPECT_EQ(idsOf(desc), (std::vector<std::string>{"b", "A", "a2", "c"}));
  std::vector<AssetView> size = views;
  sortAssetViews(size, "size", "desc");
  EXPECT_EQ(idsOf(size), (std::vector<std::string>{"c", "b", "A", "a2"}));
  // Two views count as equal when both the sort key and the lower-cased name match. The first pair
  // differs only in case; the second shares the size 10 but not the name.
  EXPECT_TRUE(equalViews("size", views[1], views[3]));
  EXPECT_FALSE(equalViews("size", views[0], views[1]));
}

// Against a plain stable sort on the key, then the lower-cased name, over
// names that share long beginnings, are beginnings of one another, hold
// zero and high bytes, and dates on both sides of zero; small lists and
// ones sorted in parts on the cores, whose pages near the top are also
// picked out part by part.
TEST(SortAssetViewsTest, OrdersAsAPlainStableSortOfKeyThenName) {
  // The seed is fixed, so a failure shows again when the same build is run again.
  std::mt19937 random(11);
  // The string with the zero byte needs its length of 12 given, or it would end after "holiday".
  // The stem with high bytes is written in two literals because "b" and "e" are hex digits and
  // would otherwise be read as part of the escape.
  const std::vector<std::string> stems = {"holiday film 2019 part ", "Holiday Film 2019 Part ", "holiday",
                                          std::string("holiday\0film", 12), "\xc3\x9c" "ber ", ""};
  for (std::size_t n : {std::size_t{300}, std::size_t{60000}}) {
    std::vector<std::string> names(n);
    std::vector<searchFields> fields(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Few numbers are drawn for many items, 0 to 99 for the list of 300, and two stems differ
      // only in case. That makes names that tie when lower-cased likely, so the order of full ties
      // is tested too.
      names[i] = stems[random() % stems.size()] + std::to_string(random() % (n / 3));
      fields[i].name = names[i];
      // The cast comes before the subtraction because 0 - 3 would wrap in an unsigned type. The
      // dates run from -3 to 3, so many items share each one and the name has to decide.
      fields[i].created = static_cast<std::int64_t>(random() % 7) - 3;
      fields[i].size = random() % 4;
      lowerSearchFields(fields[i]);
    }
    for (const char* field : {"name", "date_added", "size"}) {
      for (const char* direction : {"asc", "desc"}) {
        std::vector<std::pair<std::int64_t, std::string>> keys;
        for (const searchFields& f : fields) {
          // Sorting by name uses the same key for all items, which leaves the decision to the
          // second half of the pair.
          const std::int64_t k = std::string_view(field) == "name"   ? 0
                                 : std::string_view(field) == "size" ? static_cast<std::int64_t>(f.size)
                                                                     : f.created;
          // std::string compares its bytes as unsigned and does not stop at a zero byte. High
          // bytes therefore sort after ASCII here, which is the order the real sort has to match.
          keys.emplace_back(k, base::SimpleLower(f.name));
        }
        std::vector<std::uint32_t> want(n);
        std::iota(want.begin(), want.end(), 0);
        const bool desc = std::string_view(direction) == "desc";
        std::stable_sort(want.begin(), want.end(), [&](std::uint32_t a, std::uint32_t b) {
          // Descending order swaps the two sides rather than negating the result. A negated
          // comparison would be true for equal keys, which std::stable_sort does not allow, and
          // with the swap equal items keep rising indices in both directions.
          return desc ? keys[b] < keys[a] : keys[a] < keys[b];
        });
        // The result is a list of indices into fields, not the fields themselves.
        EXPECT_EQ(searchSortOrder(fields, field, direction), want) << n << " " << field << " " << direction;
        // A page picked out of a subset, given in any order, is the slice of
        // the whole order that keeps only that subset: at the start, in the
        // middle, at and past the end, empty, and the whole subset.
        std::vector<std::uint32_t> subset;
        for (std::uint32_t i = 0; i < n; ++i) {
          if (random() % 3 != 0) subset.push_back(i);
        }
        std::vector<std::uint32_t> sortedSubset;
        // Walking the full order and keeping only the members of the subset gives the subset's own
        // sorted order without sorting it by a second method.
        for (std::uint32_t i : want) {
          if (std::binary_search(subset.begin(), subset.end(), i)) sortedSubset.push_back(i);
        }
        // The shuffle has to wait until here, since the binary searches above need subset in
        // ascending order. From now on its order says nothing about the result.
        std::shuffle(subset.begin(), subset.end(), random);
        const std::size_t m = subset.size();
        for (auto [start, end] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {0, 1}, {0, 200}, {m / 2, m / 2 + 200}, {m - 7, m + 200}, {m, m + 10}, {m + 5, m + 9}, {3, 3},
                 {0, m}, {1, m - 1}}) {
          // Some ranges run past the end on purpose, so both ends are cut to m before they become
          // iterators: {m + 5, m + 9} turns into an empty slice. searchSortedRange() gets the ends
          // uncut and must do the same by itself.
          std::vector<std::uint32_t> slice(sortedSubset.begin() + std::min(start, m),
                                           sortedSubset.begin() + std::min(end, m));
          EXPECT_EQ(searchSortedRange(fields, subset, field, direction, start, end), slice)
              << n << " " << field << " " << direction << " [" << start << ", " << end << ")";
        }
      }
    }
  }
}

// ---- The recently-added window on the local calendar ----

class ScopedTZ {
public:
  // Sets the time zone for as long as the object lives and puts the former state back afterwards.
  // TZ belongs to the whole process, so the change reaches every thread, and tzset() is called
  // each time to make the C library read the variable again.
  explicit ScopedTZ(const char* tz) {
    const char* old = ::getenv("TZ");
    // Remembers whether TZ was set at all, so that the destructor can remove the variable again
    // instead of leaving one behind that was not there before.
    had_ = old != nullptr;
    // The text is copied because the pointer from getenv() may no longer be valid once setenv()
    // has changed the variable.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Running in a destructor, this also happens when a failed ASSERT leaves the test early, and
  // later tests do not inherit the zone.
  ~ScopedTZ() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  bool had_ = false;
  std::string old_;
};

base::WallTime utc(int y, int mo, int d, int h, int mi, int ms = 0) {
  // The braces set the remaining fields to zero, seconds among them. struct tm counts years from
  // 1900 and months from 0, hence the subtractions below.
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  // timegm() reads the fields as UTC whatever TZ says. mktime() would apply the zone of a ScopedTZ
  // and shift the times the tests expect.
  return base::WallTime(std::chrono::seconds(::timegm(&t)) + std::chrono::milliseconds(ms));
}

std::int64_t unixMS(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TEST(RecentlyAddedTest, ThirtyCalendarDaysAcrossAnOffsetChange) {
  // Central European rules without the time-zone database: summer time
  // begins on 31 March 2024, so thirty calendar days before mid-April is
  // 719 hours, not 720.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // 10:00 UTC is 12:00 local time in April, and 12:00 on 16 March is still winter time, which is
  // 11:00 UTC. The 250 milliseconds come back unchanged, so the window keeps the time of day
  // instead of starting at midnight.
  EXPECT_EQ(recentlyAddedSinceMS(utc(2024, 4, 15, 10, 0, 250)), unixMS(utc(2024, 3, 16, 11, 0, 250)));
  // Just after local midnight (00:30 on 15 April), the day before in UTC.
  EXPECT_EQ(recentlyAddedSinceMS(utc(2024, 4, 14, 22, 30)), unixMS(utc(2024, 3, 15, 23, 30)));
  // Without an offset change it is exactly thirty days.
  EXPECT_EQ(recentlyAddedSinceMS(utc(2024, 7, 20, 8, 0)), unixMS(utc(2024, 6, 20, 8, 0)));
  // Across the end of a month: 1 March 00:15 local goes back to 31 January.
  EXPECT_EQ(recentlyAddedSinceMS(utc(2024, 2, 29, 23, 15)), unixMS(utc(2024, 1, 30, 23, 15)));
}

// ---- The search over a real catalogue ----

class fixedClockFixture : public ServiceFixture {
protected:
  // Hands out the address of the fixture's own clock, so advancing that clock in a test moves the
  // time the service sees.
  const base::Clock* clockForService() override { return &clock; }
  base::FakeClock clock{utc(2024, 4, 15, 10, 0)};
};

// Gives each test an unlocked service with one storage root. The entries list is the test's
// working copy of that root's index: edits made through the references it hands out reach the
// catalogue only at the next commit().
class SearchServiceTest : public fixedClockFixture {
protected:
  void SetUp() override {
    fixedClockFixture::SetUp();
    unlocked();
    catalogue::StorageRoot root;
    root.ID = catalogue::NewID();
    root.Path = dir.file("root");
    ASSERT_TRUE(cat().AddStorageRoot(ctx, root).ok());
    rootID = root.ID;
    // References that file() hands out stay valid while a test adds rows.
    entries.reserve(1000);
  }

  // An unprotected file, written at commit().
  IndexedMedia& file(const std::string& name, std::int64_t created) {
    IndexedMedia m;
    m.ID = catalogue::NewID();
    m.StorageRootID = rootID;
    m.CreatedUnixMS = created;
    m.Private.Version = 1;
    m.Private.Kind = std::string(catalogue::kMediaIndexUnprotected);
    // identityOf() finds an item by the root and this path, so files within one test need
    // different names, or they would share a user record.
    m.Private.RelativePath = "Films\\" + name;
    m.Private.OriginalName = name;
    m.Private.Facts.MIMEType = "video/mp4";
    m.Private.Facts.MediaType = "video";
    m.Private.Facts.Width = 1920;
    m.Private.Facts.Height = 1080;
    entries.push_back(m);
    return entries.back();
  }
  // A protected item: its asset now, its index row at commit().
  IndexedMedia& protectedFile(const std::string& name, std::int64_t created, std::string_view state = "encrypted") {
    catalogue::Asset a;
    a.ID = catalogue::NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = std::string(state);
    a.StorageRootID = rootID;
    a.OpaqueBasename = catalogue::NewID() + ".bak";
    a.CreatedUnixMS = 7;  // the index row's creation time wins
    a.Private.Version = 1;
    a.Private.OriginalName = name;
    a.Private.RelativePath = "Films\\" + name;
    a.Private.Facts.MIMEType = "video/mp4";
    // These names stand on the asset itself and show in a search only while the item has no user
    // record.
    a.Private.Tags = {"legacy name"};
    EXPECT_TRUE(cat().PutAsset(ctx, a).ok());
    IndexedMedia& m = file(name, created);
    // The row takes over the asset's id in place of the one file() made, and AssetID joins the
    // two. The asset must therefore exist before a search reads the row.
    m.ID = a.ID;
    m.Private.Kind = std::string(catalogue::kMediaIndexProtected);
    m.Private.AssetID = a.ID;
    return m;
  }
  // Passes the whole list each time, as the call replaces the root's index rather than adding to
  // it. A failed ASSERT in here ends only this function; the calling test goes on.
  void commit() {
    ASSERT_TRUE(cat().ReplaceMediaIndexForRoot(ctx, rootID, entries).ok());
  }
  std::string identityOf(const IndexedMedia& m) {
    auto id = cat().MediaIdentity(rootID, m.Private.RelativePath);
    EXPECT_TRUE(id.ok());
    return *id;
  }
  // fill starts from an empty record, not from the stored one, so a caller has to set again
  // whatever should remain. The family flag chooses between the two separate sets of records an
  // item can have.
  void userRecord(const IndexedMedia& m, std::function<void(catalogue::MediaUserPrivate&)> fill, bool family = false) {
    catalogue::MediaUserRecord r;
    r.ID = identityOf(m);
    r.MetadataVersion = 1;
    r.Private.Version = 1;
    fill(r.Private);
    auto st = family ? cat().PutFamilyMediaUser(ctx, r) : cat().PutMediaUser(ctx, r);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
  // Returns the new tag's id, because user records refer to tags by id. EXPECT is used as ASSERT
  // would not compile in a function that returns a value.
  std::string tag(const std::string& name) {
    catalogue::TagRecord t;
    t.ID = catalogue::NewID();
    t.Private.Version = 1;
    t.Private.Name = name;
    EXPECT_TRUE(cat().PutTag(ctx, t).ok());
    return t.ID;
  }
  // Returns the item names in result order. A failed search is reported here and gives an empty
  // list with total untouched, so a test that expects no matches cannot pass on an error.
  std::vector<std::string> names(const SearchRequest& r, std::int64_t* total = nullptr) {
    auto got = s->SearchAssets(ctx, r);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    std::vector<std::string> out;
    if (!got.ok()) return out;
    for (const AssetView& v : got->Items) out.push_back(v.Name);
    if (total) *total = got->Total;
    return out;
  }
  SearchRequest request(std::function<void(SearchRequest&)> fill = nullptr) {
    SearchRequest r;
    if (fill) fill(r);
    return r;
  }

  std::string rootID;
  std::vector<IndexedMedia> entries;
};

using v = std::vector<std::string>;

TEST_F(SearchServiceTest, EmptyRequestListsNewestValidAvailableItems) {
  // Five more than the default page holds. Item i is created at 1000 + i, so the first page runs
  // from item205 down to item6 and leaves item5 to item1 for the next.
  for (int i = 1; i <= 205; ++i) file("item" + std::to_string(i), 1000 + i);
  // This row and the next are the newest of all, so they would head the list if the empty request
  // let them through.
  file("broken", 5000).Private.Facts.Invalid = true;
  file("offline", 5001).Private.Unavailable = true;
  commit();
  std::int64_t total = 0;
  v got = names({}, &total);
  EXPECT_EQ(total, 205);
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front(), "item205");
  EXPECT_EQ(got.back(), "item6");

  // Paging: the last page is short, and past the end it is empty.
  EXPECT_EQ(names(request([](SearchRequest& r) { r.Offset = 200; }), &total),
            (v{"item5", "item4", "item3", "item2", "item1"}));
  EXPECT_EQ(names(request([](SearchRequest& r) { r.Offset = 205; }), &total), v{});
  EXPECT_EQ(total, 205);
  // Adding the limit to this offset would overflow a signed 64-bit number. The answer must be an
  // empty page with the total still right.
  EXPECT_EQ(names(request([](SearchRequest& r) { r.Offset = std::numeric_limits<std::int64_t>::max(); }), &total),
            v{});
  EXPECT_EQ(total, 205);

  EXPECT_EQ(names(request([](SearchRequest& r) { r.BuiltIn = "invalid_files"; })), v{"broken"});
  // A text search also finds invalid items, which the empty request leaves out, and it ignores
  // case.
  EXPECT_EQ(names(request([](SearchRequest& r) { r.Text = "BROK"; })), v{"broken"});
  EXPECT_EQ(names(request([](SearchRequest& r) { r.Availability = "unavailable"; })), v{"offline"});

  auto bad = s->SearchAssets(ctx, request([](SearchRequest& r) { r.Limit = 501; }));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidSearchRequest));
}

TEST_F(SearchServiceTest, TextFindsNamesAndTagNamesNotPaths) {
  file("xabcx.mp4", 10);
  file("tagged.mp4", 11);
  IndexedMedia& pathOnly = file("plain.mp4", 12);
  // Changed before commit(), so that "abc" stands only in the stored path. The search below must
  // not return this row.
  pathOnly.Private.RelativePath = "abc\\plain.mp4";
  file("other.mp4", 13);
  commit();
  std::string abc = tag("My Abc tag");
  // entries[1] is tagged.mp4, whose own name does not contain the text. It can be found only
  // through the name of its tag.
  userRecord(entries[1], [&](catalogue::MediaUserPrivate& p) { p.TagIDs = {abc}; });
  EXPECT_EQ(names(request([](SearchRequest& r) {
              r.Text = "ABC";
              r.SortField = "name";
            })),
            (v{"tagged.mp4", "xabcx.mp4"}));
  // The tag filter needs every id.
  EXPECT_EQ(names(request([&](SearchRequest& r) { r.TagIDs = {abc}; })), v{"tagged.mp4"});
  EXPECT_EQ(names(request([&](SearchRequest& r) { r.TagIDs = {abc, catalogue::NewID()}; })), v{});
}

TEST_F(SearchServiceTest, UserRecordFiltersAndSorts) {
  // The creation times rise in this order, so most lists below read from "barely" back to
  // "unplayed". "unplayed" gets no user record at all and must behave like an item without rating
  // or playback.
  file("unplayed", 10);
  file("rated3", 11);
  file("partial", 12);
  file("finished", 13);
  file("barely", 14);
  commit();
  userRecord(entries[1], [](catalogue::MediaUserPrivate& p) { p.Rating = 3; });
  userRecord(entries[2], [](catalogue::MediaUserPrivate& p) {
    p.Rating = 5;
    p.LastPlayedUnixMS = 500;
    // One minute into an hour is past the ten seconds needed to resume and far from the end, so
    // the item is partial and its resume position is the position itself.
    p.PositionMS = 60'000;
    p.DurationMS = 3'600'000;
  });
  userRecord(entries[3], [](catalogue::MediaUserPrivate& p) {
    p.LastPlayedUnixMS = 900;
    p.PositionMS = 3'590'000;
    p.DurationMS = 3'600'000;
    p.Completed = true;
  });
  // Played, yet with nothing to resume and not finished, this item falls into none of the three
  // watched groups. It shows up only under played and recently played.
  userRecord(entries[4], [](catalogue::MediaUserPrivate& p) {
    p.LastPlayedUnixMS = 700;
    p.PositionMS = 5'000;  // below 10 s: nothing to resume
    p.DurationMS = 3'600'000;
  });

  struct row {
    const char* what;
    std::function<void(SearchRequest&)> fill;
    v want;
  };
  // A rating has an effect only together with a mode, and the unrated mode ignores the number.
  // Recently played follows the last-played times 900, 700 and 500 rather than the creation times.
  // In the last row the three items without a rating tie and come in name order.
  const std::vector<row> rows = {
      {"exact 3", [](SearchRequest& r) { r.RatingMode = "exact", r.Rating = 3; }, v{"rated3"}},
      {"at least 3", [](SearchRequest& r) { r.RatingMode = "at_least", r.Rating = 3; }, v{"partial", "rated3"}},
      {"unrated", [](SearchRequest& r) { r.RatingMode = "unrated", r.Rating = 4; },
       v{"barely", "finished", "unplayed"}},
      {"rating without mode", [](SearchRequest& r) { r.Rating = 4; },
       v{"barely", "finished", "partial", "rated3", "unplayed"}},
      {"played", [](SearchRequest& r) { r.Played = "yes"; }, v{"barely", "finished", "partial"}},
      {"not played", [](SearchRequest& r) { r.Played = "no"; }, v{"rated3", "unplayed"}},
      {"watched", [](SearchRequest& r) { r.Watched = "watched"; }, v{"finished"}},
      {"partial", [](SearchRequest& r) { r.Watched = "partial"; }, v{"partial"}},
      {"unwatched", [](SearchRequest& r) { r.Watched = "unwatched"; }, v{"rated3", "unplayed"}},
      {"recently played, newest first", [](SearchRequest& r) { r.BuiltIn = "recently_played"; },
       v{"finished", "barely", "partial"}},
      {"continue watching", [](SearchRequest& r) { r.BuiltIn = "continue_watching"; }, v{"partial"}},
      {"by rating ascending", [](SearchRequest& r) { r.SortField = "rating", r.SortDirection = "asc"; },
       v{"barely", "finished", "unplayed", "rated3", "partial"}},
  };
  for (const row& c : rows) EXPECT_EQ(names(request(c.fill)), c.want) << c.what;

  auto got = s->SearchAssets(ctx, request([](SearchRequest& r) { r.Watched = "partial"; }));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Items.size(), 1u);
  EXPECT_EQ(got->Items[0].ResumePositionMS, 60'000u);
  EXPECT_EQ(got->Items[0].Rating, 5);
}

TEST_F(SearchServiceTest, FactFiltersAndDateBounds) {
  IndexedMedia& song = file("song", 100);
  // The media type is empty below, so the audio filter has to take the type from this MIME type
  // and ignore its capitals.
  song.Private.Facts.MIMEType = "Audio/MPEG";
  song.Private.Facts.MediaType = "";
  song.Private.Facts.Width = 0;
  song.Private.Facts.Height = 0;
  song.Private.Facts.DurationMS = 200'000;
  song.Private.Size = 5;
  IndexedMedia& book = file("book", 200);
  book.Private.Facts.MIMEType = "application/epub+zip";
  book.Private.Facts.MediaType = "Book";
  book.Private.Facts.Width = 0;
  book.Private.Facts.Height = 0;
  book.Private.Size = 50;
  IndexedMedia& uhd = file("uhd", 200);
  uhd.Private.Facts.Width = 3840;
  uhd.Private.Facts.Height = 2160;
  uhd.Private.Facts.DurationMS = 7'200'000;
  uhd.Private.Size = 5000;
  IndexedMedia& hd = file("hd", 300);  // 1920 × 1080
  hd.Private.Facts.DurationMS = 3'600'000;
  hd.Private.Size = 500;
  IndexedMedia& portrait = file("portrait", 400);
  // 720 × 1280 must land in 720p. Judged by its height alone it would count as a larger format.
  portrait.Private.Facts.Width = 720;
  portrait.Private.Facts.Height = 1280;
  portrait.Private.Facts.MIMEType = "image/jpeg";
  portrait.Private.Facts.MediaType = "image";
  commit();

  struct row {
    const char* what;
    std::function<void(SearchRequest&)> fill;
    v want;
  };
  // Both ends of a range belong to it: durations of exactly 200 000 and 3 600 000 and sizes of
  // exactly 50 and 500 are found. Each list is newest first, which is why "uhd" stands before
  // "book" where both were created at 200.
  const std::vector<row> rows = {
      {"480p holds audio and books", [](SearchRequest& r) { r.Resolution = "480p"; }, v{"book", "song"}},
      {"1080p", [](SearchRequest& r) { r.Resolution = "1080p"; }, v{"hd"}},
      {"720p by the smaller side", [](SearchRequest& r) { r.Resolution = "720p"; }, v{"portrait"}},
      {"4k", [](SearchRequest& r) { r.Resolution = "4k"; }, v{"uhd"}},
      {"audio by MIME type", [](SearchRequest& r) { r.MediaType = "audio"; }, v{"song"}},
      {"book by media type", [](SearchRequest& r) { r.MediaType = "book"; }, v{"book"}},
      {"duration range", [](SearchRequest& r) { r.DurationMinMS = 200'000, r.DurationMaxMS = 3'600'000; },
       v{"hd", "song"}},
      {"size range", [](SearchRequest& r) { r.SizeMin = 50, r.SizeMax = 500; }, v{"hd", "book"}},
      {"added at exactly T", [](SearchRequest& r) { r.AddedAfterMS = 200, r.AddedBeforeMS = 200; },
       v{"uhd", "book"}},
      {"added after alone", [](SearchRequest& r) { r.AddedAfterMS = 300; }, v{"portrait", "hd"}},
  };
  for (const row& c : rows) EXPECT_EQ(names(request(c.fill)), c.want) << c.what;

  // Same millisecond: by name, A to Z ascending and Z to A descending.
  EXPECT_EQ(names(request([](SearchRequest& r) {
              r.AddedAfterMS = 200, r.AddedBeforeMS = 200, r.SortDirection = "asc";
            })),
            (v{"book", "uhd"}));
}

TEST_F(SearchServiceTest, ProtectedItemsJoinTheirAssets) {
  IndexedMedia& kept = protectedFile("kept.mkv", 50);
  // The state of the asset takes this item and the next out of the search, and the review flags do
  // the same for the two plain rows after them. Of five rows only "kept" is left.
  protectedFile("hidden.mkv", 51, catalogue::kAssetHidden);
  protectedFile("restored.mkv", 52, catalogue::kAssetRestored);
  file("review.mkv", 53).Private.PendingReview = true;
  file("dismissed.mkv", 54).Private.ReviewDismissed = true;
  commit();
  auto got = s->SearchAssets(ctx, {});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->Items.size(), 1u);
  const AssetView& view = got->Items[0];
  EXPECT_EQ(view.ID, kept.ID);
  EXPECT_TRUE(view.Protected);
  EXPECT_EQ(view.CreatedUnixMS, 50);
  EXPECT_EQ(view.Tags, v{"legacy name"});  // no user record yet

  // A user record without tags replaces the legacy names.
  userRecord(kept, [](catalogue::MediaUserPrivate& p) { p.Rating = 2; });
  got = s->SearchAssets(ctx, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Items[0].Tags, v{});
  EXPECT_EQ(got->Items[0].Rating, 2);

  // A protected row whose asset cannot be read fails the whole search.
  IndexedMedia& orphan = file("orphan.mkv", 60);
  // The row is turned into a protected one by hand, with an id that no asset has. protectedFile()
  // cannot make this case, as it writes the asset first.
  orphan.Private.Kind = std::string(catalogue::kMediaIndexProtected);
  orphan.Private.AssetID = catalogue::NewID();
  commit();
  got = s->SearchAssets(ctx, {});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), catalogue::ErrNotFound));
}

TEST_F(SearchServiceTest, FamilyScopeSeesOnlyFamilyItemsAndItsOwnRecords) {
  IndexedMedia& shared = file("shared", 10);
  IndexedMedia& grown = protectedFile("grown", 11);
  file("alsoshared", 12);
  commit();
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, shared.ID, true).ok());
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, entries[2].ID, true).ok());
  // The item gets two records with different ratings, 5 here and 1 for the family. Which of them a
  // rating filter finds tells which set of records the search read.
  userRecord(shared, [](catalogue::MediaUserPrivate& p) { p.Rating = 5; });
  userRecord(shared, [](catalogue::MediaUserPrivate& p) { p.Rating = 1; }, /*family=*/true);
  (void)grown;

  EXPECT_EQ(names(request([](SearchRequest& r) { r.LibraryView = "family"; })), (v{"alsoshared", "shared"}));
  EXPECT_EQ(names(request([](SearchRequest& r) { r.LibraryView = "full_only"; })), v{"grown"});
  EXPECT_EQ(names(request([](SearchRequest& r) { r.RatingMode = "exact", r.Rating = 5; })), v{"shared"});

  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  EXPECT_EQ(names({}), (v{"alsoshared", "shared"}));
  // In the family scope the requested view does not widen the answer: full_only gives the same two
  // items instead of the one it gives in the full scope.
  EXPECT_EQ(names(request([](SearchRequest& r) { r.LibraryView = "full_only"; })), (v{"alsoshared", "shared"}));
  // The 5 stands in the other set of records and must stay out of sight here. The next search
  // finds the family's own 1.
  EXPECT_EQ(names(request([](SearchRequest& r) { r.RatingMode = "exact", r.Rating = 5; })), v{});
  auto got = s->SearchAssets(ctx, request([](SearchRequest& r) { r.RatingMode = "exact", r.Rating = 1; }));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Items.size(), 1u);
  EXPECT_TRUE(got->Items[0].FamilyVisible);
}

TEST_F(SearchServiceTest, RecentlyAddedUsesTheInjectedClockAndLocalCalendar) {
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // Now is 15 April 2024, 12:00 local (summer time); thirty calendar days
  // back is 16 March, 12:00 local (winter time), 11:00 UTC.
  file("at the bound", unixMS(utc(2024, 3, 16, 11, 0)));
  // The bound itself belongs to the window, and one millisecond before it does not.
  file("a millisecond early", unixMS(utc(2024, 3, 16, 11, 0)) - 1);
  // A window of 30 times 24 hours would begin exactly here and let this item in. The calendar
  // window begins an hour later because of the change to summer time.
  file("720 hours ago", unixMS(utc(2024, 3, 16, 10, 0)));
  file("today", unixMS(utc(2024, 4, 15, 9, 0)));
  commit();
  EXPECT_EQ(names(request([](SearchRequest& r) { r.BuiltIn = "recently_added"; })), (v{"today", "at the bound"}));
  // An hour later the bound has moved on with the clock.
  clock.Advance(std::chrono::hours(1));
  // The bound is now 12:00 UTC on 16 March. Nothing in the catalogue changed between the two
  // searches, so the bound has to be worked out for each search and cannot be kept with the rows.
  EXPECT_EQ(names(request([](SearchRequest& r) { r.BuiltIn = "recently_added"; })), v{"today"});
}

TEST_F(SearchServiceTest, RunsWhileTheMainLockIsHeldAndRefusesWhenLocked) {
  file("one", 1);
  commit();
  {
    // The search below runs on the thread that already holds this lock, so it has to get by
    // without taking it.
    base::MutexLock held(ServiceTestAccess::mu(*s));
    EXPECT_EQ(names({}), v{"one"});
  }
  auto listed = ServiceTestAccess::searchLocked(*s, ctx, {});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->second, 1);
  s->Lock();
  auto got = s->SearchAssets(ctx, {});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrProfileLocked));
}

// Searches served from the kept rows answer exactly as searches that read
// every row afresh, after each kind of change a search can see and in both
// scopes; over an unchanged catalogue nothing is read again.
TEST_F(SearchServiceTest, KeptRowsAnswerAsAFreshReadAfterEveryChange) {
  IndexedMedia& film = file("Film one", 10);
  IndexedMedia& shared = file("Shared film", 11);
  file("Song", 12).Private.Facts.MediaType = "audio";
  IndexedMedia& guarded = protectedFile("Guarded film", 13);
  commit();
  const std::string drama = tag("Drama");
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, shared.ID, true).ok());
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, guarded.ID, true).ok());
  // The same tag and rating go into both sets of records, so the requests by tag and by rating
  // have a match in each scope.
  for (bool family : {false, true}) {
    userRecord(shared, [&](catalogue::MediaUserPrivate& p) { p.TagIDs = {drama}; p.Rating = 3; }, family);
  }

  // Together the requests depend on names, tag names, tag ids, ratings, order, family visibility
  // and availability. A change below therefore shows in at least one answer, which the last check
  // of the loop insists on.
  const std::vector<SearchRequest> requests = {
      {},
      request([](SearchRequest& r) { r.Text = "FILM"; }),
      request([](SearchRequest& r) { r.Text = "dram"; }),
      request([&](SearchRequest& r) { r.TagIDs = {drama}; }),
      request([](SearchRequest& r) { r.RatingMode = "at_least", r.Rating = 2; }),
      request([](SearchRequest& r) { r.SortField = "name"; }),
      request([](SearchRequest& r) { r.SortField = "rating", r.SortDirection = "asc"; }),
      request([](SearchRequest& r) { r.LibraryView = "full_only"; }),
      request([](SearchRequest& r) { r.Availability = "unavailable"; }),
      request([](SearchRequest& r) { r.Offset = 1, r.Limit = 2; }),
  };
  using answers = std::vector<std::pair<std::vector<AssetView>, std::int64_t>>;
  // With eachFresh, every request is the first search over rows read
  // afresh, as after an unlock.
  auto searchAll = [&](bool eachFresh = false) {
    answers out;
    for (const SearchRequest& r : requests) {
      if (eachFresh) ServiceTestAccess::wipeSearchRows(*s);
      auto got = s->SearchAssets(ctx, r);
      EXPECT_TRUE(got.ok()) << got.error().Text();
      if (got.ok()) out.emplace_back(std::move(got->Items), got->Total);
    }
    return out;
  };

  // Counts the changes over both scopes, so names built from it are new each time and the second
  // pass does not write what the first already wrote.
  int round = 0;
  // The item starts visible, as set above. The pass in the full scope turns it off and the family
  // pass turns it on again, so both directions are tried.
  bool guardedVisible = true;
  struct change {
    const char* what;
    std::function<void(bool family)> apply;
  };
  const std::vector<change> changes = {
      {"a new item",
       [&](bool) {
         // Created later than the first rows, the new item heads the newest-first answers. It is
         // also made visible to the family, or the change would not show in that scope.
         IndexedMedia& m = file("New film " + std::to_string(round), 100 + round);
         ASSERT_TRUE(cat().SetFamilyVisible(ctx, m.ID, true).ok());
         commit();
       }},
      {"a rename",
       [&](bool) {
         // Only the name changes. The path stays, and with it the identity, so the item keeps its
         // user records.
         entries[1].Private.OriginalName = "Shared film " + std::to_string(round);
         commit();
       }},
      {"a tag renamed",
       [&](bool) {
         // Writes the existing tag id with a new name. Neither the item nor its user record is
         // touched, so the kept rows have to notice a change that was made to the tag alone.
         catalogue::TagRecord t;
         t.ID = drama;
         t.Private.Version = 1;
         t.Private.Name = "Drama " + std::to_string(round);
         ASSERT_TRUE(cat().PutTag(ctx, t).ok());
       }},
      {"a tag given",
       [&](bool family) {
         const std::string extra = tag("Extra " + std::to_string(round));
         userRecord(shared, [&](catalogue::MediaUserPrivate& p) { p.TagIDs = {drama, extra}; p.Rating = 3; }, family);
       }},
      {"a rating",
       [&](bool family) {
         userRecord(shared, [&](catalogue::MediaUserPrivate& p) {
           p.TagIDs = {drama};
           // Stays between 1 and 5 for any round. Round 5, in the full scope, gives 1 and so drops
           // the item from the request for at least 2.
           p.Rating = static_cast<std::uint8_t>(1 + round % 5);
         }, family);
       }},
      {"a family visibility change",
       [&](bool) {
         guardedVisible = !guardedVisible;
         ASSERT_TRUE(cat().SetFamilyVisible(ctx, guarded.ID, guardedVisible).ok());
       }},
      // Last of a round: the next round's commits bring the root back.
      {"a root going offline",
       [&](bool) { ASSERT_TRUE(cat().SetMediaIndexUnavailableForRoot(ctx, rootID, true).ok()); }},
  };
  (void)film;
  for (bool family : {false, true}) {
    ServiceTestAccess::setScope(*s, std::string(family ? kScopeFamily : kScopeFull));
    for (const change& c : changes) {
      ++round;
      SCOPED_TRACE(std::string(c.what) + (family ? " (Family)" : " (Full)"));
      const answers before = searchAll();
      // Read after the first pass, which may itself have had to read the rows. The second pass
      // over the same catalogue must leave the count as it is.
      const std::uint64_t reads = ServiceTestAccess::searchRowsKept(*s).reads;
      EXPECT_EQ(searchAll(), before);
      EXPECT_EQ(ServiceTestAccess::searchRowsKept(*s).reads, reads) << "an unchanged catalogue is read again";
      c.apply(family);
      // The rows kept from before the change are still in place, so this pass has to notice the
      // change unaided. Only then are they wiped, which makes the next pass a fresh read to
      // compare with.
      const answers after = searchAll();
      ServiceTestAccess::wipeSearchRows(*s);
      const answers fresh = searchAll();
      EXPECT_EQ(after, fresh);
      EXPECT_EQ(searchAll(true), fresh);
      EXPECT_NE(after, before) << "the change does not show, so the case proves nothing";
    }
  }
}

// The kept rows hold, per item, what the filters and the sort read, taken
// straight from the records; the view of a page is made from the records
// apart. The two must agree for every kind of item.
TEST_F(SearchServiceTest, KeptFieldsAreThoseOfTheViewsTheyStandFor) {
  file("Plain Film", 1);
  file("typed by mime", 2).Private.Facts.MediaType.clear();
  IndexedMedia& book = file("A Book", 3);
  book.Private.Facts.MediaType.clear();
  book.Private.Facts.MIMEType = "Application/EPUB+zip";
  IndexedMedia& broken = file("Broken", 4);
  broken.Private.Facts.Invalid = true;
  broken.Private.Unavailable = true;
  broken.Private.Size = 77;
  broken.Private.Facts.DurationMS = 5000;
  IndexedMedia& legacy = protectedFile("Legacy Tags", 5);
  IndexedMedia& rated = protectedFile("Rated", 6);
  IndexedMedia& tagged = file("Tagged", 7);
  commit();
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, rated.ID, true).ok());
  const std::string drama = tag("DRAMA");
  userRecord(rated, [](catalogue::MediaUserPrivate& p) {
    p.Rating = 4;
    p.LastPlayedUnixMS = 9;
    p.PositionMS = 60'000;
    p.DurationMS = 600'000;
  });
  userRecord(tagged, [&](catalogue::MediaUserPrivate& p) {
    // The second id belongs to no tag. It must add no name, and the check at the end finds "DRAMA"
    // alone.
    p.TagIDs = {drama, catalogue::NewID()};
    p.Completed = true;
  });
  (void)legacy;
  // This search fills the kept rows that the next call reads back; without it there would be
  // nothing to compare.
  ASSERT_TRUE(s->SearchAssets(ctx, {}).ok());
  auto pairs = ServiceTestAccess::keptFieldsAndViewFields(*s);
  ASSERT_EQ(pairs.size(), 7u);
  for (const auto& [kept, viewed] : pairs) {
    SCOPED_TRACE(std::string(viewed.name));
    EXPECT_EQ(kept.name, viewed.name);
    EXPECT_EQ(kept.lowerNameOr(), viewed.lowerNameOr());
    EXPECT_EQ(kept.tags, viewed.tags);
    EXPECT_EQ(kept.lowerTags, viewed.lowerTags);
    const std::vector<std::string> none;
    // The pointer may be null, which is taken as no ids. Null on one side and an empty list on the
    // other therefore agree.
    EXPECT_EQ(kept.tagIDs ? *kept.tagIDs : none, viewed.tagIDs ? *viewed.tagIDs : none);
    EXPECT_EQ(kept.mediaType, viewed.mediaType);
    EXPECT_EQ(kept.mimeType, viewed.mimeType);
    EXPECT_EQ(kept.lowerMediaType, viewed.lowerMediaType);
    EXPECT_EQ(kept.lowerMimeType, viewed.lowerMimeType);
    // The fields are listed by hand, so a field added to searchFields has to be added on both
    // sides here, or a difference in it goes unnoticed.
    EXPECT_EQ(std::tie(kept.created, kept.lastPlayed, kept.size, kept.duration, kept.resume, kept.width, kept.height,
                       kept.rating, kept.invalid, kept.available, kept.completed, kept.familyVisible),
              std::tie(viewed.created, viewed.lastPlayed, viewed.size, viewed.duration, viewed.resume, viewed.width,
                       viewed.height, viewed.rating, viewed.invalid, viewed.available, viewed.completed,
                       viewed.familyVisible));
  }
  // The cases the fixture means to cover are there.
  auto named = [&](std::string_view name) {
    // Within this test the lambda hides the free function named() of the sorting tests. It returns
    // the fields made from the view, which by now are known to match the kept ones if the loop
    // above passed.
    for (const auto& [kept, viewed] : pairs) {
      if (viewed.name == name) return viewed;
    }
    // Returning empty fields after the failure lets the remaining checks run and report as well.
    ADD_FAILURE() << name;
    return searchFields{};
  };
  EXPECT_EQ(named("typed by mime").mediaType, "video");
  EXPECT_EQ(named("A Book").mediaType, "book");
  EXPECT_EQ(named("Legacy Tags").tags, std::vector<std::string_view>{"legacy name"});
  EXPECT_EQ(named("Tagged").tags, std::vector<std::string_view>{"DRAMA"});
  EXPECT_EQ(named("Rated").resume, 60'000u);
  EXPECT_FALSE(named("Broken").available);
}

TEST_F(SearchServiceTest, KeptRowsAreCountedAndGoWithEveryLock) {
  for (int i = 0; i < 50; ++i) file("item" + std::to_string(i), i);
  commit();
  ASSERT_TRUE(s->SearchAssets(ctx, {}).ok());
  auto kept = ServiceTestAccess::searchRowsKept(*s);
  ASSERT_TRUE(kept.kept);
  EXPECT_EQ(kept.items, 50u);
  // Only a lower bound: the count must come to more than the bare view objects of the fifty items.
  EXPECT_GT(kept.bytes, 50 * sizeof(AssetView));

  // The listing under the main lock reads the same kept rows.
  auto listed = ServiceTestAccess::searchLocked(*s, ctx, listingSearchRequest("item42"));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->second, 1);
  EXPECT_EQ(ServiceTestAccess::searchRowsKept(*s).reads, kept.reads);

  s->BeginSessionLock(ctx);
  EXPECT_FALSE(ServiceTestAccess::searchRowsKept(*s).kept);
  ASSERT_TRUE(s->ResumeLockedSession(kTestPassword).ok());
  // The session lock dropped the rows, and this search builds them again. That also gives Lock()
  // below something to drop.
  ASSERT_TRUE(s->SearchAssets(ctx, {}).ok());
  kept = ServiceTestAccess::searchRowsKept(*s);
  EXPECT_TRUE(kept.kept);
  EXPECT_EQ(kept.items, 50u);

  s->Lock();
  EXPECT_FALSE(ServiceTestAccess::searchRowsKept(*s).kept);
}

// The filters run in blocks of the list on the cores: a list of several
// blocks answers every match once, at its place in the sort, on every page.
TEST_F(SearchServiceTest, AListOfManyBlocksIsFilteredWhole) {
  v every, sevens;
  for (int i = 0; i < 9000; ++i) {
    const std::string name = "item" + std::to_string(i);
    // The list outgrows the 1000 places reserved in SetUp(), and references into it become invalid
    // on the way. None is kept here.
    file(name, i + 1);
    every.push_back(name);
    if (name.find('7') != std::string::npos) sevens.push_back(name);
  }
  commit();
  // The names are lower-case ASCII, so a plain sort gives the same order as the search by name,
  // with "item10" before "item2".
  std::sort(every.begin(), every.end());
  std::sort(sevens.begin(), sevens.end());
  for (const auto& c : {std::pair{"item", every}, std::pair{"7", sevens}}) {
    const std::string text = c.first;
    const v& expected = c.second;
    SCOPED_TRACE(text);
    v got;
    std::int64_t total = 0;
    // 500 is the largest limit a request may have. The text "7" matches 3168 names, so its seventh
    // page holds 168 and the pages after that must be empty rather than repeat anything.
    for (int offset = 0; offset < 9000; offset += 500) {
      v page = names(request([&](SearchRequest& r) {
        r.Text = text, r.SortField = "name", r.Offset = offset, r.Limit = 500;
      }), &total);
      // The pages are joined in order and compared as one list, so an item lost, doubled or
      // misplaced at a page edge shows up.
      got.insert(got.end(), page.begin(), page.end());
    }
    EXPECT_EQ(total, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(got, expected);
  }
}

TEST_F(SearchServiceTest, DiagnosticsDescribeEverySearch) {
  ASSERT_TRUE(s->SetDeveloperDiagnosticsEnabled(true).ok());
  file("one", 1);
  commit();
  // The text is recorded below as "On", without its spaces, so the events describe the normalised
  // request. It matches "one" because case is ignored.
  ASSERT_TRUE(s->SearchAssets(ctx, request([](SearchRequest& r) { r.Text = "  On "; })).ok());
  // A rating of 9 is refused by validation, and still the search must leave the same events as one
  // that ran.
  ASSERT_FALSE(s->SearchAssets(ctx, request([](SearchRequest& r) { r.Rating = 9; })).ok());
  auto events = s->ListDeveloperDiagnosticEvents(ctx, {"Search", "Library"});
  ASSERT_TRUE(events.ok()) << events.error().Text();
  std::vector<std::string> seen;
  const diagnostics::Event* completed = nullptr;
  const diagnostics::Event* failed = nullptr;
  for (const diagnostics::Event& e : *events) {
    seen.push_back(e.Category + "/" + e.Name);
    // Comes before the outcome is read, since the other events are not known to carry that field
    // and at() would fail on a missing one.
    if (e.Name != "CatalogueQueryCompleted") continue;
    if (*e.Fields.at("outcome").text() == "completed") completed = &e;
    if (*e.Fields.at("outcome").text() == "failed") failed = &e;
  }
  // One search leaves these four events in this order, whether it succeeds or is refused, so the
  // two searches give the sequence twice.
  const v once = {"Search/Initiated", "Search/QueryGenerated", "Library/CatalogueQueryCompleted",
                  "Search/QueryExecuted"};
  v both = once;
  both.insert(both.end(), once.begin(), once.end());
  EXPECT_EQ(seen, both);
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(*completed->Fields.at("term").text(), "On");
  EXPECT_EQ(*completed->Fields.at("scope").text(), "FULL");
  EXPECT_EQ(*completed->Fields.at("resultCount").integer(), 1);
  EXPECT_EQ(*completed->Fields.at("constrained").boolean(), true);
  // The error category is absent after a success, not present and empty.
  EXPECT_EQ(completed->Fields.count("errorCategory"), 0u);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(*failed->Fields.at("errorCategory").text(), "catalogue_query_failed");
  EXPECT_EQ(*failed->Fields.at("constrained").boolean(), false);  // a rating alone is no constraint
}

}  // namespace
}  // namespace zelvane::library
