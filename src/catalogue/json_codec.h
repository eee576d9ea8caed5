// The one JSON codec of the catalogue's sealed records. A record's encoder
// lists its keys in the record's field order; the decoder reads them back:
//   - null, like an absent key, reads as the field's zero value, and keys a
//     record does not know are ignored;
//   - a value of the wrong JSON type, or an integer outside the field's
//     type, makes the record invalid (ErrInvalidRecord), never wraps;
//   - variable-length byte strings are base64 with padding, fixed-size byte
//     arrays are arrays of numbers from 0 to 255;
//   - paths, names and ids (the Name forms) must be valid UTF-8 and are
//     refused before anything is sealed; descriptive texts (the Text forms)
//     have invalid bytes replaced with U+FFFD as Go's encoder does;
//   - the bytes come out as Go's encoding/json writes them.
// The "Omit" forms leave a key out when its value is zero, false or empty.
// Strings held by either side are wiped when it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "localisation/localisation.h"

namespace zelvane::catalogue::json {

class Writer {
public:
  Writer();
  ~Writer();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;

  void Text(std::string_view key, std::string_view v);
  void TextOmit(std::string_view key, std::string_view v);
  void Name(std::string_view key, std::string_view v);
  void NameOmit(std::string_view key, std::string_view v);
  void Int(std::string_view key, std::int64_t v);
  void IntOmit(std::string_view key, std::int64_t v);
  void Uint(std::string_view key, std::uint64_t v);
  void UintOmit(std::string_view key, std::uint64_t v);
  void Bool(std::string_view key, bool v);
  void BoolOmit(std::string_view key, bool v);
  // NaN and infinities make the record fail to encode.
  void Float(std::string_view key, double v);
  void FloatOmit(std::string_view key, double v);
  void Bytes(std::string_view key, base::ByteView v);
  void BytesOmit(std::string_view key, base::ByteView v);
  void Fixed(std::string_view key, base::ByteView v);
  void TextList(std::string_view key, const std::vector<std::string>& v);
  void NameList(std::string_view key, const std::vector<std::string>& v);
  void NameListOmit(std::string_view key, const std::vector<std::string>& v);
  void Object(std::string_view key, Writer&& nested);
  void ObjectList(std::string_view key, std::vector<Writer>&& items);
  void ObjectListOmit(std::string_view key, std::vector<Writer>&& items);
  // A JSON value embedded as it is (it must be well-formed).
  void Raw(std::string_view key, std::string_view json);
  // A localised message: "text", then "key" and "parameters" when not empty.
  void Message(std::string_view key, const localisation::Message& m);
  void MessageOmit(std::string_view key, const std::optional<localisation::Message>& m);

  // The JSON text, or ErrInvalidRecord for the first value that could not
  // be written. The caller wipes the text when it has served.
  base::Result<std::string> Encode() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Reader {
public:
  // Parses a JSON object; anything else is ErrInvalidRecord.
  static base::Result<Reader> Parse(std::string_view text);
  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  void Text(std::string_view key, std::string& out) const;
  void Int(std::string_view key, std::int64_t& out) const;
  void Int(std::string_view key, int& out) const;
  void Uint(std::string_view key, std::uint64_t& out) const;
  void Uint(std::string_view key, std::uint32_t& out) const;
  void Uint(std::string_view key, std::uint16_t& out) const;
  void Uint(std::string_view key, std::uint8_t& out) const;
  void Bool(std::string_view key, bool& out) const;
  void Float(std::string_view key, double& out) const;
  void Bytes(std::string_view key, base::Bytes& out) const;
  // Exactly out.size() numbers from 0 to 255.
  void Fixed(std::string_view key, std::span<std::uint8_t> out) const;
  void TextList(std::string_view key, std::vector<std::string>& out) const;
  // A nested object; absent or null gives nullopt.
  std::optional<Reader> Object(std::string_view key) const;
  std::vector<Reader> ObjectList(std::string_view key) const;
  // A nested value as JSON text; absent or null gives "".
  void Raw(std::string_view key, std::string& out) const;
  void Message(std::string_view key, std::optional<localisation::Message>& out) const;

  // ErrInvalidRecord once any read of this record (or a nested one) failed.
  base::Status status() const;

private:
  struct Impl;
  explicit Reader(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Standard base64 with padding.
std::string Base64Encode(base::ByteView b);
base::Result<base::Bytes> Base64Decode(std::string_view s);

}  // namespace zelvane::catalogue::json
