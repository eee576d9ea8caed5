/*
 * Turns a vault key's private record into JSON and back without the general JSON code. Encoding
 * builds a plain head and tail, then joins them around the key's numbers in one secret buffer
 * sized in advance. Decoding moves once through the input, picks a reader by field name and writes
 * key numbers straight into the caller's key. A null leaves its target as it was, so it reads as
 * zero only when the caller passes a newly made record. A failed decode can leave that record
 * partly filled.
 */
#include "catalogue/vault_key_codec.h"

#include <charconv>
#include <limits>
#include <string>

#include "base/bytes.h"
#include "base/gojson.h"
#include "base/text.h"
#include "catalogue/errors.h"

namespace zelvane::catalogue {

namespace {

// Appends into a secret buffer sized beforehand.
class SecretText {
public:
  // The capacity must cover everything that will be put: put() writes by index and the buffer does
  // not grow.
  explicit SecretText(std::size_t capacity) : buf_(capacity) {}
  void put(std::string_view s) {
    for (char c : s) buf_[n_++] = static_cast<std::uint8_t>(c);
  }
  // Writes the byte in decimal without padding: 7 gives "7" and 200 gives "200". Three characters
  // are enough, as a byte ends at 255.
  void putByte(std::uint8_t b) {
    char digits[3];
    auto r = std::to_chars(digits, digits + 3, static_cast<unsigned>(b));
    put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
  }
  // Cuts the buffer to what was written and moves it out, so this is the last call on the object.
  base::SecretBuffer finish() {
    buf_.Shrink(n_);
    return std::move(buf_);
  }

private:
  base::SecretBuffer buf_;
  std::size_t n_ = 0;
};

void appendInt(std::string& out, std::int64_t v) {
  // The longest value, the smallest 64-bit integer, takes 20 characters with its sign.
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, static_cast<std::size_t>(r.ptr - digits));
}

// A small recursive-descent reader of one JSON object. Strings that are
// not needed are skipped without being copied.
class Parser {
public:
  // Keeps a view and not a copy: the input must outlive the parser. i_ is the next unread byte and
  // does not pass the end, which the subtractions below depend on.
  explicit Parser(base::ByteView in) : in_(in) {}

