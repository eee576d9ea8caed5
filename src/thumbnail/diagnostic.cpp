/*
 * Turns raw tool output into a short text fit to show, in a fixed order: repair the encoding, hide
 * the given texts, hide loopback URLs, then trim and cut. Cutting comes last, so a hidden text is
 * never missed because only part of it was left.
 */
#include "thumbnail/diagnostic.h"

#include "base/text.h"

namespace zelvane::thumbnail {

namespace {

constexpr std::size_t kMaxDiagnostic = 240;

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // Each hit moves pos past a non-empty match, so zero here means there was none.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string SanitiseDiagnostic(std::string_view text, const std::vector<std::string>& hide) {
  std::string out = base::ReplaceInvalidUTF8(text);
  for (const std::string& h : hide) replaceAll(out, h, "[REDACTED]");
  // Copies, not views: replaceAll gives out a new buffer, which would leave views into it
  // dangling.
  std::vector<std::string> urls;
  for (std::string_view word : base::Fields(out)) {
    if (startsWith(word, "http://127.0.0.1:") || startsWith(word, "https://127.0.0.1:")) urls.emplace_back(word);
  }
  for (const std::string& url : urls) replaceAll(out, url, "[REDACTED_LOOPBACK_URL]");
  std::string_view trimmed = base::TrimSpace(out);
  if (trimmed.empty()) return "thumbnail extraction failed";
  return std::string(base::CutUTF8(trimmed, kMaxDiagnostic));
}

}  // namespace zelvane::thumbnail
