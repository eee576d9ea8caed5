/*
 * Turns argument vectors into command line text that keeps its meaning through systemd's quoting
 * and expansion, reads such text back, and merges unit files with their drop-ins into one set of
 * settings. Writer and reader mirror each other: parseExecCommandLine undoes escapes and quotes
 * first, then specifiers, then dollars. A refusal in a helper ends the whole parse, so no
 * half-read command comes out. Loading puts the main file and then the drop-ins into the same
 * UnitSettings, so later text adds to or resets earlier values.
 */
#include "platform/systemd_unit.h"

#include <algorithm>
#include <cstdint>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/file.h"

namespace zelvane::platform {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8SequenceAt(std::string_view s, std::size_t i) {
  // Bytes are compared as unsigned, since a plain char may be signed and 0xE2 would then be
  // negative.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // C0 and C1 could only begin overlong forms, and F5 and above only values past U+10FFFF, so they
  // end in the last else with ASCII and stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // Tested before a continuation byte is read, so a sequence cut off by the end of the view is
  // refused, not read past.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Six more bits per byte: for E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The lead byte ranges alone still let through E0 80 80 (overlong), ED A0 80 (surrogate 0xD800)
  // and F4 90 80 80 (0x110000).
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Does no checking of its own: unescapeOne has already refused surrogates and values out of range.
// U+00E9 becomes C3 A9, that is 0xC0 | 3 and 0x80 | 0x29.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One C escape after a backslash at line[i] (i points past the
// backslash); false when it is not one systemd knows.
bool unescapeOne(std::string_view line, std::size_t& i, std::string& out) {
  if (i >= line.size()) return false;
  const char c = line[i++];
  switch (c) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case 's': out += ' '; return true;
    case '\\': case '"': case '\'': out += c; return true;
    case 'x': {
      if (i + 2 > line.size()) return false;
      const int hi = base::HexDigitValue(line[i]), lo = base::HexDigitValue(line[i + 1]);
      // A zero byte is refused in the hex, Unicode and octal forms alike, because a process
      // receives its arguments as NUL-terminated strings.
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      return true;
    }
    case 'u': case 'U': {
      // Eight hex digits just fill 32 bits, so cp cannot overflow before its range is tested.
      const std::size_t n = c == 'u' ? 4 : 8;
      if (i + n > line.size()) return false;
      std::uint32_t cp = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const int v = base::HexDigitValue(line[i + k]);
        if (v < 0) return false;
        cp = cp * 16 + static_cast<std::uint32_t>(v);
      }
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      appendUTF8(out, cp);
      i += n;
      return true;
    }
    default:
      // With the first digit at most 3, the largest value is \377 = 3 * 64 + 7 * 8 + 7 = 255,
      // which still fits a byte.
      if (c >= '0' && c <= '3') {
        if (i + 2 > line.size()) return false;
        const char d1 = line[i], d2 = line[i + 1];
        if (d1 < '0' || d1 > '7' || d2 < '0' || d2 > '7') return false;
        const int v = (c - '0') * 64 + (d1 - '0') * 8 + (d2 - '0');
        if (v == 0) return false;
        out += static_cast<char>(v);
        i += 2;
        return true;
      }
      return false;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "%%" to "%"; any other specifier refused.
std::optional<std::string> expandSpecifiers(std::string_view w) {
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] != '%') {
      out += w[i];
      continue;
    }
    // The pair is consumed together, so "%%%" is one percent sign and then a lone one, which is
    // refused.
    if (i + 1 < w.size() && w[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    return std::nullopt;
  }
  return out;
}

// Decides what makes a "$" the start of a variable: a name or the brace of "${NAME}". Digits are
// left out, so "$5" stays plain text.
bool isNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '{'; }
}  // namespace

std::string quoteExecArgument(std::string_view arg) {
  std::string out = "\"";
  for (std::size_t i = 0; i < arg.size();) {
    const unsigned char c = static_cast<unsigned char>(arg[i]);
    if (c >= 0x80) {
      // Valid UTF-8 is copied whole and stays readable. A byte that begins no valid sequence falls
      // through and is escaped alone, and the scan goes on at the very next byte.
      if (std::size_t n = utf8SequenceAt(arg, i)) {
        out.append(arg.substr(i, n));
        i += n;
        continue;
      }
    }
    ++i;
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c < 0x20 || c == 0x7F || c >= 0x80) {
      // Two digits are written even for small values, as unescapeOne needs both. A newline becomes
      // \x0a, which keeps the setting on one line.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string execCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    // Even an empty argument is written as two quotes, so out is empty only before the first one.
    if (!out.empty()) out += ' ';
    out += quoteExecArgument(a);
  }
  return out;
}

std::string unescapeExecDollars(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    out += word[i];
    // Skips the second of a pair: "$$$" becomes "$$", and a lone "$" is kept.
    if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '$') ++i;
  }
  return out;
}