  bool atEnd() {
    ws();
    return i_ == in_.size();
  }
  // On a mismatch only white space has been passed, so the caller can go on to try something else.
  bool consume(char c) {
    ws();
    if (i_ < in_.size() && in_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Does not look at what follows the word. In "nullx" the x stays unread and fails the caller's
  // next test for a comma or bracket.
  bool literal(std::string_view word) {
    ws();
    if (in_.size() - i_ < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (in_[i_ + k] != static_cast<std::uint8_t>(word[k])) return false;
    }
    i_ += word.size();
    return true;
  }

  // A JSON string, escapes decoded, into out (or dropped when out is null).
  bool string(std::string* out) {
    if (!consume('"')) return false;
    while (i_ < in_.size()) {
      std::uint8_t c = in_[i_++];
      if (c == '"') return true;
      // JSON allows no raw control characters in a string; a tab has to be written as an escape.
      // Bytes from 0x80 up pass unchanged, and readString deals with their encoding.
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= in_.size()) return false;
      char e = static_cast<char>(in_[i_++]);
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs with a following low one; alone it
            // reads as U+FFFD, as Go's decoder does.
            std::size_t save = i_;
            std::uint32_t lo = 0;
            if (i_ + 1 < in_.size() && in_[i_] == '\\' && in_[i_ + 1] == 'u') {
              i_ += 2;
              if (!hex4(lo)) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200,
                // which is 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                i_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            // A low surrogate with no high one before it.
            cp = 0xFFFD;
          }
          if (out) base::AppendUTF8(*out, static_cast<char32_t>(cp));
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(plain);
    }
    return false;
  }

  // An integer in JSON number syntax without fraction or exponent.
  bool integer(std::int64_t lo, std::uint64_t hi, std::int64_t& neg, std::uint64_t& pos, bool& negative) {
    // The result lands in neg or pos, as the sign decides. Two outputs are needed because no
    // single 64-bit type holds both the signed and the unsigned range.
    ws();
    std::size_t start = i_;
    negative = i_ < in_.size() && in_[i_] == '-';
    if (negative) ++i_;
    std::size_t digits = i_;
    while (i_ < in_.size() && in_[i_] >= '0' && in_[i_] <= '9') ++i_;
    if (i_ == digits) return false;
    // "0" is a number, "07" is not.
    if (in_[digits] == '0' && i_ - digits > 1) return false;
    // Refused even where the value would be whole, as in 1.0 or 1e3.
    if (i_ < in_.size() && (in_[i_] == '.' || in_[i_] == 'e' || in_[i_] == 'E')) return false;
    const char* b = reinterpret_cast<const char*>(in_.data());
    if (negative) {
      auto r = std::from_chars(b + start, b + i_, neg);
      // from_chars reports a number too large for 64 bits; the second test applies the narrower
      // limit of the target type.
      if (r.ec != std::errc() || neg < lo) return false;
    } else {
      auto r = std::from_chars(b + digits, b + i_, pos);
      if (r.ec != std::errc() || pos > hi) return false;
    }
    return true;
  }

  // Skips any JSON value (an unknown key's).
  bool skipValue(int depth = 0) {
    // Bounds the recursion, so that deeply nested input cannot exhaust the stack.
    if (depth > 64) return false;
    ws();
    if (i_ >= in_.size()) return false;
    char c = static_cast<char>(in_[i_]);
    if (c == '"') return string(nullptr);
    if (c == '{') {
      ++i_;
      // The empty object is taken first, because the loop insists on a member. That also refuses a
      // trailing comma: after it a string must follow.
      if (consume('}')) return true;
      do {
        if (!string(nullptr) || !consume(':') || !skipValue(depth + 1)) return false;
      } while (consume(','));
      return consume('}');
    }
    if (c == '[') {
      ++i_;
      if (consume(']')) return true;
      do {
        if (!skipValue(depth + 1)) return false;
      } while (consume(','));
      return consume(']');
    }
    if (literal("true") || literal("false") || literal("null")) return true;
    // A number: -? int frac? exp?
    std::size_t start = i_;
    if (in_[i_] == '-') ++i_;
    std::size_t d = i_;
    while (i_ < in_.size() && in_[i_] >= '0' && in_[i_] <= '9') ++i_;
    // At least one digit is needed, so any character that starts no JSON value ends up refused
    // here.
    if (i_ == d || (in_[d] == '0' && i_ - d > 1)) return false;
    if (i_ < in_.size() && in_[i_] == '.') {
      ++i_;
      std::size_t f = i_;
      while (i_ < in_.size() && in_[i_] >= '0' && in_[i_] <= '9') ++i_;
      if (i_ == f) return false;
    }
    if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
      ++i_;
      if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
      std::size_t x = i_;
      while (i_ < in_.size() && in_[i_] >= '0' && in_[i_] <= '9') ++i_;
      if (i_ == x) return false;
    }
    return i_ > start;
  }

private:
  void ws() {
    while (i_ < in_.size() && (in_[i_] == ' ' || in_[i_] == '\t' || in_[i_] == '\n' || in_[i_] == '\r')) ++i_;
  }
  // Needs exactly four digits, each moving the earlier ones up four bits: 00e9 gives 0xE9. After a
  // bad digit the position has already moved, so callers give up.
  bool hex4(std::uint32_t& cp) {
    if (in_.size() - i_ < 4) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      char h = static_cast<char>(in_[i_++]);
      cp <<= 4;
      const int v = base::HexDigitValue(h);
      if (v < 0) return false;
      cp |= static_cast<std::uint32_t>(v);
    }
    return true;
  }
  base::ByteView in_;
  std::size_t i_ = 0;
};

bool readString(Parser& p, std::string& out) {
  if (p.literal("null")) return true;
  // Decoded into a local first, so out changes only when the whole string was good.
  std::string s;
  if (!p.string(&s)) return false;
  // Go's decoder keeps valid text and replaces invalid bytes.
  out = base::ValidUTF8(s) ? std::move(s) : base::ReplaceInvalidUTF8(s);
  return true;
}

// The limits come from the target type: for a std::uint8_t, 255 is read, while 256 and -1 are
// refused.
template <typename T>
bool readInt(Parser& p, T& out) {
  if (p.literal("null")) return true;
  std::int64_t neg = 0;
  std::uint64_t pos = 0;
  bool negative = false;
  constexpr std::int64_t lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  constexpr std::uint64_t hi = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (!p.integer(lo, hi, neg, pos, negative)) return false;
  out = negative ? static_cast<T>(neg) : static_cast<T>(pos);
  return true;
}

