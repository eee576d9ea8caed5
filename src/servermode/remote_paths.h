// What the remote endpoints read from a request once the route table has
// picked the handler: the grant id of a playback path, the media id of a
// single-item path, and whether it carries a body. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpserver/server.h"

namespace zelvane::servermode {

// The text between "/api/v1/playback-sessions/" and the suffix when it is a
// grant id (64 lower-case hex digits), else nothing.
std::optional<std::string> playbackPathID(std::string_view path, std::string_view suffix);
// The rest after "/api/v1/media/" when it is exactly one media id (32 hex
// digits, no further "/"), else nothing.
std::optional<std::string> singleMediaID(std::string_view path);
// No request body at all: no content length but 0 and no transfer coding
// (the stop and delete requests refuse any body).
bool withoutBody(const httpserver::Request& r);

}  // namespace zelvane::servermode
