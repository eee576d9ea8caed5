/*
 * Renders printf-style messages with Go's verbs and flags, together with quoted strings and float
 * texts. One scanner, format, copies literal text, parses each directive into a Spec, has
 * formatOne render the argument and lets pad fit the result to the width. Mismatched verbs and
 * arguments don't stop it but appear in the output as %! markers. SprintfArgs and ErrorfArgs share
 * that scanner and differ only in whether the causes printed with %w are collected.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <utf8proc.h>

#include "base/text.h"

namespace zelvane::base {
namespace {

// A width or precision of -1 means the directive gave none, which differs from an explicit zero:
// %f prints six decimals, %.0f prints none.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
};

void pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  int len = 0;
  // Width counts runes, as Go does.
  for (unsigned char c : body) len += (c & 0xC0) != 0x80;
  // A body as long as the width, or longer, gets no fill and is never cut.
  int fill = spec.width > len ? spec.width - len : 0;
  if (spec.minus) {
    out.append(body);
    out.append(static_cast<size_t>(fill), ' ');
    return;
  }
  // Zeros go between the sign and the digits: -42 under %05d has a fill of 2 and becomes -0042,
  // not 00-42.
  if (spec.zero && numeric && fill > 0 && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    out.push_back(body[0]);
    out.append(static_cast<size_t>(fill), '0');
    out.append(body.substr(1));
    return;
  }
  out.append(static_cast<size_t>(fill), spec.zero && numeric ? '0' : ' ');
  out.append(body);
}

std::string formatUnsigned(std::uint64_t v, int base, bool upper) {
  // Eighty characters hold a 64-bit value even in base 2, so to_chars can't run out of room and
  // its error code isn't read.
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  // Only hexadecimal is ever asked for in upper case.
  return upper ? UpperASCII(s) : s;
}

// The order of the insertions fixes the layout: precision zeros first, then the base prefix, then
// the sign. For -10 under %#.4x the digits go from a to 000a, then 0x000a, then -0x000a. A plus
// flag wins over a space flag.
std::string formatInteger(bool negative, std::uint64_t magnitude, int base, bool upper, const Spec& spec) {
  std::string digits = formatUnsigned(magnitude, base, upper);
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  if (spec.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  if (negative) {
    digits.insert(0, "-");
  } else if (spec.plus) {
    digits.insert(0, "+");
  } else if (spec.space) {
    digits.insert(0, " ");
  }
  return digits;
}

std::string hexOfBytes(std::span<const std::uint8_t> b, bool upper) {
  static const char* lower = "0123456789abcdef";
  static const char* upperDigits = "0123456789ABCDEF";
  const char* d = upper ? upperDigits : lower;
  std::string s;
  s.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string hexOfString(std::string_view v, bool upper) {
  return hexOfBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()), upper);
}

// Values that aren't finite are caught first, so they get Go's spelling instead of the inf and nan
// that to_chars writes.
std::string formatFixed(double f, int precision) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, precision < 0 ? 6 : precision);
  if (r.ec != std::errc()) return "NaN";
  return std::string(buf, r.ptr);
}

const char* kindName(FmtArg::Kind k) {
  switch (k) {
    case FmtArg::Kind::Nil: return "<nil>";
    case FmtArg::Kind::Err: return "error";
    case FmtArg::Kind::Str: return "string";
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Float: return "float64";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Bytes: return "[]uint8";
  }
  return "?";
}

// The default text of an argument, without flags; plain %v uses it for most kinds, and so do the
// markers for bad verbs and extra arguments.
std::string valueText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Nil: return "<nil>";
    case FmtArg::Kind::Err: return a.err().Text();
    case FmtArg::Kind::Str: return std::string(a.str());
    // Subtracting from zero in unsigned arithmetic gives the magnitude even for the smallest
    // int64, whose negation doesn't fit the signed type: it yields 9223372036854775808.
    case FmtArg::Kind::Int: return formatInteger(a.i() < 0, a.i() < 0 ? 0 - static_cast<std::uint64_t>(a.i()) : static_cast<std::uint64_t>(a.i()), 10, false, Spec{});
    case FmtArg::Kind::Uint: return formatUnsigned(a.u(), 10, false);
    case FmtArg::Kind::Float: return FormatFloatV(a.f());
    case FmtArg::Kind::Bool: return a.u() ? "true" : "false";
    // Bytes are listed in decimal with spaces between them, so the bytes 1 and 255 give [1 255].
    case FmtArg::Kind::Bytes: {
      std::string s = "[";
      bool first = true;
      for (std::uint8_t c : a.bytes()) {
        if (!first) s.push_back(' ');
        first = false;
        s += formatUnsigned(c, 10, false);
      }
      return s + "]";
    }
  }
  return {};
}

// Puts the problem into the message itself: %d given the string hi yields %!d(string=hi), and a
// nil argument yields %!d(<nil>).
std::string badVerb(char verb, const FmtArg& a) {
  std::string s = "%!";
  s.push_back(verb);
  s.push_back('(');
  if (a.kind() == FmtArg::Kind::Nil || (a.kind() == FmtArg::Kind::Err && !a.err())) {
    s += "<nil>";
  } else {
    s += kindName(a.kind());
    s += "=";
    s += valueText(a);
  }
  return s + ")";
}

// Formats one argument; returns false when the verb does not apply.
std::string formatOne(char verb, const FmtArg& a, const Spec& spec, bool& numeric) {
  // Tells pad whether a zero flag may fill with zeros; it starts false so that text and markers
  // are filled with spaces.
  numeric = false;
  using K = FmtArg::Kind;
  switch (verb) {
    case 'v':
      numeric = a.kind() == K::Int || a.kind() == K::Uint || a.kind() == K::Float;
      if (a.kind() == K::Float && spec.precision >= 0) return formatFixed(a.f(), spec.precision);
      // Integers honour the sign flags and the precision here just as under %d.
      if (a.kind() == K::Int || a.kind() == K::Uint) {
        bool neg = a.kind() == K::Int && a.i() < 0;
        std::uint64_t mag = a.kind() == K::Int ? (neg ? 0 - static_cast<std::uint64_t>(a.i()) : static_cast<std::uint64_t>(a.i())) : a.u();
        return formatInteger(neg, mag, 10, false, spec);
      }
      return valueText(a);
    case 's':
      if (a.kind() == K::Str || a.kind() == K::Err || a.kind() == K::Bytes) {
        std::string s = a.kind() == K::Bytes ? std::string(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size()) : valueText(a);
        // The empty error gets a marker under %s, while %v prints it as a plain <nil>.
        if (a.kind() == K::Err && !a.err()) return "%!s(<nil>)";
        if (spec.precision >= 0) {
          // Precision counts runes.
          size_t i = 0;
          int runes = 0;
          // Each turn takes one lead byte and then its continuation bytes, so a character isn't
          // split. For héllo under %.2s, i stops at 3: one byte for h and two for é.
          while (i < s.size() && runes < spec.precision) {
            ++i;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
            ++runes;
          }
          s.resize(i);
        }
        return s;
      }
      return badVerb(verb, a);
    case 'd':
      numeric = true;
      if (a.kind() == K::Int) {
        bool neg = a.i() < 0;
        return formatInteger(neg, neg ? 0 - static_cast<std::uint64_t>(a.i()) : static_cast<std::uint64_t>(a.i()), 10, false, spec);
      }
      if (a.kind() == K::Uint) return formatInteger(false, a.u(), 10, false, spec);
      if (a.kind() == K::Bytes) return valueText(a);
      // Reset before the marker is built, or a zero flag would pad it with zeros.
      numeric = false;
      return badVerb(verb, a);
    case 'x':
    case 'X': {
      bool upper = verb == 'X';
      if (a.kind() == K::Int || a.kind() == K::Uint) {
        numeric = true;
        bool neg = a.kind() == K::Int && a.i() < 0;
        std::uint64_t mag = a.kind() == K::Int ? (neg ? 0 - static_cast<std::uint64_t>(a.i()) : static_cast<std::uint64_t>(a.i())) : a.u();
        return formatInteger(neg, mag, 16, upper, spec);
      }
      // Strings are shown byte by byte, so hi gives 6869.
      if (a.kind() == K::Str) return hexOfString(a.str(), upper);
      if (a.kind() == K::Bytes) return hexOfBytes(a.bytes(), upper);
      if (a.kind() == K::Err && a.err()) return hexOfString(a.err().Text(), upper);
      return badVerb(verb, a);
    }
    case 'f':
    case 'F':
      if (a.kind() == K::Float) {
        numeric = true;
        std::string s = formatFixed(a.f(), spec.precision);
        if (spec.plus && !s.empty() && s[0] != '-') s.insert(0, "+");
        return s;
      }
      return badVerb(verb, a);
    case 'q':
      if (a.kind() == K::Str) return Quote(a.str());
      if (a.kind() == K::Err && a.err()) return Quote(a.err().Text());
      if (a.kind() == K::Bytes) return Quote(std::string_view(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size()));
      return badVerb(verb, a);
    case 't':
      if (a.kind() == K::Bool) return valueText(a);
      return badVerb(verb, a);
    case 'c':
      if (a.kind() == K::Int || a.kind() == K::Uint) {
        // A negative integer wraps to a huge unsigned value, so the range check below also catches
        // it. Such values, surrogates and anything above 0x10FFFF are replaced by U+FFFD before
        // encoding.
        std::uint64_t cp = a.kind() == K::Int ? static_cast<std::uint64_t>(a.i()) : a.u();
        utf8proc_uint8_t buf[4];
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
        return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
      }
      return badVerb(verb, a);
    default:
      return badVerb(verb, a);
  }
}

// Arguments are taken from left to right, one per verb that needs one. wrapped may be null when
// the caller doesn't want the causes; %w then still prints the text.
std::string format(std::string_view f, std::span<const FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    // Flags may come in any order and repeat. Minus cancels zero fill whichever comes first, so
    // %-05d and %0-5d both left-align with spaces.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') { spec.minus = true; spec.zero = false; }
      else if (c == '+') spec.plus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == ' ') spec.space = true;
      else if (c == '0') spec.zero = !spec.minus;
      else break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      // The first digit replaces the -1 that stands for no width: 12 goes from 0 to 1, then 1 * 10
      // + 2.
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (f[i] - '0');
      ++i;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A dot without digits counts as precision 0, so %.f prints no decimals.
      spec.precision = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        spec.precision = spec.precision * 10 + (f[i] - '0');
        ++i;
      }
    }
    // The text ended inside a directive, as with a lone % at the end. No argument is consumed, so
    // one still waiting is also reported as extra below.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // Takes no argument and drops any flags or width read before it.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Scanning goes on after the marker, so "%d of %s" with only the argument 7 gives "7 of
    // %!s(MISSING)".
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // Handled here rather than in formatOne because it needs the list of causes. Only a non-empty
    // error is recorded, so the chain gains no empty entries; the markers skip padding.
    if (verb == 'w') {
      if (a.kind() == FmtArg::Kind::Err && a.err()) {
        if (wrapped) wrapped->push_back(a.err());
        pad(out, a.err().Text(), spec, false);
      } else if (a.kind() == FmtArg::Kind::Err || a.kind() == FmtArg::Kind::Nil) {
        out += "%!w(<nil>)";
      } else {
        out += badVerb('w', a);
      }
      continue;
    }
    bool numeric = false;
    std::string body = formatOne(verb, a, spec, numeric);
    pad(out, body, spec, numeric);
  }
  // Leftover arguments are appended with their kinds: %d given 1 and 2 yields 1%!(EXTRA int=2).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += kindName(args[k].kind());
      out += "=";
      out += valueText(args[k]);
    }
    out += ")";
  }
  return out;
}

bool isPrintable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string SprintfArgs(std::string_view f, std::span<const FmtArg> args) { return format(f, args, nullptr); }

// The causes keep the order of their %w verbs. Without any, the result is still a new error with
// its own identity, which wraps nothing.
Error ErrorfArgs(std::string_view f, std::span<const FmtArg> args) {
  std::vector<Error> wrapped;
  std::string text = format(f, args, &wrapped);
  return MakeError<ErrorImpl>(std::move(text), std::move(wrapped));
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A byte that doesn't start valid UTF-8 is escaped alone, such as \xff, and decoding resumes
    // at the very next byte, so valid text after it survives.
    if (n <= 0) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      ++i;
      continue;
    }
    std::string_view raw = s.substr(i, static_cast<size_t>(n));
    // Advances before the switch, because its continue statements jump straight back to the loop's
    // test.
    i += static_cast<size_t>(n);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(cp)) {
      out.append(raw);
    } else if (cp < ' ' || cp == 0x7f) {
      out += "\\x";
      out.push_back(hex[(cp >> 4) & 15]);
      out.push_back(hex[cp & 15]);
    } else if (cp < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 15]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 15]);
    }
  }
  out += "\"";
  return out;
}

std::string FormatFloatV(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  // Shortest digits, then the exponent decides the layout.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  // The exponent of the shortest scientific form picks the layout. 1500000 is 1.5e+06, so it's
  // printed in fixed form; 0.0001 has exponent -4 and also stays fixed, while 0.00001 has -5 and
  // becomes 1e-05.
  int exponent = std::stoi(sci.substr(e + 1));
  if (exponent < -4 || exponent >= 21) {
    // Go writes at least two exponent digits: 1e+21, 1e-05.
    std::string mant = sci.substr(0, e);
    int ax = exponent < 0 ? -exponent : exponent;
    std::string ex = std::to_string(ax);
    if (ex.size() < 2) ex.insert(0, "0");
    return mant + "e" + (exponent < 0 ? "-" : "+") + ex;
  }
  // The exponent range left here keeps the fixed text short enough for the 64-byte buffer.
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace zelvane::base

namespace zelvane::base {

// Stays in fixed notation at any magnitude: 1e21 gives a 1 and 21 zeros, where FormatFloatV gives
// 1e+21. Tiny values need room as well; 5e-324 takes 326 characters.
std::string FormatFloatFixed(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Wide enough for the largest double in fixed notation.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace zelvane::base
