/*
 * Decodes, encodes, case-maps, trims and cuts UTF-8 text without consulting the C locale.
 * DecodeRune is the base: scanning loops call it at a position and step on by the width it
 * returns, which is 1 for a malformed byte, so they move on even over bad input. Case mapping
 * passes decoded code points on and writes them back with AppendUTF8, while the ASCII variants
 * change single bytes. TrimSpace, Fields and CutUTF8 return views into the caller's text, which
 * must outlive them.
 */
#include "base/text.h"

#include <utf8proc.h>

namespace zelvane::base {

DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  std::size_t n = s.size() - pos;
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  const DecodedRune bad{kRuneError, 1, false};
  // Checks that byte i exists before reading it, so a sequence cut off by the end of s counts as
  // malformed. The narrower lo and hi are needed only for the second byte.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && b(i) >= lo && b(i) <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After E0 a second byte below A0 would encode a value that fits in two bytes; after ED one
    // above 9F would encode a surrogate.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return bad;
    // The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C, which is U+20AC.
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After F0 a second byte below 90 would be an overlong form; after F4 one above 8F would pass
    // U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return bad;
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)), 4,
            true};
  }
  // Reached by lead bytes that cannot start a sequence: 80 to C1 and F5 to FF.
  return bad;
}

void AppendUTF8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so U+FFFD is written and the output
  // stays valid.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kRuneError;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 splits into 3 and 0x29, giving the bytes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  // A replaced byte grows from one byte to three, so the spare 8 covers four replacements before
  // the string must grow.
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.width));
    } else {
      AppendUTF8(out, kRuneError);
    }
    i += r.width;
  }
  return out;
}

char32_t SimpleLowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

namespace {

std::string mapRunes(std::string_view s, bool upper) {
  // The plain-ASCII run at the start (often the whole text) is mapped byte
  // by byte into storage sized once; the rest code point by code point.
  std::string out(s.size(), '\0');
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) break;
    if (upper) {
      out[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    } else {
      out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
  if (i == s.size()) return out;
  // Drops the unused tail, since from here on the mapped text may differ in length from the input.
  out.resize(i);
  for (; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (upper) {
        out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
      } else {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      }
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    // Stays U+FFFD when the bytes at i do not decode.
    char32_t mapped = kRuneError;
    if (r.valid) {
      mapped = upper ? static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r.rune)))
                     : SimpleLowerRune(r.rune);
    }
    AppendUTF8(out, mapped);
    i += r.width;
  }
  return out;
}

}  // namespace

std::string SimpleLower(std::string_view s) { return mapRunes(s, false); }

std::string SimpleUpper(std::string_view s) { return mapRunes(s, true); }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  // c is a char, so this picks the single-character overload from the header and does not recurse.
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// Lengths are not compared first, because lower-casing can change the number of bytes in a
// character.
bool EqualFold(std::string_view a, std::string_view b) { return SimpleLower(a) == SimpleLower(b); }

bool IsSpaceRune(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the typographic spaces; the zero-width space U+200B lies just outside
      // and is not matched.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    DecodedRune r = DecodeRune(s, start);
    if (!r.valid || !IsSpaceRune(r.rune)) break;
    start += r.width;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    DecodedRune r = DecodeRune(s, p);
    // The width must reach end exactly, or the bytes stepped over do not belong to this character.
    // In "x", a space and a stray A0 byte, the step back lands on the space, but its width of 1
    // stops short of end, so nothing is trimmed.
    if (!r.valid || p + r.width != end || !IsSpaceRune(r.rune)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means no word is open. For "ab c" a word opens at 0, is stored at the space as "ab", and
  // "c" opens at 3.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    // A malformed byte is not a space, so it stays part of its word.
    const bool space = r.valid && IsSpaceRune(r.rune);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  // A word that runs to the end of s has no space to close it, so it is stored here.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view CutUTF8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s is longer than maxBytes here, so s[end] can be read. Cutting the bytes 61 E2 82 AC at 3
  // steps back over AC and 82 to E2, leaving only "a".
  std::size_t end = maxBytes;
  // A continuation byte at the cut means the code point before it is split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80 && maxBytes - end < 3) --end;
  return s.substr(0, end);
}

std::string FormEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taking each byte as unsigned keeps c >> 4 within 0 to 15 for bytes of 0x80 and above, so it
  // can index kHex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high half comes first: a newline, 0x0A, becomes "%0A".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace zelvane::base
