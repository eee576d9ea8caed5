/*
 * Turns stored subtitle bytes into WebVTT text in memory and serves that text to a player.
 * subtitleAsWebVTT is the entry: it drops a byte order mark, checks the encoding and then either
 * normalises stored WebVTT or hands SRT to srtToWebVTT, which splits the text into blocks and
 * rewrites each timing line. The large buffers are wipedText, sized before they are filled so that
 * they never reallocate. The finished text moves into a clearableSubtitleReader, whose mutex keeps
 * reads and the wipe on Close apart.
 */
#include "library/subtitle_webvtt.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "base/text.h"

namespace zelvane::library {

namespace {
// These carry no "library:" prefix because srtToWebVTT wraps them, giving for example "library:
// malformed SRT cue 1: invalid timestamp".
const base::Error errInvalidTimingSeparator = base::NewError("invalid timing separator");
const base::Error errMissingEndTimestamp = base::NewError("missing end timestamp");
const base::Error errInvalidTimestamp = base::NewError("invalid timestamp");
const base::Error errEndBeforeStart = base::NewError("end timestamp must follow start timestamp");

// The casts matter where char is signed: a raw 0xEF byte would then be negative and never equal
// the constant.
std::string_view dropBOM(std::string_view b) {
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xEF && static_cast<unsigned char>(b[1]) == 0xBB &&
      static_cast<unsigned char>(b[2]) == 0xBF) {
    b.remove_prefix(3);
  }
  return b;
}

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// Normalised into out, whose capacity already holds text.
void normaliseInto(std::string& out, std::string_view text) {
  // The output is never longer than the input, which is why a capacity of text.size() is enough.
  // "a\r\nb\rc" becomes "a\nb\nc", and "\r\r\n" becomes two line breaks.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
}

// The blocks between matches of "\n[ \t]*\n", taken from the left.
std::vector<std::string_view> srtBlocks(std::string_view text) {
  // The blocks are views into text. A match uses up both of its line breaks, so "A\n\n\nB" gives
  // "A" and "\nB", and four breaks in a row give "A", an empty block and "B".
  std::vector<std::string_view> blocks;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\n') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < text.size() && text[j] == '\n') {
      blocks.push_back(text.substr(start, i - start));
      start = j + 1;
      i = j + 1;
    } else {
      ++i;
    }
  }
  // The rest is added even when empty, so there is at least one block.
  blocks.push_back(text.substr(start));
  return blocks;
}

bool parseUint64(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!asciiDigit(c)) return false;
  }
  // A number above 18446744073709551615 makes from_chars report a range error, and the line is
  // refused instead of wrapping round.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}
}  // namespace

wipedText::~wipedText() { wipe(); }

wipedText& wipedText::operator=(wipedText&& other) noexcept {
  if (this != &other) {
    // The old text must be wiped first, because the string's own move assignment would release or
    // reuse that buffer without clearing it.
    wipe();
    s_ = std::move(other.s_);
    other.s_.clear();
  }
  return *this;
}

void wipedText::wipe() {
  // Growing to full capacity also covers bytes left beyond the current end by an earlier, longer
  // text.
  s_.resize(s_.capacity());  // within the allocation: no new buffer
  base::Wipe(s_);
  s_.clear();
}

// The result is a plain string that isn't wiped on destruction, unlike the wipedText buffers
// filled elsewhere in this file.
std::string normaliseSubtitleNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  normaliseInto(out, text);
  return out;
}

