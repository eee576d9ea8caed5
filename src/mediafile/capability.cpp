/*
 * Answers questions about media formats from one constant list of rows. On first use the rows
 * become a map sorted by extension, which the lookups by name and the list of extensions share. A
 * name is first reduced to its lower-case extension by ExtensionOf, and that is the map key.
 * TypeFromMIME does not consult the map but judges the text of the MIME type, so a new row needs a
 * MIME type that those rules also place correctly.
 */
#include "mediafile/capability.h"

#include <map>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace zelvane::mediafile {

namespace {

// The row as written in source, made of pointers and views to constant text; table() turns it into
// a Capability that owns its strings.
struct Row {
  // Must be lower case and include the dot, because lookups lower-case the name first; a row
  // written as ".MP4" would not be found.
  const char* extension;
  const char* mime;
  std::string_view type;
  const char* format;
  std::string_view status;
  bool core;
  const char* message;
  const char* key;  // the MessageIdentity key, or null
};

constexpr const char* kBMP = "BMP is recognised and opens where the device image renderer supports it.";
constexpr const char* kTIFF = "TIFF is recognised and opens where the device image renderer supports it.";
constexpr const char* kKindle =
    "This Kindle format is recognised, but protected or unsupported books cannot be opened.";

// Rows may stand in any order, since the map sorts them. The two Kindle rows share their text but
// have separate keys, the second ending in ".2".
const Row kRows[] = {
    {".mp4", "video/mp4", TypeVideo, "MP4", StatusSupported, true, "", nullptr},
    {".m4v", "video/x-m4v", TypeVideo, "M4V", StatusSupported, true, "", nullptr},
    {".mov", "video/quicktime", TypeVideo, "MOV", StatusSupported, true, "", nullptr},
    {".mkv", "video/x-matroska", TypeVideo, "MKV", StatusSupported, true, "", nullptr},
    {".webm", "video/webm", TypeVideo, "WebM", StatusSupported, true, "", nullptr},
    {".avi", "video/x-msvideo", TypeVideo, "AVI", StatusSupported, true, "", nullptr},
    {".jpg", "image/jpeg", TypeImage, "JPEG", StatusSupported, true, "", nullptr},
    {".jpeg", "image/jpeg", TypeImage, "JPEG", StatusSupported, true, "", nullptr},
    {".png", "image/png", TypeImage, "PNG", StatusSupported, true, "", nullptr},
    {".webp", "image/webp", TypeImage, "WebP", StatusSupported, true, "", nullptr},
    {".gif", "image/gif", TypeImage, "GIF", StatusSupported, true, "", nullptr},
    {".bmp", "image/bmp", TypeImage, "BMP", StatusPlatformCodec, false, kBMP, nullptr},
    {".tif", "image/tiff", TypeImage, "TIFF", StatusPlatformCodec, false, kTIFF, nullptr},
    {".tiff", "image/tiff", TypeImage, "TIFF", StatusPlatformCodec, false, kTIFF, nullptr},
    {".heic", "image/heic", TypeImage, "HEIC", StatusPlatformCodec, false,
     "This HEIC image requires a compatible image codec on this device.", nullptr},
    {".heif", "image/heif", TypeImage, "HEIF", StatusPlatformCodec, false,
     "This HEIF image requires a compatible image codec on this device.", nullptr},
    {".mp3", "audio/mpeg", TypeAudio, "MP3", StatusSupported, true, "", nullptr},
    {".m4a", "audio/mp4", TypeAudio, "M4A", StatusSupported, true, "", nullptr},
    {".aac", "audio/aac", TypeAudio, "AAC", StatusSupported, true, "", nullptr},
    {".flac", "audio/flac", TypeAudio, "FLAC", StatusSupported, true, "", nullptr},
    {".wav", "audio/wav", TypeAudio, "WAV", StatusSupported, true, "", nullptr},
    {".ogg", "audio/ogg", TypeAudio, "Ogg Vorbis", StatusPlatformCodec, false, "", nullptr},
    {".opus", "audio/ogg", TypeAudio, "Opus", StatusPlatformCodec, false, "", nullptr},
    {".pdf", "application/pdf", TypeBook, "PDF", StatusSupported, true, "", nullptr},
    {".epub", "application/epub+zip", TypeBook, "EPUB", StatusSupported, true, "", nullptr},
    {".cbz", "application/vnd.comicbook+zip", TypeBook, "CBZ", StatusSupported, false, "", nullptr},
    {".cbr", "application/vnd.comicbook-rar", TypeBook, "CBR", StatusUnsupported, false,
     "CBR is recognised but is not supported by this build.",
     "internal_backend.status_message.cbr_is_recognised_but_is_not_supported_by_this_build"},
    {".mobi", "application/x-mobipocket-ebook", TypeBook, "MOBI", StatusUnsupported, false,
     "MOBI is recognised but is not supported by this build.",
     "internal_backend.status_message.mobi_is_recognised_but_is_not_supported_by_this_build"},
    {".azw", "application/vnd.amazon.ebook", TypeBook, "AZW", StatusUnsupported, false, kKindle,
     "internal_backend.status_message.this_kindle_format_is_recognised_but_protected_or_unsupported_books"},
    {".azw3", "application/vnd.amazon.ebook", TypeBook, "AZW3", StatusUnsupported, false, kKindle,
     "internal_backend.status_message.this_kindle_format_is_recognised_but_protected_or_unsupported_books.2"},
};

// Built on the first call and then shared; C++ guarantees that this happens once even if several
// threads arrive together. Callers get a const reference and must not change the entries.
const std::map<std::string, Capability>& table() {
  static const std::map<std::string, Capability> t = [] {
    std::map<std::string, Capability> m;
    for (const Row& row : kRows) {
      Capability c;
      c.MIMEType = row.mime;
      c.MediaType = std::string(row.type);
      c.Format = row.format;
      c.Status = std::string(row.status);
      c.Core = row.core;
      c.Message = row.message;
      // A row can have a message without an identity: .bmp has text but a null key, so its
      // MessageIdentity stays empty.
      if (row.key != nullptr) c.MessageIdentity = localisation::Message{row.message, row.key, {}};
      // emplace keeps the entry already there, so a second row with the same extension would be
      // dropped silently.
      m.emplace(row.extension, std::move(c));
    }
    // Copied from the map key, so the field and the key cannot differ.
    for (auto& [ext, c] : m) c.Extension = ext;
    return m;
  }();
  return t;
}

// substr stops at the end of the text, so an input shorter than the prefix just compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string ExtensionOf(std::string_view name) {
  // i is one past the character under test, which lets the unsigned counter stop at 0 without
  // wrapping round.
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    // For "a/Clip.MKV" the dot is at index 6, so i is 7 and the tail ".MKV" becomes ".mkv". A name
    // ending in a dot gives ".", which is not empty but matches no row.
    if (c == '.') return base::SimpleLower(name.substr(i - 1));
    if (c == '/' || c == '\\') break;
  }
  return "";
}

