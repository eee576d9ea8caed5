// Helpers shared by the reader and the sanitiser, visible to the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace zelvane::bookfile::internal {

// The archive path a name stands for, or none when it is empty, absolute,
// names a drive or a scheme (any ":"), holds a NUL or escapes the archive.
std::optional<std::string> safeArchivePath(std::string_view name);
// path.Join: the non-empty parts joined by "/" and cleaned; "" when all are empty.
std::string joinPath(std::string_view folder, std::string_view name);
// The folder of an archive path, "" at the root.
std::string folderOf(std::string_view path);
// The archive path a reference inside a document names, or none when it is
// not local (empty, protocol-relative or carrying a scheme).
std::optional<std::string> localReference(std::string_view folder, std::string_view value);
// The image type of a path: the recognised extensions always, the program's
// MIME table too when bytes are given. "" when there is none.
std::string imageMIME(std::string_view path, bool withBytes);
bool isHTMLMedia(std::string_view mediaType);
bool containsWord(std::string_view list, std::string_view word);
std::string htmlEscape(std::string_view text);

// A text buffer that grows without leaving unwiped copies behind.
class WipingText {
public:
  explicit WipingText(std::size_t reserve = 0) { text_.reserve(reserve); }
  ~WipingText() { base::Wipe(text_.data(), text_.capacity()); }
  WipingText(const WipingText&) = delete;
  WipingText& operator=(const WipingText&) = delete;
  void append(std::string_view s) {
    grow(s.size());
    text_.append(s);
  }
  void push(char c) {
    grow(1);
    text_.push_back(c);
  }
  // Makes room for n more bytes.
  void grow(std::size_t n);
  std::size_t size() const { return text_.size(); }
  std::string_view view() const { return text_; }
  std::string& raw() { return text_; }
  // Hands the text over; the buffer is left empty.
  std::string take();

private:
  std::string text_;
};

// Standard Base64 with padding, appended to out.
void appendBase64(WipingText& out, base::ByteView bytes);

// What the linear scan of a chapter found before it is parsed.
struct ChapterShape {
  std::size_t tagsAndAttributes = 0;
  std::size_t maxNesting = 0;
};
ChapterShape scanChapter(std::string_view html);
inline constexpr std::size_t kMaxTagsAndAttributes = 1000000;
inline constexpr std::size_t kMaxNesting = 512;

// Reads an archive entry into out (wiped on failure); false when it cannot.
using ImageLoader = std::function<bool(const std::string& path, base::Bytes& out)>;

struct SanitisedChapter {
  std::string html, text, title;
};
base::Result<SanitisedChapter> sanitiseChapter(std::string_view folder, base::ByteView bytes,
                                               const ImageLoader& loadImage);

// The links of a navigation document: path to title, later links winning.
void collectHTMLLinks(base::ByteView bytes, std::string_view folder, std::map<std::string, std::string>& out);

}  // namespace zelvane::bookfile::internal