base::Result<srtTimestamp> convertSRTTimestamp(std::string_view t) {
  // ^(\d{1,3}):([0-5]\d):([0-5]\d),(\d{3})$
  std::size_t h = 0;
  while (h < t.size() && asciiDigit(t[h])) ++h;
  // h is the number of hour digits and exactly 10 characters must follow, so "1:02:03,004" has
  // length 11. This check comes before the first use of at, whose highest index is 9, and so keeps
  // those reads in range.
  if (h < 1 || h > 3 || t.size() != h + 1 + 2 + 1 + 2 + 1 + 3) return errInvalidTimestamp;
  auto at = [&](std::size_t i) { return t[h + i]; };
  if (at(0) != ':' || at(3) != ':' || at(6) != ',') return errInvalidTimestamp;
  if (!(at(1) >= '0' && at(1) <= '5') || !asciiDigit(at(2))) return errInvalidTimestamp;
  if (!(at(4) >= '0' && at(4) <= '5') || !asciiDigit(at(5))) return errInvalidTimestamp;
  if (!asciiDigit(at(7)) || !asciiDigit(at(8)) || !asciiDigit(at(9))) return errInvalidTimestamp;
  std::uint64_t hours = 0;
  for (std::size_t i = 0; i < h; ++i) hours = hours * 10 + static_cast<std::uint64_t>(t[i] - '0');
  const std::uint64_t minutes = static_cast<std::uint64_t>((at(1) - '0') * 10 + (at(2) - '0'));
  const std::uint64_t seconds = static_cast<std::uint64_t>((at(4) - '0') * 10 + (at(5) - '0'));
  const std::uint64_t millis =
      static_cast<std::uint64_t>((at(7) - '0') * 100 + (at(8) - '0') * 10 + (at(9) - '0'));
  srtTimestamp out;
  // Minutes, seconds and milliseconds are copied as they stand; only the hours are printed anew.
  // "1" and "001" both become "01", while "100" stays.
  out.text = base::Sprintf("%02d:%s:%s.%s", hours, std::string(t.substr(h + 1, 2)), std::string(t.substr(h + 4, 2)),
                           std::string(t.substr(h + 7, 3)));
  // Used only to compare start with end. "01:02:03,004" gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 =
  // 3723004.
  out.ms = ((hours * 60 + minutes) * 60 + seconds) * 1000 + millis;
  return out;
}

base::Result<std::string> convertSRTTimingLine(std::string_view line) {
  const std::size_t sep = line.find("-->");
  if (sep == std::string_view::npos) return errInvalidTimingSeparator;
  const std::string_view after = line.substr(sep + 3);
  // A second arrow is refused here, before it could pass for a setting after the end time.
  if (after.find("-->") != std::string_view::npos) return errInvalidTimingSeparator;
  ZV_ASSIGN_OR_RETURN(auto start, convertSRTTimestamp(base::TrimSpace(line.substr(0, sep))));
  const std::vector<std::string_view> fields = base::Fields(base::TrimSpace(after));
  if (fields.empty()) return errMissingEndTimestamp;
  ZV_ASSIGN_OR_RETURN(auto end, convertSRTTimestamp(fields[0]));
  // Equal times are refused too: a cue has to last at least one millisecond.
  if (!(start.ms < end.ms)) return errEndBeforeStart;
  std::string out = start.text + " --> " + end.text;
  // Whatever follows the end time is kept, in order and joined by single spaces.
  if (fields.size() > 1) {
    for (std::size_t i = 1; i < fields.size(); ++i) {
      out.push_back(' ');
      out.append(fields[i]);
    }
  }
  return out;
}