// Gives a copy of the row, so callers may alter it. No extension and an unknown extension both
// give nullopt.
std::optional<Capability> ForExtension(std::string_view nameOrExtension) {
  std::string ext = ExtensionOf(base::TrimSpace(nameOrExtension));
  if (ext.empty()) return std::nullopt;
  const auto& t = table();
  auto it = t.find(ext);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

Type TypeFromMIME(std::string_view mime) {
  // Parameters are cut off before trimming, so a space ahead of the ";" goes too: "Video/MP4 ;
  // x=y" becomes "video/mp4". Without a ";" find gives npos and substr takes the whole text.
  std::string m = base::SimpleLower(base::TrimSpace(mime.substr(0, mime.find(';'))));
  if (startsWith(m, "video/")) return std::string(TypeVideo);
  if (startsWith(m, "image/")) return std::string(TypeImage);
  if (startsWith(m, "audio/")) return std::string(TypeAudio);
  if (m == "application/pdf" || m == "application/epub+zip") return std::string(TypeBook);
  // Catches the remaining book types by a word within them, such as
  // "application/x-mobipocket-ebook" and "application/vnd.comicbook+zip". The prefixes are tested
  // first, so they win over these words.
  if (m.find("ebook") != std::string::npos || m.find("comicbook") != std::string::npos) {
    return std::string(TypeBook);
  }
  return std::string(TypeUnknown);
}

// Unlike ForExtension this does not trim, so a name with a trailing space finds no row.
std::string MIMETypeForName(std::string_view name) {
  std::string ext = ExtensionOf(name);
  if (ext.empty()) return "";
  const auto& t = table();
  auto it = t.find(ext);
  return it == t.end() ? std::string() : it->second.MIMEType;
}

std::vector<std::string> Extensions() {
  std::vector<std::string> out;
  for (const auto& [ext, c] : table()) out.push_back(ext);
  return out;
}

void to_json(nlohmann::ordered_json& j, const Capability& c) {
  // Starts from a new object, so nothing that j held before survives. ordered_json keeps insertion
  // order, which makes the order of the assignments below the order of the keys in the output.
  j = nlohmann::ordered_json::object();
  if (c.MessageIdentity) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    m["text"] = c.MessageIdentity->Text;
    // Within the identity, text is written unconditionally, while an empty key or empty parameters
    // are left out.
    if (!c.MessageIdentity->Key.empty()) m["key"] = c.MessageIdentity->Key;
    if (!c.MessageIdentity->Parameters.empty()) m["parameters"] = c.MessageIdentity->Parameters;
    j["messageIdentity"] = std::move(m);
  }
  j["extension"] = c.Extension;
  j["mimeType"] = c.MIMEType;
  j["mediaType"] = c.MediaType;
  j["format"] = c.Format;
  j["status"] = c.Status;
  j["core"] = c.Core;
  if (!c.Message.empty()) j["message"] = c.Message;
}

}  // namespace zelvane::mediafile
