// The page's own scheme, zelvane://app/: which request names which file, the
// type each file is served with and the policy every response carries. The
// toolkit side (the scheme handler) lives in the host; this part is plain
// text work, so it is tested on its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::window {

inline constexpr std::string_view kScheme = "zelvane";
inline constexpr std::string_view kAppOrigin = "zelvane://app/";
inline constexpr std::string_view kEntryPage = "index.html";

// Sent as a response header with every file: only our own scheme for
// scripts, styles, fonts and frames, no inline script and no eval; media
// and pictures may also come from the loopback media server, pictures also
// from data: URLs. The PDF reader fetches its book from the loopback
// session's URL, so connections may go there too, and nowhere else.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src zelvane:; style-src zelvane:; font-src zelvane:; "
    "connect-src zelvane: http://127.0.0.1:*; img-src zelvane: data: http://127.0.0.1:*; "
    "media-src zelvane: http://127.0.0.1:*; frame-src zelvane: about:; child-src zelvane: about:; "
    "worker-src zelvane:; manifest-src zelvane:; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// True when the URI lies inside zelvane://app/ (the only place the main
// frame may go).
bool IsAppURI(std::string_view uri);

// The file a request URI names, as a relative path of plain elements
// ("assets/index.js"), or nothing when the URI is outside zelvane://app/ or
// its path could leave the served folder: an empty, "." or ".." element, a
// backslash, a NUL, a bad percent escape or text that is not UTF-8. The
// query and the fragment are ignored; the bare origin names the entry page.
std::optional<std::string> SchemePath(std::string_view uri);

// The exact MIME type of a served file, by its extension (lower case);
// "application/octet-stream" for one we do not know.
std::string_view MimeType(std::string_view path);

// Where the page's files come from. Paths handed in are already confined
// (SchemePath's form).
class ContentSource {
public:
  virtual ~ContentSource() = default;
  // The file's bytes, or nothing when it does not exist.
  virtual std::optional<std::string> read(const std::string& path) const = 0;
};

// Files held in memory under their relative paths.
class MapSource final : public ContentSource {
public:
  explicit MapSource(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::string> read(const std::string& path) const override;

private:
  std::map<std::string, std::string> files_;
};

// A folder on disk (a developer or test build serving a frontend build
// folder): every open goes beneath the folder without following links, and
// only regular files are served.
std::unique_ptr<ContentSource> NewFolderSource(std::string folder);

}  // namespace zelvane::window