base::Result<wipedText> srtToWebVTT(std::string_view bytes) {
  bytes = dropBOM(bytes);
  if (!base::ValidUTF8(bytes)) return ErrSubtitleNotUTF8;
  wipedText normalised(bytes.size());
  normaliseInto(normalised.str(), bytes);
  // text, and with it the blocks and lines below, points into normalised, which must stay
  // unchanged until the output is built.
  const std::string_view text = base::TrimSpace(normalised.view());
  if (text.empty()) return ErrSubtitleNoCues;

  // Each cue loses its number, gains at most two hour digits and one more
  // line break than separated it: twice the input bounds the output.
  wipedText out(2 * text.size() + 64);
  std::string& o = out.str();
  o.append("WEBVTT\n\n");
  const std::vector<std::string_view> blocks = srtBlocks(text);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    // Counts blocks, empty ones included, and ignores the number written in the file. After "A"
    // and four line breaks, a broken second cue is reported as cue 3.
    const std::size_t number = b + 1;
    const std::string_view block = base::TrimSpace(blocks[b]);
    // A double blank line between cues leaves an empty block: nothing to
    // convert, and no reason to refuse the whole file.
    if (block.empty()) continue;
    std::vector<std::string_view> lines;
    // Runs at least once, so lines[0] exists even for a block of one line.
    for (std::size_t from = 0;;) {
      const std::size_t nl = block.find('\n', from);
      lines.push_back(block.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
      if (nl == std::string_view::npos) break;
      from = nl + 1;
    }
    std::size_t timing = 0;
    // The number line may be missing. If the first line has no arrow it must be a plain number
    // with something after it, and the timing is then in the second line.
    if (lines[0].find("-->") == std::string_view::npos) {
      std::uint64_t cue = 0;
      if (!parseUint64(base::TrimSpace(lines[0]), cue) || lines.size() < 2) {
        return base::Errorf("library: malformed SRT cue %d", number);
      }
      timing = 1;
    }
    // Also guards the index: with a number, a timing line and nothing else, timing + 1 is 2 and
    // equals the line count, so the cue is refused.
    if (timing + 1 >= lines.size()) return base::Errorf("library: SRT cue %d has no text", number);
    auto converted = convertSRTTimingLine(base::TrimSpace(lines[timing]));
    if (!converted.ok()) return base::Errorf("library: malformed SRT cue %d: %w", number, converted.error());
    o.append(*converted);
    o.push_back('\n');
    for (std::size_t i = timing + 1; i < lines.size(); ++i) {
      if (i > timing + 1) o.push_back('\n');
      o.append(lines[i]);
    }
    // The blank line ends the cue, and the text lines before it are copied unchanged.
    o.append("\n\n");
  }
  return out;
}

// The encoding is checked before the format, so invalid bytes in an unsupported format are
// reported as not UTF-8.
base::Result<wipedText> subtitleAsWebVTT(std::string_view format, std::string_view bytes) {
  bytes = dropBOM(bytes);
  if (!base::ValidUTF8(bytes)) return ErrSubtitleNotUTF8;
  if (base::EqualFold(format, "vtt")) {
    wipedText normalised(bytes.size());
    normaliseInto(normalised.str(), bytes);
    if (!base::TrimSpace(normalised.view()).starts_with("WEBVTT")) return ErrSubtitleMalformedWebVTT;
    return normalised;
  }
  if (base::EqualFold(format, "srt")) return srtToWebVTT(bytes);
  return ErrSubtitleUnsupportedFormat;
}

base::IOResult clearableSubtitleReader::ReadAt(base::MutableByteView buf, std::int64_t off) const {
  if (off < 0) return {0, ErrSubtitleOffset};
  // Held through the copy, so Close can't wipe the text halfway through a read.
  std::lock_guard held(mu_);
  const std::string& d = data_.str();
  if (static_cast<std::uint64_t>(off) >= d.size()) return {0, base::ErrEOF};
  const std::size_t n = std::min(buf.size(), d.size() - static_cast<std::size_t>(off));
  std::memcpy(buf.data(), d.data() + off, n);
  // A short read returns its bytes together with ErrEOF. With 10 bytes of text, 8 asked for at
  // offset 6 give 4 and ErrEOF, while 4 asked for there give 4 and no error.
  if (n < buf.size()) return {n, base::ErrEOF};
  return {n, {}};
}

// May be called more than once. A session still holding the reader then gets ErrEOF, not freed
// memory.
base::Status clearableSubtitleReader::Close() {
  std::lock_guard held(mu_);
  data_.wipe();
  return {};
}

std::int64_t clearableSubtitleReader::size() const {
  std::lock_guard held(mu_);
  return static_cast<std::int64_t>(data_.str().size());
}

}  // namespace zelvane::library
