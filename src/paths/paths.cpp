#include "paths/paths.h"

#include "base/fs.h"
#include "base/text.h"

namespace zelvane::paths {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool driveLike(std::string_view s) { return s.size() >= 2 && isASCIILetter(s[0]) && s[1] == ':'; }

bool validText(std::string_view s) { return s.find('\0') == std::string_view::npos && base::ValidUTF8(s); }

}  // namespace

std::string WindowsClean(std::string_view path) {
  const std::size_t n = path.size();
  if (n == 0) return ".";
  const bool rooted = isSep(path[0]);
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back('\\');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('\\');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      for (; r < n && !isSep(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

base::Result<std::string> CanonicalRelative(std::string_view path) {
  if (!validText(path)) return ErrInvalidText;
  // "C:\a", "C:a" and the UNC and device forms ("\\srv\share", "\\?\C:").
  if (driveLike(path)) return ErrVolumePath;
  if (path.size() >= 3 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2])) return ErrVolumePath;
  std::size_t start = 0;
  while (start < path.size() && isSep(path[start])) ++start;
  std::string cleaned = WindowsClean(path.substr(start));
  if (cleaned == ".." || cleaned.starts_with("..\\")) return ErrEscapesRoot;
  // "\C:a" would read back as a drive once its leading separator is gone.
  if (driveLike(cleaned)) return ErrVolumePath;
  return cleaned;
}

namespace {

// A path already in its canonical form, of plain ASCII: elements joined by
// single "\\", none empty or starting with "." (so no "." or ".." element),
// no "/", no NUL, not drive-like. Cleaning leaves such a path as it is, so
// only the lower-casing remains; most stored paths are of this kind.
bool plainCanonical(std::string_view p) {
  if (p.empty() || driveLike(p)) return false;
  char prev = '\\';  // the first element starts as if after a separator
  for (char c : p) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == 0 || u >= 0x80 || c == '/') return false;
    if (prev == '\\' && (c == '\\' || c == '.')) return false;
    prev = c;
  }
  return prev != '\\';
}

}  // namespace

base::Result<std::string> IdentityForm(std::string_view path) {
  if (plainCanonical(path)) return base::LowerASCII(path);
  auto canonical = CanonicalRelative(path);
  if (!canonical.ok()) return canonical.error();
  return base::SimpleLower(*canonical);
}

bool SameRelative(std::string_view a, std::string_view b) {
  auto fa = IdentityForm(a);
  auto fb = IdentityForm(b);
  return fa.ok() && fb.ok() && *fa == *fb;
}

std::string ToNative(std::string_view canonical) {
  std::string out(canonical);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

base::Status CheckName(std::string_view name, bool topLevel) {
  if (!validText(name)) return ErrInvalidText;
  if (name.find('\\') != std::string_view::npos) return ErrBackslashInName;
  if (topLevel && driveLike(name)) return ErrDriveLikeName;
  return base::Ok();
}

std::string FoldName(std::string_view name) { return base::SimpleLower(name); }

bool SameAbsolute(std::string_view a, std::string_view b) {
  return base::CleanPOSIX(std::string(a)) == base::CleanPOSIX(std::string(b));
}

}  // namespace zelvane::paths
