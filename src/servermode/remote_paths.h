// The ids the remote endpoints read from their paths, once the route table
// has picked the handler: the grant id of a playback path and the media id
// of a single-item path. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvane::servermode {

// The text between "/api/v1/playback-sessions/" and the suffix when it is a
// grant id (64 lower-case hex digits), else nothing.
std::optional<std::string> playbackPathID(std::string_view path, std::string_view suffix);
// The rest after "/api/v1/media/" when it is exactly one media id (32 hex
// digits, no further "/"), else nothing.
std::optional<std::string> singleMediaID(std::string_view path);

}  // namespace zelvane::servermode
