// One field list per record, for its encoder and its decoder alike. A
// record's fields are written once, as a function of a field visitor and
// the record:
//
//   inline constexpr auto tagFields = [](auto& f, auto& p) {
//     f.Uint("version", p.Version);
//     f.Name("name", p.Name);
//   };
//
// Encode runs the list over a const record into a Writer, Decode over a
// record into which a Reader reads; keys, their order and the Omit rules
// live in the list only. The decoder reads every form of a key alike (an
// Omit form or a Name reads as the plain one).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "catalogue/errors.h"
#include "catalogue/json_codec.h"
#include "localisation/localisation.h"

namespace zelvane::catalogue::json {

class Encode {
public:
  explicit Encode(Writer& w) : w_(w) {}

  void Text(std::string_view key, std::string_view v) { w_.Text(key, v); }
  void TextOmit(std::string_view key, std::string_view v) { w_.TextOmit(key, v); }
  void Name(std::string_view key, std::string_view v) { w_.Name(key, v); }
  void NameOmit(std::string_view key, std::string_view v) { w_.NameOmit(key, v); }
  template <std::signed_integral T>
  void Int(std::string_view key, T v) {
    w_.Int(key, v);
  }
  template <std::signed_integral T>
  void IntOmit(std::string_view key, T v) {
    w_.IntOmit(key, v);
  }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  void Uint(std::string_view key, T v) {
    w_.Uint(key, v);
  }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  void UintOmit(std::string_view key, T v) {
    w_.UintOmit(key, v);
  }
  void Bool(std::string_view key, bool v) { w_.Bool(key, v); }
  void BoolOmit(std::string_view key, bool v) { w_.BoolOmit(key, v); }
  void Float(std::string_view key, double v) { w_.Float(key, v); }
  void FloatOmit(std::string_view key, double v) { w_.FloatOmit(key, v); }
  void Bytes(std::string_view key, base::ByteView v) { w_.Bytes(key, v); }
  void BytesOmit(std::string_view key, base::ByteView v) { w_.BytesOmit(key, v); }
  template <std::size_t N>
  void Fixed(std::string_view key, const std::array<std::uint8_t, N>& v) {
    w_.Fixed(key, v);
  }
  void TextList(std::string_view key, const std::vector<std::string>& v) { w_.TextList(key, v); }
  void NameList(std::string_view key, const std::vector<std::string>& v) { w_.NameList(key, v); }
  void NameListOmit(std::string_view key, const std::vector<std::string>& v) { w_.NameListOmit(key, v); }
  void Raw(std::string_view key, std::string_view json) { w_.Raw(key, json); }
  void MessageOmit(std::string_view key, const std::optional<localisation::Message>& m) { w_.MessageOmit(key, m); }

  // A nested record, left out when there is none.
  template <typename T, typename Fields>
  void ObjectOmit(std::string_view key, const std::optional<T>& v, Fields fields) {
    if (v) w_.Object(key, encoded(*v, fields));
  }
  template <typename T, typename Fields>
  void ObjectList(std::string_view key, const std::vector<T>& v, Fields fields) {
    w_.ObjectList(key, encodedList(v, fields));
  }
  template <typename T, typename Fields>
  void ObjectListOmit(std::string_view key, const std::vector<T>& v, Fields fields) {
    w_.ObjectListOmit(key, encodedList(v, fields));
  }
  // An empty list as null instead of [].
  template <typename T, typename Fields>
  void ObjectListOrNull(std::string_view key, const std::vector<T>& v, Fields fields) {
    if (v.empty()) {
      w_.Raw(key, "null");
    } else {
      ObjectList(key, v, fields);
    }
  }

private:
  template <typename T, typename Fields>
  static Writer encoded(const T& v, Fields fields) {
    Writer w;
    Encode e(w);
    fields(e, v);
    return w;
  }
  template <typename T, typename Fields>
  static std::vector<Writer> encodedList(const std::vector<T>& v, Fields fields) {
    std::vector<Writer> items;
    items.reserve(v.size());
    for (const T& item : v) items.push_back(encoded(item, fields));
    return items;
  }

