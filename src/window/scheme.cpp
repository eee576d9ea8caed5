/*
 * Turns the page's request URIs into relative file paths, picks a media type from the extension
 * and supplies file contents from a map or a folder. A path that SchemePath decodes has no empty,
 * dot or dot-dot element, so a source can look it up below its own root. The sources answer
 * nullopt for what they cannot deliver, without telling absent from unreadable.
 */
#include "window/scheme.h"

#include <fcntl.h>

#include <array>
#include <utility>

#include "base/io.h"
#include "base/text.h"
#include "httpserver/target.h"
#include "platform/confine.h"

namespace zelvane::window {

namespace {

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool IsAppURI(std::string_view uri) { return hasPrefix(uri, kAppOrigin); }

std::optional<std::string> SchemePath(std::string_view uri) {
  if (!IsAppURI(uri)) return std::nullopt;
  std::string_view rest = uri.substr(kAppOrigin.size());
  // Cutting before decoding keeps an encoded %3F or %23 as part of the file name instead of ending
  // the path there.
  if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.empty()) return std::string(kEntryPage);
  auto decoded = httpserver::PercentDecode(rest);
  if (!decoded || !base::ValidUTF8(*decoded)) return std::nullopt;
  const std::string& path = *decoded;
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  // Works on the decoded text, so %2e%2e is caught like plain dots. In a/../b the first element
  // passes and the second is refused; a leading, doubled or trailing slash fails as an empty
  // element.
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view element =
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (element.empty() || element == "." || element == "..") return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return path;
}

std::string_view MimeType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
      {"vtt", "text/vtt"},
      {"mp4", "video/mp4"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: v1.2/readme has its dot at 2 and its slash at
  // 4, so it counts as having no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string ext = base::LowerASCII(path.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> MapSource::read(const std::string& path) const {
  const auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

namespace {

class FolderSource final : public ContentSource {
public:
  explicit FolderSource(std::string folder) : folder_(std::move(folder)) {}

  std::optional<std::string> read(const std::string& path) const override {
    auto root = platform::ConfinedRoot::Open(folder_);
    if (!root.ok()) return std::nullopt;
    auto file = root->OpenFile(path, O_RDONLY);
    if (!file.ok()) return std::nullopt;
    // A served frontend file is small; the bound keeps a stray large file
    // from filling memory.
    constexpr std::size_t kLimit = 64u << 20;
    std::string out;
    std::array<char, 65536> buf{};
    // A file of exactly 67,108,864 bytes still gets the further read that reports its end. Once
    // more than that has been read without an end, the loop stops and the file is refused whole,
    // not cut short.
    while (out.size() <= kLimit) {
      auto [n, err] = file->Read(base::MutableByteView(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
      out.append(buf.data(), n);
      if (err) {
        if (base::Is(err, base::ErrEOF)) return out;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

private:
  std::string folder_;
};

}  // namespace

std::unique_ptr<ContentSource> NewFolderSource(std::string folder) {
  return std::make_unique<FolderSource>(std::move(folder));
}

}  // namespace zelvane::window
