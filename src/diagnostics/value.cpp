/*
 * Builds and compares the field values of events and writes them as JSON. Lists and maps sit
 * behind shared pointers to const, and the accessors hand out pointers into them. The AppendJSON
 * overloads call each other to walk nested values; the first value that JSON cannot hold ends the
 * walk with an error and leaves the text appended so far in out, so callers must discard it.
 */
#include "diagnostics/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/gojson.h"

namespace zelvane::diagnostics {

// A time becomes text at once, so it equals a Value made from the same text.
Value::Value(base::WallTime t) : v_(base::FormatRFC3339Nano(t)) {}
Value::Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
Value::Value(Fields m) : v_(std::make_shared<const Fields>(std::move(m))) {}
Value::Value(NumberKeyMap m) : v_(std::make_shared<const NumberKeyMap>(std::move(m))) {}

// Null when the value is of another kind; the list stays owned by this Value.
const List* Value::list() const {
  auto p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? p->get() : nullptr;
}

const Fields* Value::map() const {
  auto p = std::get_if<std::shared_ptr<const Fields>>(&v_);
  return p ? p->get() : nullptr;
}

const NumberKeyMap* Value::numberKeyMap() const {
  auto p = std::get_if<std::shared_ptr<const NumberKeyMap>>(&v_);
  return p ? p->get() : nullptr;
}

bool Value::operator==(const Value& other) const {
  // Integers compare by their value, as they read in JSON.
  if (const auto* a = integer()) {
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615 and make
    // the two equal.
    if (const auto* b = other.unsignedInteger()) return *a >= 0 && static_cast<std::uint64_t>(*a) == *b;
  } else if (const auto* a = unsignedInteger()) {
    if (const auto* b = other.integer()) return *b >= 0 && static_cast<std::uint64_t>(*b) == *a;
  }
  // Doubles are not matched with integers: 3.0 and 3 differ here although both are written as 3.
  if (kind() != other.kind()) return false;
  switch (kind()) {
    // Containers are compared by content, since comparing v_ itself would compare the pointers.
    case Kind::List: return *list() == *other.list();
    case Kind::Map: return *map() == *other.map();
    case Kind::NumberKeyMap: return *numberKeyMap() == *other.numberKeyMap();
    default: return v_ == other.v_;
  }
}

namespace {
template <typename N>
void appendInteger(std::string& out, N n) {
  // A 64-bit integer takes at most 20 characters, sign included, so to_chars has room.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}
}  // namespace

base::Status AppendJSON(std::string& out, const Fields& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    base::AppendGoJSONString(out, k);
    out.push_back(':');
    ZV_TRY(AppendJSON(out, v));
  }
  out.push_back('}');
  return base::Ok();
}

base::Status AppendJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return base::Ok();
    case Value::Kind::Bool:
      out += *v.boolean() ? "true" : "false";
      return base::Ok();
    case Value::Kind::Int:
      appendInteger(out, *v.integer());
      return base::Ok();
    case Value::Kind::Uint:
      appendInteger(out, *v.unsignedInteger());
      return base::Ok();
    case Value::Kind::Double:
      if (!base::AppendGoJSONFloat(out, *v.number())) {
        double f = *v.number();
        // NaN is tested first, because NaN > 0 is false and it would be reported as -Inf.
        return base::Errorf("json: unsupported value: %s", std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
      }
      return base::Ok();
    case Value::Kind::Text:
      base::AppendGoJSONString(out, *v.text());
      return base::Ok();
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *v.list()) {
        if (!first) out.push_back(',');
        first = false;
        ZV_TRY(AppendJSON(out, e));
      }
      out.push_back(']');
      return base::Ok();
    }
    case Value::Kind::Map:
      return AppendJSON(out, *v.map());
    case Value::Kind::NumberKeyMap: {
      // Number keys are written as their decimal text and, like every map
      // key, sorted as text.
      std::vector<std::pair<std::string, const Value*>> entries;
      for (const auto& [k, e] : *v.numberKeyMap()) {
        std::string key;
        appendInteger(key, k);
        entries.emplace_back(std::move(key), &e);
      }
      // Text order differs from number order: 10 comes before 2. The entries point into the map,
      // so sorting copies no values.
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : entries) {
        if (!first) out.push_back(',');
        first = false;
        base::AppendGoJSONString(out, k);
        out.push_back(':');
        ZV_TRY(AppendJSON(out, *e));
      }
      out.push_back('}');
      return base::Ok();
    }
  }
  return base::NewError("json: unsupported value");
}

}  // namespace zelvane::diagnostics
