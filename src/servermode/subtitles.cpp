#include "servermode/subtitles.h"

#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace zelvane::servermode {

void to_json(nlohmann::ordered_json& j, const RemoteSubtitleTrack& t) {
  j = nlohmann::ordered_json::object();
  if (t.LabelIdentity) j["labelIdentity"] = *t.LabelIdentity;
  j["id"] = t.ID;
  j["label"] = t.Label;
  if (!t.Language.empty()) j["language"] = t.Language;
  j["format"] = t.Format;
  j["servedFormat"] = t.ServedFormat;
  if (t.Forced) j["forced"] = true;
  if (t.Default) j["default"] = true;
  j["available"] = t.Available;
}

namespace {
// The whole allocation: a short text lives in the string's own buffer,
// which a move copies and leaves behind.
void wipeAll(std::string& s) {
  s.resize(s.capacity());  // within the allocation: no new buffer
  base::Wipe(s);
  s.clear();
}
}  // namespace

SubtitleSource::SubtitleSource(SubtitleSource&& other) noexcept
    : Data(std::move(other.Data)), MIMEType(std::move(other.MIMEType)) {
  wipeAll(other.Data);
}

SubtitleSource& SubtitleSource::operator=(SubtitleSource&& other) noexcept {
  if (this != &other) {
    wipeAll(Data);
    Data = std::move(other.Data);
    MIMEType = std::move(other.MIMEType);
    wipeAll(other.Data);
  }
  return *this;
}

SubtitleSource::~SubtitleSource() { wipeAll(Data); }

}  // namespace zelvane::servermode
