/*
 * Turns bytes into hexadecimal text and back, wipes memory and compares byte strings without
 * stopping at the first difference.
 */
#include "base/bytes.h"

#include <string.h>

#include "base/format.h"

namespace zelvane::base {

std::string HexEncode(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s(b.size() * 2, '\0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = digits[b[i] >> 4];
    s[2 * i + 1] = digits[b[i] & 15];
  }
  return s;
}

Result<Bytes> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return NewError("encoding/hex: odd length hex string");
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(s[2 * i]);
    int lo = HexDigitValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The high digit is looked at first, so "zg" is reported as a bad z, not g.
      char bad = hi < 0 ? s[2 * i] : s[2 * i + 1];
      return Errorf("encoding/hex: invalid byte: %q", std::string_view(&bad, 1));
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void Wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t acc = 0;
  // The differences gather in acc instead of ending the loop, and volatile keeps the compiler from
  // adding an early exit.
  for (std::size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace zelvane::base