  Writer& w_;
};

class Decode {
public:
  explicit Decode(const Reader& r) : r_(r) {}
  Decode(const Decode&) = delete;
  Decode& operator=(const Decode&) = delete;

  void Text(std::string_view key, std::string& v) { r_.Text(key, v); }
  void TextOmit(std::string_view key, std::string& v) { r_.Text(key, v); }
  void Name(std::string_view key, std::string& v) { r_.Text(key, v); }
  void NameOmit(std::string_view key, std::string& v) { r_.Text(key, v); }
  template <std::signed_integral T>
  void Int(std::string_view key, T& v) {
    r_.Int(key, v);
  }
  template <std::signed_integral T>
  void IntOmit(std::string_view key, T& v) {
    r_.Int(key, v);
  }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  void Uint(std::string_view key, T& v) {
    r_.Uint(key, v);
  }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  void UintOmit(std::string_view key, T& v) {
    r_.Uint(key, v);
  }
  void Bool(std::string_view key, bool& v) { r_.Bool(key, v); }
  void BoolOmit(std::string_view key, bool& v) { r_.Bool(key, v); }
  void Float(std::string_view key, double& v) { r_.Float(key, v); }
  void FloatOmit(std::string_view key, double& v) { r_.Float(key, v); }
  void Bytes(std::string_view key, base::Bytes& v) { r_.Bytes(key, v); }
  void BytesOmit(std::string_view key, base::Bytes& v) { r_.Bytes(key, v); }
  template <std::size_t N>
  void Fixed(std::string_view key, std::array<std::uint8_t, N>& v) {
    r_.Fixed(key, v);
  }
  void TextList(std::string_view key, std::vector<std::string>& v) { r_.TextList(key, v); }
  void NameList(std::string_view key, std::vector<std::string>& v) { r_.TextList(key, v); }
  void NameListOmit(std::string_view key, std::vector<std::string>& v) { r_.TextList(key, v); }
  void Raw(std::string_view key, std::string& json) { r_.Raw(key, json); }
  void MessageOmit(std::string_view key, std::optional<localisation::Message>& m) { r_.Message(key, m); }

  template <typename T, typename Fields>
  void ObjectOmit(std::string_view key, std::optional<T>& v, Fields fields) {
    if (auto nested = r_.Object(key)) {
      Decode d(*nested, *invalid_);
      fields(d, v.emplace());
    }
  }
  template <typename T, typename Fields>
  void ObjectList(std::string_view key, std::vector<T>& v, Fields fields) {
    for (const Reader& item : r_.ObjectList(key)) {
      Decode d(item, *invalid_);
      fields(d, v.emplace_back());
    }
  }
  template <typename T, typename Fields>
  void ObjectListOmit(std::string_view key, std::vector<T>& v, Fields fields) {
    ObjectList(key, v, fields);
  }
  template <typename T, typename Fields>
  void ObjectListOrNull(std::string_view key, std::vector<T>& v, Fields fields) {
    ObjectList(key, v, fields);
  }

  // For a field the record reads by itself: its reader, and the mark of a
  // value it found wrong.
  const Reader& reader() const { return r_; }
  void Invalid() { *invalid_ = true; }
  bool invalid() const { return *invalid_; }

private:
  Decode(const Reader& r, bool& invalid) : r_(r), invalid_(&invalid) {}

  const Reader& r_;
  bool own_ = false;
  bool* invalid_ = &own_;
};

// The record's JSON through its field list.
template <typename T, typename Fields>
Writer encodeFields(const T& record, Fields fields) {
  Writer w;
  Encode e(w);
  fields(e, record);
  return w;
}

// Reads the record through its field list; ErrInvalidRecord once any of its
// reads failed.
template <typename T, typename Fields>
base::Status decodeFields(const Reader& r, T& record, Fields fields) {
  Decode d(r);
  fields(d, record);
  if (d.invalid()) return ErrInvalidRecord;
  return r.status();
}

}  // namespace zelvane::catalogue::json
