/*
 * Reads JSON straight from the text into typed variables, without a tree in between, and holds the
 * helpers for base64 and for text that wipes itself. A caller walks the document by handing Object
 * and Array a callback that reads each value with a typed method; after the top value it calls
 * End. The position, the nesting depth and the first failure are shared by all the methods. Once a
 * failure is recorded the following reads return false, so the first error and its offset survive
 * to the top. A null is accepted for each type and reads as its empty or zero value.
 */
#include "servermode/strict_json.h"

#include <charconv>
#include <cmath>

#include <cstring>
#include <limits>
#include <vector>

#include "base/bytes.h"

namespace zelvane::servermode {

namespace {

// Deeper nesting than any record of the server has is refused before the
// stack could suffer.
constexpr int kMaxDepth = 32;

// Encodes one code point in one to four bytes; 0xE9, for example, becomes C3 A9. The caller has
// already replaced surrogates and cannot produce a value above 0x10FFFF, so four bytes are enough.
void appendUTF8(SecretText& out, std::uint32_t cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.Append(std::string_view(b, n));
}

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // Leads C0 and C1 are left out because they could only begin an overlong form of an ASCII
  // character. That is why the two-byte case needs no range check further down.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its bytes are read.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses overlong forms and values beyond Unicode: E0 80 80 has the right bit pattern but
  // yields 0, which is below 0x800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  // Surrogates are not characters in UTF-8; ED A0 80 would yield 0xD800.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The padding sign is not a digit and gives -1, so DecodeBase64 refuses it wherever it is not
// counted as padding.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// buf_.size() is the capacity and size_ the part in use. Growth doubles from 256: with 250 bytes
// in use and 300 more to come, the capacity goes to 1024. The argument must not point into this
// object's own buffer, because that buffer is replaced before the argument is copied.
void SecretText::Append(std::string_view s) {
  if (size_ + s.size() > buf_.size()) {
    std::size_t cap = buf_.size() < 256 ? 256 : buf_.size();
    while (cap < size_ + s.size()) cap *= 2;
    base::SecretBuffer grown(cap);
    if (size_ > 0) std::memcpy(grown.data(), buf_.data(), size_);
    buf_ = std::move(grown);  // the old buffer wipes itself
  }
  // An empty view may carry a null pointer, which memcpy must not be given even for a length of 0.
  if (!s.empty()) std::memcpy(buf_.data() + size_, s.data(), s.size());
  size_ += s.size();
}

// Packs three bytes into 24 bits and cuts them into four digits of 6 bits. A rest of one or two
// bytes is filled with zero bits and padded: the single byte 0x66 becomes "Zg==".
void AppendBase64(SecretText& out, base::ByteView b) {
  char q[4];
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(b[i]) << 16) | (std::uint32_t(b[i + 1]) << 8) | b[i + 2];
    q[0] = kBase64[(v >> 18) & 63];
    q[1] = kBase64[(v >> 12) & 63];
    q[2] = kBase64[(v >> 6) & 63];
    q[3] = kBase64[v & 63];
    out.Append(std::string_view(q, 4));
  }
  if (i < b.size()) {
    std::uint32_t v = std::uint32_t(b[i]) << 16;
    if (i + 1 < b.size()) v |= std::uint32_t(b[i + 1]) << 8;
    q[0] = kBase64[(v >> 18) & 63];
    q[1] = kBase64[(v >> 12) & 63];
    q[2] = i + 1 < b.size() ? kBase64[(v >> 6) & 63] : '=';
    q[3] = '=';
    out.Append(std::string_view(q, 4));
  }
  // The last group of what may be a key is still in this local array.
  base::Wipe(q, sizeof q);
}