std::optional<std::vector<std::string>> parseExecCommandLine(std::string_view line, bool expandVariables) {
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  // Prefix characters of the first word: "-", ":", "+", "!" change how it
  // runs, not what runs; "@" would change argv[0] and is not ours.
  bool noExpand = false;
  while (i < line.size() && std::string_view("-:+!|@").find(line[i]) != std::string_view::npos) {
    if (line[i] == '@') return std::nullopt;
    // After ":" systemd substitutes no variables, so dollars are then left just as written.
    if (line[i] == ':') noExpand = true;
    ++i;
  }
  std::vector<std::string> argv;
  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string word;
    char quote = 0;
    while (i < line.size()) {
      const char c = line[i];
      // Quotes may open and close within a word, so a"b c"d is one word, and a bare "" still
      // yields an empty argument.
      if (quote == 0 && isBlank(c)) break;
      ++i;
      // Comes before the quote tests, so an escaped quote adds a character and does not close the
      // quoted part.
      if (c == '\\') {
        if (!unescapeOne(line, i, word)) return std::nullopt;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else {
        word += c;
      }
    }
    if (quote != 0) return std::nullopt;
    // Runs on the unescaped word, so a percent sign written as \x25 counts as a specifier too.
    auto expanded = expandSpecifiers(word);
    if (!expanded) return std::nullopt;
    if (!noExpand) {
      std::string plain;
      for (std::size_t k = 0; k < expanded->size(); ++k) {
        const char c = (*expanded)[k];
        if (c == '$' && k + 1 < expanded->size()) {
          if ((*expanded)[k + 1] == '$') {
            plain += expandVariables ? "$" : "$$";
            ++k;
            continue;
          }
          // Reached only when no second "$" follows. A "$" before other characters or at the end
          // of the word is kept.
          if (isNameStart((*expanded)[k + 1])) return std::nullopt;
        }
        plain += c;
      }
      *expanded = std::move(plain);
    }
    argv.push_back(std::move(*expanded));
  }
  if (argv.empty()) return std::nullopt;
  return argv;
}

std::optional<std::string> UnitSettings::last(const std::string& section, const std::string& key) const {
  const auto* v = values(section, key);
  // A key reset by an empty assignment is present with an empty list, and counts as unset here.
  if (!v || v->empty()) return std::nullopt;
  return v->back();
}

// The pointer leads into the map and lives no longer than the entry. Null means the key was not
// mentioned; an empty list means it was reset.
const std::vector<std::string>* UnitSettings::values(const std::string& section, const std::string& key) const {
  auto s = sections.find(section);
  if (s == sections.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

// On failure the settings keep whatever was read before the bad line.
base::Status parseUnitText(std::string_view text, UnitSettings& into) {
  std::string section;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A logical line: physical lines joined where one ends in a backslash
    // (the backslash becomes a blank, as systemd joins them).
    std::string line;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view phys = text.substr(pos, end - pos);
      pos = end + 1;
      if (!phys.empty() && phys.back() == '\r') phys.remove_suffix(1);
      // Within a continued line a comment line is dropped and the continuation goes on after it.
      if (!line.empty() && !phys.empty() && (phys.front() == '#' || phys.front() == ';')) continue;
      if (!phys.empty() && phys.back() == '\\') {
        line.append(phys.substr(0, phys.size() - 1));
        line += ' ';
        continue;
      }
      line.append(phys);
      break;
    }
    std::size_t a = 0, b = line.size();
    while (a < b && isBlank(line[a])) ++a;
    while (b > a && isBlank(line[b - 1])) --b;
    std::string_view l(line.data() + a, b - a);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[') {
      // The size test refuses "[]", a section without a name.
      if (l.back() != ']' || l.size() < 3) return base::NewError("unit file: bad section line");
      section = std::string(l.substr(1, l.size() - 2));
      into.sections[section];
      continue;
    }
    // Only the first "=" splits, so "Environment=A=B" has the value "A=B".
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos || section.empty()) return base::NewError("unit file: bad line");
    std::string_view key = l.substr(0, eq), value = l.substr(eq + 1);
    while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    if (key.empty()) return base::NewError("unit file: bad line");
    auto& list = into.sections[section][std::string(key)];
    if (value.empty()) {
      // Lets a drop-in replace a command: "ExecStart=" followed by "ExecStart=/x" leaves only
      // "/x".
      list.clear();
    } else {
      list.emplace_back(value);
    }
  }
  return {};
}

base::Result<UnitSettings> loadUnitWithDropIns(const std::string& folder, const std::string& unitName) {
  constexpr std::size_t kMaxUnitFile = 1 << 20;
  UnitSettings settings;
  auto main = base::ReadFileBounded(base::JoinPath(folder, unitName), kMaxUnitFile);
  if (!main.ok()) return main.error();
  if (auto st = parseUnitText(base::AsString(*main), settings); !st.ok()) return st.error();
  const std::string dropDir = base::JoinPath(folder, unitName + ".d");
  auto names = base::ListDir(dropDir);
  // A folder that cannot be listed, such as one that does not exist, counts as having no drop-ins.
  if (names.ok()) {
    std::vector<std::string> confs;
    for (const auto& n : *names) {
      if (n.size() > 5 && n.ends_with(".conf")) confs.push_back(n);
    }
    // The order decides whose value comes last. It compares bytes, so "10-a.conf" is read before
    // "9-b.conf".
    std::sort(confs.begin(), confs.end());
    for (const auto& n : confs) {
      auto text = base::ReadFileBounded(base::JoinPath(dropDir, n), kMaxUnitFile);
      // One unreadable drop-in fails the whole load, so the caller does not get settings that lack
      // an override.
      if (!text.ok()) return text.error();
      if (auto st = parseUnitText(base::AsString(*text), settings); !st.ok()) return st.error();
    }
  }
  return settings;
}

std::string unitObjectPath(std::string_view unitName) {
  std::string out = "/org/freedesktop/systemd1/unit/";
  for (char ch : unitName) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += ch;
    } else {
      out += '_';
      // The byte is unsigned here, so the shift gives an index from 0 to 15 into kHex.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace zelvane::platform
