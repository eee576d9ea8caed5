/*
 * Turns names found in a book into cleaned paths inside its archive, and supplies the small text
 * tools used to build HTML. A reference inside a document is cut, joined to that document's folder
 * and then passed to safeArchivePath, which has the last word on whether the path stays inside the
 * archive. WipingText moves its text to a new block and wipes the old one when it grows, and
 * appendBase64 relies on that before it writes straight into the buffer.
 */
#include <algorithm>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "bookfile/internal.h"
#include "mediafile/capability.h"

namespace zelvane::bookfile::internal {

namespace {
std::string cleanPath(std::string_view p) { return base::CleanPOSIX(std::string(p)); }
}  // namespace

std::optional<std::string> safeArchivePath(std::string_view name) {
  std::string p(base::TrimSpace(name));
  // Backslashes become slashes before the checks, so "a\..\..\b" is judged as "a/../../b".
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || p.front() == '/' || p.find(':') != std::string::npos || p.find('\0') != std::string::npos)
    return std::nullopt;
  std::string cleaned = cleanPath(p);
  // Cleaning leaves ".." only at the front of a relative path, so these tests are enough: "a/../b"
  // becomes "b" and passes, while "a/../../b" becomes "../b" and is refused.
  if (cleaned == "." || cleaned == ".." || cleaned.rfind("../", 0) == 0) return std::nullopt;
  return cleaned;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty() && name.empty()) return "";
  // Joining an empty folder with "/" would turn a relative name into an absolute one.
  if (folder.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(folder);
  std::string joined(folder);
  joined.push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

std::string folderOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string folder = cleanPath(path.substr(0, slash));
  return folder == "." ? "" : folder;
}

std::optional<std::string> localReference(std::string_view folder, std::string_view value) {
  std::string_view part = value.substr(0, value.find('#'));
  part = base::TrimSpace(part);
  // "//host/a" has to be refused before the join, which would clean it into a path below the
  // folder. The fragment is already gone, so "ch1.xhtml#a:b" passes and a bare "#top" counts as
  // empty.
  if (part.empty() || part.rfind("//", 0) == 0 || part.find(':') != std::string_view::npos) return std::nullopt;
  return safeArchivePath(joinPath(folder, part));
}

std::string imageMIME(std::string_view path, bool withBytes) {
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = base::SimpleLower(last.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  if (!withBytes) return "";
  std::string mime = mediafile::MIMETypeForName("." + ext);
  mime = mime.substr(0, mime.find(';'));
  if (mime.rfind("image/", 0) != 0) return "";
  return mime;
}

bool isHTMLMedia(std::string_view mediaType) {
  std::string t = base::SimpleLower(base::TrimSpace(mediaType));
  return t == "application/xhtml+xml" || t == "text/html";
}

bool containsWord(std::string_view list, std::string_view word) {
  std::string w = base::SimpleLower(word);
  for (std::string_view f : base::Fields(list))
    if (base::SimpleLower(f) == w) return true;
  return false;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void WipingText::grow(std::size_t n) {
  if (text_.size() + n <= text_.capacity()) return;
  // A reallocation by std::string itself would free the old block with the text still in it, so
  // the text is copied to a new string and the old block wiped first. With capacity 100, size 90
  // and n 20, the new capacity is at least 200.
  std::string bigger;
  bigger.reserve(std::max(text_.capacity() * 2, text_.size() + n));
  bigger.append(text_);
  base::Wipe(text_.data(), text_.capacity());
  text_.swap(bigger);
}

std::string WipingText::take() {
  std::string out;
  out.swap(text_);
  return out;
}

void appendBase64(WipingText& out, base::ByteView b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t n = (b.size() + 2) / 3 * 4;
  // Growing first means the resize below cannot reallocate. Four input bytes give (4 + 2) / 3 * 4
  // = 8 characters.
  out.grow(n);
  std::string& s = out.raw();
  std::size_t start = s.size();
  s.resize(start + n);
  char* p = s.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  std::size_t rest = b.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and "==", two give three and "=". The byte 0x4D
    // yields the indices 19 and 16, so "TQ==".
    std::uint32_t v = std::uint32_t{b[i]} << 16;
    if (rest == 2) v |= std::uint32_t{b[i + 1]} << 8;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

}  // namespace zelvane::bookfile::internal
