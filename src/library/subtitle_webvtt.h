// What the player receives for a protected subtitle: SRT converted to
// WebVTT (or stored WebVTT checked and its line breaks normalised), in
// memory only, and the reader that serves that text and wipes it when its
// session closes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace zelvane::library {

inline constexpr std::int64_t kSubtitleTransientLimit = 16 * 1024 * 1024;
inline constexpr std::string_view kSubtitleMIMEType = "text/vtt; charset=utf-8";
inline constexpr std::string_view kSubtitleServedFormat = "vtt";

inline const base::Error ErrSubtitleNotUTF8 = base::NewError("library: subtitle is not valid UTF-8");
inline const base::Error ErrSubtitleMalformedWebVTT = base::NewError("library: malformed WebVTT subtitle");
inline const base::Error ErrSubtitleUnsupportedFormat = base::NewError("library: unsupported subtitle format");
inline const base::Error ErrSubtitleNoCues = base::NewError("library: subtitle contains no cues");
inline const base::Error ErrSubtitleTooLarge = base::NewError("library: subtitle exceeds transient playback limit");
inline const base::Error ErrSubtitleNotAssociated =
    base::NewError("library: subtitle is not associated with this playback asset");
inline const base::Error ErrSubtitleOffset = base::NewError("library: invalid subtitle offset");

// A string whose bytes are wiped when it is destroyed. Its capacity is set
// once up front, so growing never leaves an unwiped copy behind.
class wipedText {
public:
  wipedText() = default;
  explicit wipedText(std::size_t capacity) { s_.reserve(capacity); }
  ~wipedText();
  wipedText(wipedText&& other) noexcept : s_(std::move(other.s_)) { other.s_.clear(); }
  wipedText& operator=(wipedText&& other) noexcept;
  wipedText(const wipedText&) = delete;
  wipedText& operator=(const wipedText&) = delete;

  std::string& str() { return s_; }
  const std::string& str() const { return s_; }
  std::string_view view() const { return s_; }
  void wipe();

private:
  std::string s_;
};

// CR LF, then every lone CR, become LF.
std::string normaliseSubtitleNewlines(std::string_view text);

struct srtTimestamp {
  std::string text;  // "HH:MM:SS.mmm", hours widened to two digits
  std::uint64_t ms = 0;
};
base::Result<srtTimestamp> convertSRTTimestamp(std::string_view text);
base::Result<std::string> convertSRTTimingLine(std::string_view line);
base::Result<wipedText> srtToWebVTT(std::string_view bytes);
// format "srt" or "vtt", without regard to case.
base::Result<wipedText> subtitleAsWebVTT(std::string_view format, std::string_view bytes);

// Serves one converted WebVTT text; Close wipes it, and later reads see
// an empty buffer.
class clearableSubtitleReader final : public base::ReaderAt, public base::Closer {
public:
  explicit clearableSubtitleReader(wipedText data) : data_(std::move(data)) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override;
  base::Status Close() override;
  std::int64_t size() const;

private:
  mutable std::mutex mu_;
  wipedText data_;
};

}  // namespace zelvane::library
