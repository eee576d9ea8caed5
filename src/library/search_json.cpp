// The search request and result on the wire: the frontend sends requests
// and smart collections store them as their rules.
#include <limits>

#include <nlohmann/json.hpp>

#include "library/errors.h"
#include "library/search.h"

namespace zelvane::library {

namespace {

// A field reader with Go's decoding rules for the types the request uses:
// a missing key or null leaves the zero value, a wrong type or a number
// that does not fit the field fails.
struct fieldReader {
  const nlohmann::json& j;
  // Stays false once any read fails; later reads still run, so the caller checks it once, after
  // the last field.
  bool ok = true;

  // The pointer returned is into j and holds only while j is alive and unchanged. Missing and null
  // keys both give nullptr, so the readers leave their target untouched.
  const nlohmann::json* find(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void text(const char* key, std::string& out) {
    const nlohmann::json* v = find(key);
    if (!v) return;
    if (!v->is_string()) {
      ok = false;
      return;
    }
    out = v->get<std::string>();
  }
  // The unsigned case must come first, because is_number_integer is also true for unsigned values.
  // The parser stores non-negative integers as unsigned, so from parsed text only negative ones
  // reach the second branch.
  template <typename T>
  void number(const char* key, T& out) {
    const nlohmann::json* v = find(key);
    if (!v) return;
    if (v->is_number_unsigned()) {
      auto n = v->get<std::uint64_t>();
      // Compared in 64 bits before the cast, so nothing wraps: rating 255 fits its uint8_t, 256
      // fails instead of becoming 0, and 9223372036854775808 fails for a signed 64-bit field
      // instead of turning negative.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        ok = false;
        return;
      }
      out = static_cast<T>(n);
    } else if (v->is_number_integer()) {
      auto n = v->get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        ok = false;  // a negative value for an unsigned field
        (void)n;
      } else {
        // The signed fields read here are all int64_t, so this cast loses nothing; a narrower
        // signed type would need a lower bound check first. Negative offsets and limits pass
        // through as given.
        out = static_cast<T>(n);
      }
    } else {
      ok = false;  // strings, floats and the rest
    }
  }
  void texts(const char* key, std::vector<std::string>& out) {
    const nlohmann::json* v = find(key);
    if (!v) return;
    if (!v->is_array()) {
      ok = false;
      return;
    }
    out.clear();
    for (const auto& e : *v) {
      if (e.is_null()) {
        // A null element keeps its place as an empty string: ["a", null] gives two entries.
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        ok = false;
        return;
      }
    }
  }
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const SearchRequest& r) {
  // An ordered object keeps insertion order, so the sequence of calls below is the order of the
  // keys on the wire.
  j = nlohmann::ordered_json::object();
  j["version"] = r.Version;
  auto text = [&](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  auto number = [&](const char* key, auto n) {
    // Dropping a zero loses nothing, since the reader leaves an absent key at zero. Negative
    // values are written.
    if (n != 0) j[key] = n;
  };
  text("text", r.Text);
  if (!r.TagIDs.empty()) j["tagIds"] = r.TagIDs;
  text("ratingMode", r.RatingMode);
  number("rating", r.Rating);
  number("addedAfterMs", r.AddedAfterMS);
  number("addedBeforeMs", r.AddedBeforeMS);
  text("played", r.Played);
  text("watched", r.Watched);
  number("durationMinMs", r.DurationMinMS);
  number("durationMaxMs", r.DurationMaxMS);
  number("sizeMin", r.SizeMin);
  number("sizeMax", r.SizeMax);
  text("resolution", r.Resolution);
  text("mediaType", r.MediaType);
  text("availability", r.Availability);
  text("builtIn", r.BuiltIn);
  text("libraryView", r.LibraryView);
  text("sortField", r.SortField);
  text("sortDirection", r.SortDirection);
  number("offset", r.Offset);
  number("limit", r.Limit);
}

base::Result<SearchRequest> SearchRequestFromJSON(const nlohmann::json& j) {
  SearchRequest r;
  // A null document is a default request with version 0, not an error.
  if (j.is_null()) return r;
  if (!j.is_object()) return ErrInvalidSearchRequest;
  fieldReader f{j};
  f.number("version", r.Version);
  f.text("text", r.Text);
  f.texts("tagIds", r.TagIDs);
  f.text("ratingMode", r.RatingMode);
  f.number("rating", r.Rating);
  f.number("addedAfterMs", r.AddedAfterMS);
  f.number("addedBeforeMs", r.AddedBeforeMS);
  f.text("played", r.Played);
  f.text("watched", r.Watched);
  f.number("durationMinMs", r.DurationMinMS);
  f.number("durationMaxMs", r.DurationMaxMS);
  f.number("sizeMin", r.SizeMin);
  f.number("sizeMax", r.SizeMax);
  f.text("resolution", r.Resolution);
  f.text("mediaType", r.MediaType);
  f.text("availability", r.Availability);
  f.text("builtIn", r.BuiltIn);
  f.text("libraryView", r.LibraryView);
  f.text("sortField", r.SortField);
  f.text("sortDirection", r.SortDirection);
  f.number("offset", r.Offset);
  f.number("limit", r.Limit);
  // One bad field rejects the whole request, so a partly filled r never gets out.
  if (!f.ok) return ErrInvalidSearchRequest;
  return r;
}

void to_json(nlohmann::ordered_json& j, const SearchResult& r) {
  j = nlohmann::ordered_json::object();
  // Made before the loop so that an empty result is written as [] and not null.
  j["items"] = nlohmann::ordered_json::array();
  for (const AssetView& v : r.Items) j["items"].push_back(v);
  j["total"] = r.Total;
}

}  // namespace zelvane::library
