// What the LAN server's subtitle endpoints ask of the library: the tracks
// of one media-index entry and one track as WebVTT text, both scoped by the
// security epoch of the client's session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/result.h"
#include "localisation/localisation.h"

namespace zelvane::servermode {

// JSON keys in order: labelIdentity (left out when absent), id, label,
// language (left out when empty), format, servedFormat, forced and default
// (left out when false), available.
struct RemoteSubtitleTrack {
  std::optional<localisation::Message> LabelIdentity;
  std::string ID;
  std::string Label;
  std::string Language;
  std::string Format;
  std::string ServedFormat;
  bool Forced = false;
  bool Default = false;
  bool Available = false;
};
void to_json(nlohmann::ordered_json& j, const RemoteSubtitleTrack& t);

// Not serialised. Data is the whole WebVTT text, wiped when the record
// goes.
struct SubtitleSource {
  std::string Data;
  std::string MIMEType;

  SubtitleSource() = default;
  SubtitleSource(std::string data, std::string mimeType) : Data(std::move(data)), MIMEType(std::move(mimeType)) {}
  SubtitleSource(SubtitleSource&& other) noexcept;
  SubtitleSource& operator=(SubtitleSource&& other) noexcept;
  SubtitleSource(const SubtitleSource&) = delete;
  SubtitleSource& operator=(const SubtitleSource&) = delete;
  ~SubtitleSource();
};

// Every refusal is ErrRefused.
class SubtitleAuthority {
public:
  virtual ~SubtitleAuthority() = default;
  virtual base::Result<std::vector<RemoteSubtitleTrack>> RemoteSubtitleTracks(const base::Context& ctx,
                                                                              std::string_view mediaID,
                                                                              std::uint64_t epoch) = 0;
  virtual base::Result<SubtitleSource> OpenRemoteSubtitle(const base::Context& ctx, std::string_view mediaID,
                                                          std::string_view subtitleID, std::uint64_t epoch) = 0;
};

}  // namespace zelvane::servermode