// Accepts the padded form only, without spaces or line breaks. Empty text gives an empty result.
// The output is assigned at the very end, so a refused text leaves it as it was.
bool DecodeBase64(std::string_view t, base::SecretBuffer& out) {
  if (t.size() % 4 != 0) return false;
  base::SecretBuffer result(t.size() / 4 * 3);
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size(); i += 4) {
    const bool last = i + 4 == t.size();
    // Padding counts only in the last group and only as its last one or two characters. For "A==="
    // pad is 2, and the second character then fails as a digit.
    const int pad = last ? (t[i + 3] == '=' ? (t[i + 2] == '=' ? 2 : 1) : 0) : 0;
    std::uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int d = base64Value(t[i + static_cast<std::size_t>(k)]);
      if (d < 0) return false;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Moves the digits to where they would stand in a full group. "Zh==" gives 0x661, shifted by
    // 12 bits 0x661000; the 1 lies in the dropped bits, so the check below refuses it, while
    // "Zg==" gives 0x660000.
    v <<= 6 * pad;
    // Canonical form only: the bits that padding drops must be zero.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return false;
    result[n++] = static_cast<std::uint8_t>(v >> 16);
    if (pad < 2) result[n++] = static_cast<std::uint8_t>(v >> 8);
    if (pad < 1) result[n++] = static_cast<std::uint8_t>(v);
  }
  // The buffer was sized for a text without padding.
  result.Shrink(n);
  out = std::move(result);
  return true;
}

// Keeps the first failure and ignores later ones, which lets outer levels call it with a general
// message without hiding the precise one from inside. It returns false so that callers can report
// and leave in one statement.
bool StrictReader::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why) + " at offset " + std::to_string(pos_);
  return false;
}

void StrictReader::skipSpace() {
  while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
}

// Steps over the word when it is there, in spite of the name. A text with fewer than four
// characters left simply compares as unequal.
bool StrictReader::peekNull() {
  skipSpace();
  if (s_.compare(pos_, 4, "null") == 0) {
    pos_ += 4;
    return true;
  }
  return false;
}

// The frame of the scalar readers: stop after an earlier failure, turn null into the type's empty
// value, otherwise run the given reader. It also skips leading spaces, by way of peekNull.
template <class T, class Read>
bool StrictReader::scalar(T& out, Read&& read) {
  if (!failure_.empty()) return false;
  if (peekNull()) {
    out = T{};
    return true;
  }
  return read();
}

// Calls the callback once per member, placed at the value, which the callback must consume.
// Returning false without a recorded failure means that the key is unknown. For null the callback
// is not called at all, so the members keep what the caller had put in them.
bool StrictReader::Object(const std::function<bool(std::string_view key)>& field) {
  if (!failure_.empty()) return false;
  if (peekNull()) return true;
  if (pos_ >= s_.size() || s_[pos_] != '{') return fail("expected an object");
  // Counted back only on the successful ways out; after a failure the depth no longer matters, as
  // Object and Array refuse to go on.
  if (++depth_ > kMaxDepth) return fail("nested too deeply");
  ++pos_;
  std::vector<std::string> seen;
  skipSpace();
  if (pos_ < s_.size() && s_[pos_] == '}') {
    ++pos_;
    --depth_;
    return true;
  }
  for (;;) {
    skipSpace();
    std::string key;
    if (pos_ >= s_.size() || s_[pos_] != '"' || !readString(&key, nullptr)) return fail("expected a key");
    // Checked before the value is read, so a repeated key cannot overwrite what the first one
    // stored.
    for (const auto& k : seen) {
      if (k == key) return fail("repeated key \"" + key + "\"");
    }
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
    ++pos_;
    // If the value itself was faulty, its failure is already recorded and this message is dropped.
    if (!field(key)) return fail("unknown key \"" + key + "\"");
    if (!failure_.empty()) return false;
    seen.push_back(std::move(key));
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ',') {
      // The next round insists on a key, so a comma before the closing brace is refused.
      ++pos_;
      continue;
    }
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    return fail("expected ',' or '}'");
  }
}

// The callback reads one element and has to know by itself which one and how many are allowed. As
// with Object, null counts as having no elements.
bool StrictReader::Array(const std::function<bool()>& element) {
  if (!failure_.empty()) return false;
  if (peekNull()) return true;
  if (pos_ >= s_.size() || s_[pos_] != '[') return fail("expected an array");
  if (++depth_ > kMaxDepth) return fail("nested too deeply");
  ++pos_;
  skipSpace();
  if (pos_ < s_.size() && s_[pos_] == ']') {
    ++pos_;
    --depth_;
    return true;
  }
  for (;;) {
    if (!element()) return fail("invalid element");
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    return fail("expected ',' or ']'");
  }
}

