// Subtitles beside a protected video: which video each belongs to (by file
// name), its language and flags from the name's suffix, and the label the
// player shows. The suffix parser, the language codes and the two label
// functions are pure, so subtitle discovery uses them unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "localisation/localisation.h"

namespace zelvane::library {

// The extension of the sidecar files that subtitle discovery protects.
inline constexpr std::string_view kSubtitleSidecarExtension = ".srt";

struct subtitleSuffix {
  std::string language;
  bool forced = false;
  bool isDefault = false;
  bool ok = false;
  bool operator==(const subtitleSuffix&) const = default;
};

// The part of a subtitle's lower-cased stem after the video's stem and the
// dot: flag words ("forced", "default") and at most one language word.
// Refused (ok false, the rest empty) for an empty part, a second language
// word or a word that is no language code.
subtitleSuffix parseSubtitleSuffix(std::string_view suffix);

// One word as a canonical language code ("eng" -> "en", "pt_BR" refused for
// its capitals, "pt_br" -> "pt-br"); empty when it is none.
std::string canonicalSubtitleLanguage(std::string_view word);

std::string subtitleLabel(std::string_view language, bool forced, bool isDefault, int number);
// None only for a plain subtitle of a language without a name of its own.
std::optional<localisation::Message> subtitleLabelIdentity(std::string_view language, bool forced, bool isDefault,
                                                           int number, std::string_view label);

}  // namespace zelvane::library
