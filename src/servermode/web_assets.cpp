/*
 * Finds the built-in file that belongs to a request path, and tells whether a raw path was escaped
 * without need. A fixed list of rows is joined with the embedded bytes into one map on the first
 * look-up; later look-ups share that map. The escape check does not use the map and judges the
 * text alone.
 */
#include "servermode/web_assets.h"

#include <array>
#include <map>

#include "base/bytes.h"
#include "servermode/embedded_files.h"

namespace zelvane::servermode {
namespace {

struct Row {
  std::string_view Path, File, ContentType;
};

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kJS = "text/javascript; charset=utf-8";
constexpr std::array<Row, 9> kRows = {{
    {"/", "web/index.html", kHTML},
    {"/index.html", "web/index.html", kHTML},
    {"/app.css", "web/app.css", "text/css; charset=utf-8"},
    {"/app.js", "web/app.js", kJS},
    {"/localisation.js", "web/localisation.js", kJS},
    {"/english.js", "web/english.js", kJS},
    {"/brand/zelvane-mark-gradient-16.png", "web/brand/zelvane-mark-gradient-16.png", "image/png"},
    {"/brand/zelvane-mark-gradient-24.png", "web/brand/zelvane-mark-gradient-24.png", "image/png"},
    {"/brand/zelvane-mark-gradient-64.png", "web/brand/zelvane-mark-gradient-64.png", "image/png"},
}};

// Built once, on first use: each row joined with its embedded bytes.
const std::map<std::string_view, WebAsset, std::less<>>& table() {
  // Kept on the heap with no delete, so the entries outlive static destruction and pointers given
  // out by LookupWebAsset stay valid until the process ends.
  static const auto* built = [] {
    auto* t = new std::map<std::string_view, WebAsset, std::less<>>();
    for (const Row& row : kRows) {
      for (std::size_t i = 0; i < webfiles::kEmbeddedFileCount; ++i) {
        const webfiles::EmbeddedFile& f = webfiles::kEmbeddedFiles[i];
        if (row.File != f.Name) continue;
        t->emplace(row.Path, WebAsset{row.Path, row.File, row.ContentType, base::ByteView(f.Data, f.Size)});
        break;
      }
    }
    return t;
  }();
  return *built;
}

// A byte a path may carry as it is: unreserved, sub-delims, ":", "@", "/".
bool plainInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

const WebAsset* LookupWebAsset(std::string_view path) {
  const auto& t = table();
  auto it = t.find(path);
  return it == t.end() ? nullptr : &it->second;
}

bool NeedlesslyEscaped(std::string_view rawPath) {
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] != '%') continue;
    // Both digits must be there: in "/a%2" the "%" is at 2 and 2 + 2 reaches the size 4, so a
    // cut-off escape is reported too.
    if (i + 2 >= rawPath.size()) return true;
    const int hi = base::HexDigitValue(rawPath[i + 1]);
    const int lo = base::HexDigitValue(rawPath[i + 2]);
    if (hi < 0 || lo < 0) return true;
    // "%61" gives 6 * 16 + 1 = 97, the letter "a", and is reported; "%20" gives 32, a space, which
    // needs its escape and passes.
    if (plainInPath(static_cast<unsigned char>(hi * 16 + lo))) return true;
    i += 2;
  }
  return false;
}

}  // namespace zelvane::servermode
