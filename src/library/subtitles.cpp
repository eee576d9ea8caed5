// Links each protected subtitle of a folder record to its video and labels
// it. Stems compare after simple lower-casing, so "Movie.EN.srt" belongs to
// "movie.mkv"; lengths are in bytes.
#include "library/subtitles.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "catalogue/catalogue.h"
#include "library/root_paths.h"
#include "library/service.h"

namespace zelvane::library {
namespace {

// Keeps empty parts: "en..forced" gives "en", "" and "forced", and an empty input gives one empty
// part. The result thus has at least one element, which canonicalSubtitleLanguage relies on when
// it reads parts[0]. The parts are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// code is the lower-case form that is searched for; keyPart is its spelling inside a message key,
// so "en-au" becomes "en_au" there.
struct namedLanguage {
  std::string_view code, name, keyPart;
};
constexpr namedLanguage kNamedLanguages[] = {
    {"de", "German", "de"},   {"en", "English", "en"},  {"es", "Spanish", "es"},
    {"fr", "French", "fr"},   {"it", "Italian", "it"},  {"ja", "Japanese", "ja"},
    {"en-au", "English (Australia)", "en_au"},
};

// Lower-cases its argument first, so "EN" finds English. The pointer leads into a constant table
// and stays valid; null means the language has no name here.
const namedLanguage* namedLanguageOf(std::string_view language) {
  const std::string lower = base::SimpleLower(language);
  for (const namedLanguage& n : kNamedLanguages) {
    if (n.code == lower) return &n;
  }
  return nullptr;
}

// Forced wins when both flags are set, the same order that subtitleLabel uses for its ending.
std::string_view variantOf(bool forced, bool isDefault) {
  return forced ? "forced" : isDefault ? "default" : "plain";
}

// The last element of a root-relative path, its extension (from the last
// dot of that element) and the element without it.
struct nameParts {
  std::string_view dir, name, ext, stem;
};
// Splits at the last slash of either kind: "Films\Movie.en.srt" gives dir "Films", ext ".srt" and
// stem "Movie.en". A path without a separator gets dir ".", so videos and subtitles at the root
// still meet under one key. All fields but that "." are views into rel.
nameParts splitName(std::string_view rel) {
  nameParts p;
  const std::size_t sep = rel.find_last_of("\\/");
  p.dir = sep == std::string_view::npos ? std::string_view(".") : rel.substr(0, sep);
  p.name = sep == std::string_view::npos ? rel : rel.substr(sep + 1);
  const std::size_t dot = p.name.rfind('.');
  p.ext = dot == std::string_view::npos ? std::string_view() : p.name.substr(dot);
  p.stem = dot == std::string_view::npos ? p.name : p.name.substr(0, dot);
  return p;
}

struct videoCandidate {
  std::string stem;
  std::string assetID;
  bool active = false;
};

}  // namespace

// Replaces underscores, then tries the aliases, then checks the shape. An alias must match the
// whole word: "eng" becomes "en", but "eng-us" stays as it is. Capitals are refused rather than
// lowered, so a caller that wants them accepted lowers the word first, as parseSubtitleSuffix
// does.
std::string canonicalSubtitleLanguage(std::string_view word) {
  std::string w(base::TrimSpace(word));
  std::replace(w.begin(), w.end(), '_', '-');
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"eng", "en"}, {"fra", "fr"}, {"fre", "fr"}, {"spa", "es"}, {"deu", "de"}, {"ger", "de"}, {"ita", "it"},
      {"jpn", "ja"}, {"por", "pt"}, {"nld", "nl"}, {"dut", "nl"}, {"zho", "zh"}, {"chi", "zh"},
  };
  if (auto it = aliases.find(w); it != aliases.end()) return it->second;
  const auto parts = split(w, '-');
  // One to three parts, the first of two or three letters and the others of two to eight.
  // "zh-hant-tw" passes; "english" fails on its first part.
  if (parts.size() > 3 || parts[0].size() < 2 || parts[0].size() > 3) return "";
  for (std::string_view part : parts) {
    if (part.size() < 2 || part.size() > 8) return "";
    for (char c : part) {
      if (c < 'a' || c > 'z') return "";
    }
  }
  return w;
}

