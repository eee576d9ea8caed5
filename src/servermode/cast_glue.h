// What the server's casting endpoints share: the owner record a session
// gives the cast stores, and the play request's body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cast/grants.h"
#include "servermode/sessions.h"
#include "servermode/strict_json.h"

namespace zelvane::servermode {

// The session as the cast stores see it; its context carries the scope.
cast::CastOwner castOwnerOf(const AccessSession& s);

inline constexpr std::uint64_t kMaxCastPositionMS = 604800000;

struct castPlayRequest {
  std::string ReceiverID;
  std::string AssetID;
  std::uint64_t PositionMS = 0;
};
bool readCastPlayRequest(StrictReader& j, castPlayRequest& req);
// Both ids 32 hex digits, the position at most 7 days.
bool validCastPlayRequest(const castPlayRequest& req);

// The first "waitSeconds" of the query: absent or empty gives 20; else a
// decimal integer from 0 to 30, anything else nullopt.
std::optional<int> castWaitSeconds(std::string_view rawQuery);

}  // namespace zelvane::servermode
