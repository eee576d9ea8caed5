// Field values of diagnostics events: a closed, JSON-like value, so the
// safety filter can see every nested field name and the encoder can write
// every value the way the session files need it.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace zelvane::diagnostics {

class Value;

// A list of values.
using List = std::vector<Value>;
// A map with text keys: an event's field map and every nested record.
// std::string compares as unsigned bytes, so iteration is byte order.
using Fields = std::map<std::string, Value>;
// A map whose keys are not text. Such a map always fails the safety filter:
// its keys cannot be checked as field names. Callers do not turn such keys
// into text to get past the filter; a record that must be kept is written
// as a list of maps with named fields instead.
using NumberKeyMap = std::map<std::int64_t, Value>;

class Value {
public:
  enum class Kind { Null, Bool, Int, Uint, Double, Text, List, Map, NumberKeyMap };

  Value() = default;
  Value(std::nullptr_t) {}
  // Only a real bool: a pointer or a number never turns into one.
  template <std::same_as<bool> B>
  Value(B b) : v_(static_cast<bool>(b)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) : v_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(double f) : v_(f) {}
  // A float would print with the digits of its widened double; callers say
  // which precision they mean by converting first.
  Value(float) = delete;
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  // A time becomes text in the session files' timestamp form (RFC 3339 in
  // UTC, up to nine fraction digits without trailing zeros).
  Value(base::WallTime t);
  Value(List l);
  Value(Fields m);
  Value(NumberKeyMap m);
  // Lists of anything a Value can be made from.
  template <typename T>
    requires(std::is_constructible_v<Value, const T&> && !std::same_as<T, Value>)
  Value(const std::vector<T>& items) : Value(toList(items)) {}
  // Byte strings are not event fields: they would be written as numbers
  // where readers of JSON expect base64, and they are rarely safe to log.
  Value(const std::vector<std::uint8_t>&) = delete;
  // An absent optional is null.
  template <typename T>
    requires std::is_constructible_v<Value, const T&>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }

  // Each accessor returns null when the value is of another kind.
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* unsignedInteger() const { return std::get_if<std::uint64_t>(&v_); }
  const double* number() const { return std::get_if<double>(&v_); }
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  const List* list() const;
  const Fields* map() const;
  const NumberKeyMap* numberKeyMap() const;

  // Deep equality; integers compare by their value whatever their kind, as
  // they read in JSON.
  bool operator==(const Value& other) const;

private:
  template <typename T>
  static List toList(const std::vector<T>& items) {
    List l;
    l.reserve(items.size());
    for (const auto& i : items) l.emplace_back(i);
    return l;
  }

  // The containers sit behind shared pointers so that Value is complete
  // where they are named; values are immutable once made, so copies share.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
               std::shared_ptr<const List>, std::shared_ptr<const Fields>, std::shared_ptr<const NumberKeyMap>>
      v_;
};

// Appends the value as JSON the way Go's encoding/json writes it: map keys
// in byte order (number keys as their decimal text, sorted as text), "<",
// ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD,
// whole doubles without ".0". NaN and infinities are an encoding error.
base::Status AppendJSON(std::string& out, const Value& v);
// A field map as a JSON object, same rules.
base::Status AppendJSON(std::string& out, const Fields& m);

}  // namespace zelvane::diagnostics