// Expects the position on the opening quote. The text is collected in a SecretText because the
// same code reads keys and credentials, and a growing std::string would leave copies behind. The
// result goes to one of the two targets.
bool StrictReader::readString(std::string* out, base::SecretBuffer* secret) {
  ++pos_;  // the opening quote
  SecretText text;
  for (;;) {
    if (pos_ >= s_.size()) return fail("unterminated string");
    const char c = s_[pos_];
    if (c == '"') {
      ++pos_;
      break;
    }
    if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
    if (c != '\\') {
      // Copies a whole character at a time, so an invalid sequence is caught at its first byte.
      const std::size_t n = utf8Length(s_, pos_);
      if (n == 0) return fail("invalid UTF-8");
      text.Append(s_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    if (pos_ + 1 >= s_.size()) return fail("unterminated string");
    const char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': text.Append('"'); break;
      case '\\': text.Append('\\'); break;
      case '/': text.Append('/'); break;
      case 'b': text.Append('\b'); break;
      case 'f': text.Append('\f'); break;
      case 'n': text.Append('\n'); break;
      case 'r': text.Append('\r'); break;
      case 't': text.Append('\t'); break;
      case 'u': {
        // Does not move the position, which allows a look ahead at a second escape.
        auto hex4 = [&](std::size_t at, std::uint32_t& v) {
          if (at + 4 > s_.size()) return false;
          v = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            const int d = base::HexDigitValue(s_[at + k]);
            if (d < 0) return false;
            v = (v << 4) | static_cast<std::uint32_t>(d);
          }
          return true;
        };
        std::uint32_t cp;
        if (!hex4(pos_, cp)) return fail("invalid \\u escape");
        pos_ += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low;
          if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && hex4(pos_ + 2, low) && low >= 0xDC00 &&
              low <= 0xDFFF) {
            pos_ += 6;
            // Joins the two halves of a pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. When the second escape is no low half, the position stays in front of it
            // and it is read on its own.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            cp = 0xFFFD;  // a lone surrogate, as Go's decoder reads it
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        appendUTF8(text, cp);
        break;
      }
      default:
        return fail("invalid escape");
    }
  }
  if (secret != nullptr) {
    *secret = base::SecretBuffer::CopyOf(text.view());
  } else if (out != nullptr) {
    out->assign(text.text());
  }
  return true;
}

bool StrictReader::String(std::string& out) {
  return scalar(out, [&] {
    if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a string");
    return readString(&out, nullptr);
  });
}

bool StrictReader::SecretString(base::SecretBuffer& out) {
  return scalar(out, [&] {
    if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a string");
    return readString(nullptr, &out);
  });
}

bool StrictReader::Bool(bool& out) {
  return scalar(out, [&] {
    if (s_.compare(pos_, 4, "true") == 0) {
      pos_ += 4;
      out = true;
      return true;
    }
    if (s_.compare(pos_, 5, "false") == 0) {
      pos_ += 5;
      out = false;
      return true;
    }
    return fail("expected a boolean");
  });
}

// Reads the sign and the digits apart, so that the callers can apply their own limits to the full
// 64-bit magnitude.
bool StrictReader::readNumber(bool negativeAllowed, std::uint64_t& magnitude, bool& negative) {
  skipSpace();
  negative = false;
  if (pos_ < s_.size() && s_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("expected a number");
  magnitude = 0;
  // A leading zero ends the number. In "01" the 1 is left over and refused by whatever reads next.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      const auto d = static_cast<std::uint64_t>(s_[pos_] - '0');
      // Tests before multiplying, since the product would wrap round. At 1844674407370955161 a
      // further 5 still fits and a 6 does not.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fail("number out of range");
      magnitude = magnitude * 10 + d;
      ++pos_;
    }
  }
  // Refuses 1.0 and 1e3 too, although their values are whole.
  if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
    return fail("number is not an integer");
  }
  if (negative && !negativeAllowed) return fail("number out of range");
  return true;
}

