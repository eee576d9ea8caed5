// Locale-independent text handling: UTF-8 decoding by Go's rules, Unicode
// simple lower-casing per code point (utf8proc), White_Space trimming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // 1 for an invalid byte (rune is kRuneError)
  bool valid;
};

// Decodes one code point at pos (pos < s.size()) by Go's rules: no
// surrogates, no overlong forms, nothing above U+10FFFF.
DecodedRune DecodeRune(std::string_view s, std::size_t pos);
void AppendUTF8(std::string& out, char32_t cp);

bool ValidUTF8(std::string_view s);
// Each invalid byte becomes U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);

char32_t SimpleLowerRune(char32_t cp);
// Simple lower-casing of every code point; invalid bytes become U+FFFD.
std::string SimpleLower(std::string_view s);
// Simple upper-casing of every code point; invalid bytes become U+FFFD.
std::string SimpleUpper(std::string_view s);
// Only the ASCII letters changed; every other byte, UTF-8 included, kept:
// for keywords and hex digits compared without regard to case.
std::string LowerASCII(std::string_view s);
// Form encoding of a query component (application/x-www-form-urlencoded):
// a space becomes "+", every byte but letters, digits and "-_.~" is
// percent-encoded.
std::string FormEncode(std::string_view s);
std::string UpperASCII(std::string_view s);
constexpr char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// Same length and equal after ASCII lower-casing: for protocol words
// (schemes, header names, DNS labels), where locale rules must not apply.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// True when both are equal after simple lower-casing.
bool EqualFold(std::string_view a, std::string_view b);

bool IsSpaceRune(char32_t cp);
// Removes leading and trailing Unicode White_Space.
std::string_view TrimSpace(std::string_view s);
// The words of s between runs of Unicode White_Space (strings.Fields).
std::vector<std::string_view> Fields(std::string_view s);
// At most maxBytes of s, cut back to the last whole code point so that a cut
// never leaves half a character behind.
std::string_view CutUTF8(std::string_view s, std::size_t maxBytes);

}  // namespace zelvane::base
