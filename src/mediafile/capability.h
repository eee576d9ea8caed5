// The fixed table of media formats the library knows, keyed by file
// extension: what kind of media a file is, its MIME type, a display name for
// the format and how well the program supports it. Its MIME column is the
// program's one answer to "the MIME type of this extension", so values that
// are sealed into assets never depend on the host's configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "localisation/localisation.h"

namespace zelvane::mediafile {

// The media type words.
using Type = std::string;
inline constexpr std::string_view TypeVideo = "video";
inline constexpr std::string_view TypeImage = "image";
inline constexpr std::string_view TypeAudio = "audio";
inline constexpr std::string_view TypeBook = "book";
inline constexpr std::string_view TypeUnknown = "unknown";

// The support status words.
using Status = std::string;
inline constexpr std::string_view StatusSupported = "supported";
inline constexpr std::string_view StatusPlatformCodec = "platform_codec";
inline constexpr std::string_view StatusUnsupported = "unsupported";
inline constexpr std::string_view StatusCorrupt = "corrupt";
inline constexpr std::string_view StatusDRMProtected = "drm_protected";

// One row of the table, also the answer of a detection.
struct Capability {
  std::optional<localisation::Message> MessageIdentity;
  std::string Extension;
  std::string MIMEType;
  mediafile::Type MediaType;
  std::string Format;
  mediafile::Status Status;
  bool Core = false;
  std::string Message;

  bool operator==(const Capability&) const = default;
};

// JSON keys messageIdentity (left out when absent), extension, mimeType,
// mediaType, format, status, core, message (left out when empty).
void to_json(nlohmann::ordered_json& j, const Capability& c);

// The extension of a name by the table's rule: from the last "." to the
// end, lower-cased; a "/" or "\" met first, or no "." at all, gives "".
// No trimming.
std::string ExtensionOf(std::string_view name);

// The table row for a file name, a path or a bare extension with its dot
// (trimmed first). Never reads the file.
std::optional<Capability> ForExtension(std::string_view nameOrExtension);

// The media type a MIME type names.
Type TypeFromMIME(std::string_view mime);

// The table's MIME type for the extension of a name, "" when the extension
// is not in the table.
std::string MIMETypeForName(std::string_view name);

// The table's keys (the extensions the scanner accepts), sorted.
std::vector<std::string> Extensions();

}  // namespace zelvane::mediafile