// False means either that another value follows, with only spaces skipped, or that an earlier read
// failed.
bool StrictReader::Null() {
  if (!failure_.empty()) return false;
  return peekNull();
}

// Walks the JSON grammar first and converts afterwards, because from_chars alone would also take
// forms that JSON does not have, such as "inf" or ".5".
bool StrictReader::Float64(double& out) {
  return scalar(out, [&] {
    skipSpace();
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail("expected a number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail("expected a number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("expected a number");
    }
    // from_chars: no locale decides the decimal point.
    double v = 0;
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    const auto [end, ec] = std::from_chars(first, last, v);
    // Covers values too large for a double, such as 1e400.
    if (ec != std::errc() || end != last || !std::isfinite(v)) return fail("number out of range");
    out = v;
    return true;
  });
}

bool StrictReader::Int64(std::int64_t& out) {
  return scalar(out, [&] {
    std::uint64_t m;
    bool neg;
    if (!readNumber(true, m, neg)) return false;
    // The negative side reaches one further, to 2^63. Subtracting from 0 in unsigned arithmetic
    // handles that value without signed overflow.
    const std::uint64_t limit = neg ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    if (m > limit) return fail("number out of range");
    out = neg ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
    return true;
  });
}

bool StrictReader::Uint64(std::uint64_t& out) {
  return scalar(out, [&] {
    std::uint64_t m;
    bool neg;
    if (!readNumber(false, m, neg)) return false;
    out = m;
    return true;
  });
}

// Reads through the 64-bit method and then narrows, so a value that does not fit leaves the output
// untouched. The smaller unsigned readers work the same way.
bool StrictReader::Int32(std::int32_t& out) {
  std::int64_t v = 0;
  if (!Int64(v)) return false;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return fail("number out of range");
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

bool StrictReader::Uint32(std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!Uint64(v)) return false;
  if (v > std::numeric_limits<std::uint32_t>::max()) return fail("number out of range");
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool StrictReader::Uint8(std::uint8_t& out) {
  std::uint64_t v = 0;
  if (!Uint64(v)) return false;
  if (v > 255) return fail("number out of range");
  out = static_cast<std::uint8_t>(v);
  return true;
}

// The base64 text and the decoded bytes both stay in SecretBuffer. Null reads as an empty text and
// so as no bytes.
bool StrictReader::SecretBytes(base::SecretBuffer& out) {
  base::SecretBuffer text;
  if (!SecretString(text)) return false;
  std::string_view t(reinterpret_cast<const char*>(text.data()), text.size());
  if (!DecodeBase64(t, out)) return fail("invalid base64");
  return true;
}

// The decoding uses wiping buffers, but the result lands in an ordinary one.
bool StrictReader::Bytes(base::Bytes& out) {
  base::SecretBuffer b;
  if (!SecretBytes(b)) return false;
  out.assign(b.data(), b.data() + b.size());
  return true;
}

// Reads a list of numbers, not base64. After a failure the array may be partly filled.
bool StrictReader::ByteArray32(std::array<std::uint8_t, 32>& out) {
  out.fill(0);
  std::size_t n = 0;
  if (!Array([&] {
        // Tested before the write, so a 33rd number does not reach past the array.
        if (n >= out.size()) return fail("more than 32 bytes");
        return Uint8(out[n++]);
      })) {
    return false;
  }
  // null reads as all zeros; a list must hold all 32.
  if (n != 0 && n != out.size()) return fail("fewer than 32 bytes");
  return true;
}

// Has to follow the top value, since the other methods stop right behind what they read and would
// not notice a second value such as " {}".
bool StrictReader::End() {
  if (!failure_.empty()) return false;
  skipSpace();
  if (pos_ != s_.size()) return fail("data after the value");
  return true;
}

}  // namespace zelvane::servermode