// Flags and language may come in any order, and a repeated flag does no harm. Every refusal
// returns a fresh value, so flags read before the bad word are not passed on.
subtitleSuffix parseSubtitleSuffix(std::string_view suffix) {
  subtitleSuffix out;
  // Needs a named variable: the parts that the loop walks over are views into this string.
  const std::string lower = base::SimpleLower(base::TrimSpace(suffix));
  bool haveLanguage = false;
  for (std::string_view part : split(lower, '.')) {
    if (part == "forced") {
      out.forced = true;
    } else if (part == "default") {
      out.isDefault = true;
    } else {
      // A second language word refuses the suffix even if it repeats the first, as in "en.en".
      if (haveLanguage) return {};
      out.language = canonicalSubtitleLanguage(part);
      if (out.language.empty()) return {};
      haveLanguage = true;
    }
  }
  out.ok = true;
  return out;
}

// Takes the language's name, else its code in capitals, else the number, which is used only when
// language is empty. With both flags set only "(Forced)" is added.
std::string subtitleLabel(std::string_view language, bool forced, bool isDefault, int number) {
  std::string label;
  if (const namedLanguage* n = namedLanguageOf(language)) {
    label = n->name;
  } else if (!language.empty()) {
    label = base::SimpleUpper(language);
  } else {
    label = "Subtitle " + std::to_string(number);
  }
  if (forced) {
    label += " (Forced)";
  } else if (isDefault) {
    label += " (Default)";
  }
  return label;
}

// Must branch exactly as subtitleLabel does, since the key and parameters describe the same words
// as the label it is given as Text.
std::optional<localisation::Message> subtitleLabelIdentity(std::string_view language, bool forced, bool isDefault,
                                                           int number, std::string_view label) {
  const std::string variant(variantOf(forced, isDefault));
  localisation::Message m;
  m.Text = std::string(label);
  if (const namedLanguage* n = namedLanguageOf(language)) {
    m.Key = "target.subtitle.label." + std::string(n->keyPart) + "." + variant;
  } else if (!language.empty()) {
    // A plain "pt-br" is labelled "PT-BR", which is the code alone. With a flag there is a word to
    // translate, so that case gets a key with the code as its parameter.
    if (!forced && !isDefault) return std::nullopt;
    m.Key = "target.subtitle.label.code." + variant;
    m.Parameters = {{"language_code", base::SimpleUpper(language)}};
  } else {
    m.Key = "target.subtitle.label.number." + variant;
    m.Parameters = {{"subtitle_number", std::to_string(number)}};
  }
  return m;
}

