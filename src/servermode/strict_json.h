// The one strict JSON reader of the server: request bodies and the state
// file are read with it, straight from their text into records, never into
// a DOM (a DOM would leave secrets in buffers nobody wipes). Strict means:
// an unknown or repeated key at any depth, a value of the wrong type, a
// number out of the field's range or not an integer where one is due,
// invalid UTF-8 and anything after the one value make the text invalid.
// null reads as the zero value of any field.
//
// A record reads itself by calling the reader's typed functions in the
// order the text holds its values, for example:
//
//   StrictReader r(text);
//   bool ok = r.Object([&](std::string_view key) {
//     if (key == "name") return r.String(out.Name);
//     if (key == "size") return r.Uint64(out.Size);
//     return false;  // unknown key
//   }) && r.End();
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"

namespace zelvane::servermode {

class StrictReader {
public:
  explicit StrictReader(std::string_view text) : s_(text) {}

  // Each member's key is handed to field, which must read exactly its
  // value and return true, or return false for a key it does not know.
  bool Object(const std::function<bool(std::string_view key)>& field);
  // element reads one element per call.
  bool Array(const std::function<bool()>& element);

  bool String(std::string& out);
  // A string whose decoded bytes go to a wiped buffer.
  bool SecretString(base::SecretBuffer& out);
  bool Bool(bool& out);
  bool Int64(std::int64_t& out);
  bool Uint64(std::uint64_t& out);
  bool Int32(std::int32_t& out);
  bool Uint32(std::uint32_t& out);
  bool Uint8(std::uint8_t& out);
  // A JSON number in its full grammar (fraction and exponent allowed),
  // finite.
  bool Float64(double& out);
  // Consumes a null at the position; false (and nothing consumed) for any
  // other value.
  bool Null();
  // Standard base64 with padding.
  bool Bytes(base::Bytes& out);
  bool SecretBytes(base::SecretBuffer& out);
  // An array of exactly 32 numbers 0 to 255.
  bool ByteArray32(std::array<std::uint8_t, 32>& out);

  // Only white space is left.
  bool End();
  // Why reading stopped ("" while nothing failed).
  const std::string& Failure() const { return failure_; }

private:
  bool fail(std::string why);
  void skipSpace();
  bool peekNull();
  // The start every scalar shares: a failed reader reads nothing more, and
  // null reads as the type's zero; anything else is read by `read`.
  template <class T, class Read>
  bool scalar(T& out, Read&& read);
  bool readNumber(bool negativeAllowed, std::uint64_t& magnitude, bool& negative);
  bool readString(std::string* out, base::SecretBuffer* secret);

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string failure_;
};

// A growing text whose every buffer is wiped when it is let go: for JSON
// that holds secrets.
class SecretText {
public:
  void Append(std::string_view s);
  void Append(char c) { Append(std::string_view(&c, 1)); }
  base::ByteView view() const { return {buf_.data(), size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(buf_.data()), size_}; }
  std::size_t size() const { return size_; }

private:
  base::SecretBuffer buf_;
  std::size_t size_ = 0;
};

// Standard base64 with padding.
void AppendBase64(SecretText& out, base::ByteView bytes);
// false for anything but the canonical padded form.
bool DecodeBase64(std::string_view text, base::SecretBuffer& out);

}  // namespace zelvane::servermode