bool readKey(Parser& p, cryptofile::Key& key) {
  if (p.literal("null")) return true;
  if (!p.consume('[')) return false;
  // Read into the key itself: no other copy of its bytes is made.
  std::size_t n = 0;
  if (!p.consume(']')) {
    do {
      std::uint8_t b = 0;
      // The room is checked before the number is read, so an array that is too long fails without
      // a write past the key.
      if (n >= key.size() || !readInt(p, b)) return false;
      key[n++] = b;
    } while (p.consume(','));
    if (!p.consume(']')) return false;
  }
  // A short array is refused too, including an empty one. Unlike these, null is accepted and
  // leaves the key alone; callers test for a zero key themselves.
  return n == key.size();
}

}  // namespace

// Covers the origin name as well as the two ids. Bad bytes stop a write here, whereas readString
// replaces them when reading.
bool vaultKeyTextValid(const VaultKeyPrivate& p) {
  return base::ValidUTF8(p.OriginDeviceID) && base::ValidUTF8(p.OriginName) && base::ValidUTF8(p.RekeyTransaction);
}

base::Result<base::SecretBuffer> encodeVaultKeyPrivate(const VaultKeyPrivate& p) {
  if (!vaultKeyTextValid(p)) return ErrInvalidRecord;
  // Everything after the key is no secret and is built as plain text.
  std::string tail = "]";
  // Empty and zero fields are left out. Each one brings its own leading comma, so any of them can
  // be absent without breaking the text.
  if (!p.OriginDeviceID.empty()) {
    tail += ",\"origin_device_id\":";
    base::AppendGoJSONString(tail, p.OriginDeviceID);
  }
  if (!p.OriginName.empty()) {
    tail += ",\"origin_name\":";
    base::AppendGoJSONString(tail, p.OriginName);
  }
  if (p.ImportedUnixMS != 0) {
    tail += ",\"imported_unix_ms\":";
    appendInt(tail, p.ImportedUnixMS);
  }
  if (p.RetiredUnixMS != 0) {
    tail += ",\"retired_unix_ms\":";
    appendInt(tail, p.RetiredUnixMS);
  }
  if (!p.RekeyTransaction.empty()) {
    tail += ",\"rekey_transaction\":";
    base::AppendGoJSONString(tail, p.RekeyTransaction);
  }
  tail += "}";
  std::string head = "{\"version\":";
  appendInt(head, p.Version);
  head += ",\"key\":[";

  // Four per key byte is enough: up to three digits and a comma. For 32 bytes that allows 128, and
  // at most 127 are used.
  SecretText out(head.size() + p.Key.size() * 4 + tail.size());
  out.put(head);
  for (std::size_t i = 0; i < p.Key.size(); ++i) {
    if (i) out.put(",");
    out.putByte(p.Key[i]);
  }
  out.put(tail);
  return out.finish();
}

base::Status decodeVaultKeyPrivate(base::ByteView json, VaultKeyPrivate& p) {
  Parser in(json);
  if (!in.consume('{')) return ErrInvalidRecord;
  if (!in.consume('}')) {
    do {
      // The name is compared after its escapes are decoded, and letter case counts. If a field
      // appears twice, the later value overwrites the earlier.
      std::string name;
      if (!in.string(&name) || !in.consume(':')) return ErrInvalidRecord;
      bool ok;
      if (name == "version") {
        ok = readInt(in, p.Version);
      } else if (name == "key") {
        ok = readKey(in, p.Key);
      } else if (name == "origin_device_id") {
        ok = readString(in, p.OriginDeviceID);
      } else if (name == "origin_name") {
        ok = readString(in, p.OriginName);
      } else if (name == "imported_unix_ms") {
        ok = readInt(in, p.ImportedUnixMS);
      } else if (name == "retired_unix_ms") {
        ok = readInt(in, p.RetiredUnixMS);
      } else if (name == "rekey_transaction") {
        ok = readString(in, p.RekeyTransaction);
      } else {
        // An unknown field is ignored, but its value must still be well-formed.
        ok = in.skipValue();
      }
      if (!ok) return ErrInvalidRecord;
    } while (in.consume(','));
    if (!in.consume('}')) return ErrInvalidRecord;
  }
  // Only white space may follow the closing brace.
  if (!in.atEnd()) return ErrInvalidRecord;
  return base::Ok();
}

}  // namespace zelvane::catalogue