// Groups the videos by directory, picks a parent for each protected subtitle entry, and writes the
// outcome to the entry and to its asset. The record is changed in place as the loop runs but
// stored only at the end, so after an error the caller's copy may differ from the stored one.
base::Status Service::associateFolderSubtitlesLocked(const base::Context& ctx, catalogue::FolderRecord& record,
                                                     std::vector<std::string>* goneSubtitles) {
  if (!catalogue) return ErrProfileLocked;
  auto assets = catalogue->ListAssets(ctx);
  if (!assets.ok()) return assets.error();

  std::unordered_map<std::string, std::vector<videoCandidate>> groups;  // by the directory's path key
  for (const catalogue::Asset& a : *assets) {
    if (a.StorageRootID != record.StorageRootID || a.State == catalogue::kAssetHidden) continue;
    // An empty kind counts as playable media; any other kind rules the asset out.
    if (!a.Private.ObjectKind.empty() && a.Private.ObjectKind != "playable_media") continue;
    if (!base::SimpleLower(a.Private.Facts.MIMEType).starts_with("video/")) continue;
    const nameParts p = splitName(a.Private.RelativePath);
    groups[pathKey(p.dir)].push_back(videoCandidate{
        base::SimpleLower(p.stem), a.ID, a.State == catalogue::kAssetEncrypted || a.State == catalogue::kAssetConcealed});
  }
  for (auto& [key, group] : groups) {
    // The first match wins, so this order decides the parent. Active videos come before the rest,
    // then longer stems before shorter ones: with "movie" and "movie.en" both active,
    // "movie.en.srt" goes to the latter. The id as last key makes the choice independent of the
    // listing order.
    std::sort(group.begin(), group.end(), [](const videoCandidate& a, const videoCandidate& b) {
      if (a.active != b.active) return a.active;
      if (a.stem.size() != b.stem.size()) return a.stem.size() > b.stem.size();
      if (a.stem != b.stem) return a.stem < b.stem;
      return a.assetID < b.assetID;
    });
  }

  std::map<std::string, int> numbers;  // by parent id, the empty one included
  for (catalogue::FolderEntry& entry : record.Private.Entries) {
    if (entry.State != "protected" || entry.Kind != "subtitle" || entry.AssetID.empty()) continue;
    const nameParts p = splitName(entry.RelativePath);
    // The test for an empty extension is needed because substr(1) on an empty view throws.
    const std::string format = base::SimpleLower(p.ext.empty() ? p.ext : p.ext.substr(1));
    const std::string stem = base::SimpleLower(p.stem);

    std::string parent;
    subtitleSuffix parsed;
    if (auto g = groups.find(pathKey(p.dir)); g != groups.end()) {
      for (const videoCandidate& v : g->second) {
        if (v.stem == stem) {
          parent = v.assetID;
          parsed = {};
          break;
        }
        // The dot keeps "movie2.srt" away from "movie", and the length test keeps the index in
        // range. If the suffix is refused, the search goes on with the next candidate.
        if (stem.size() > v.stem.size() && stem.starts_with(v.stem) && stem[v.stem.size()] == '.') {
          subtitleSuffix s = parseSubtitleSuffix(std::string_view(stem).substr(v.stem.size() + 1));
          if (s.ok) {
            parent = v.assetID;
            parsed = std::move(s);
            break;
          }
        }
      }
    }
    // Counts each subtitle of the parent, including those labelled by language, so a number can be
    // skipped among the labels. Subtitles without a video share one count under the empty id.
    const int number = ++numbers[parent];

    // Written even when no video was found, which clears a link from an earlier run.
    entry.ParentAssetID = parent;
    entry.SubtitleLanguage = parsed.language;
    entry.SubtitleFormat = format;
    entry.SubtitleForced = parsed.forced;
    entry.SubtitleDefault = parsed.isDefault;
    // A label once given stays, though language, flags and number may have changed since. Its
    // message is set only together with it, so the two keep describing the same words.
    if (entry.SubtitleLabel.empty()) {
      entry.SubtitleLabel = subtitleLabel(parsed.language, parsed.forced, parsed.isDefault, number);
      entry.SubtitleLabelIdentity =
          subtitleLabelIdentity(parsed.language, parsed.forced, parsed.isDefault, number, entry.SubtitleLabel);
    }

    auto asset = catalogue->GetAsset(ctx, entry.AssetID);
    // With a list from the caller, a subtitle whose asset is not found loses its parent, is
    // reported in the list, and the run goes on. Without a list the same error ends the run just
    // below.
    if (!asset.ok() && goneSubtitles && base::Is(asset.error(), catalogue::ErrNotFound)) {
      entry.ParentAssetID.clear();
      goneSubtitles->push_back(entry.AssetID);
      continue;
    }
    if (!asset.ok()) return asset.error();
    catalogue::AssetPrivate& priv = asset->Private;
    priv.ObjectKind = "subtitle";
    priv.ParentAssetID = entry.ParentAssetID;
    priv.SubtitleLanguage = entry.SubtitleLanguage;
    priv.SubtitleFormat = entry.SubtitleFormat;
    priv.SubtitleForced = entry.SubtitleForced;
    priv.SubtitleDefault = entry.SubtitleDefault;
    // The asset keeps a label of its own, even one that differs from the entry's.
    if (priv.SubtitleLabel.empty()) {
      priv.SubtitleLabel = entry.SubtitleLabel;
      priv.SubtitleLabelIdentity = entry.SubtitleLabelIdentity;
    }
    asset->UpdatedUnixMS = clock->NowUnixMilli();
    if (auto put = catalogue->PutAsset(ctx, std::move(*asset)); !put.ok()) return put;
  }
  // Reached only after each remaining subtitle's asset has been stored, so a failure in the loop
  // leaves the stored record and its time as they were.
  record.UpdatedUnixMS = clock->NowUnixMilli();
  return catalogue->PutFolderRecord(ctx, record);
}

}  // namespace zelvane::library
