// What the server's casting endpoints share: the owner record a session
// gives the cast stores, and the play request's body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

#include "cast/grants.h"
#include "servermode/lan_interfaces.h"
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

// The body of a cast creation request.
struct castCreateRequest {
  std::string MediaID;
  std::string ReceiverIP;
  std::string ReceiverName;
  std::string ReceiverManufacturer;
  std::string ReceiverModel;
  std::string ReceiverModelNumber;
  bool ReceiverSupportsMpegTs = false;
  std::string Provider;
  std::string TargetClass;
  std::string Evidence;
  std::string CastAttemptID;
  bool SendRealTitle = false;
};
bool readCastCreateRequest(StrictReader& j, castCreateRequest& req);
// The body's own rules (the attempt id against the header's is the
// caller's): the media id, the clean receiver texts, the label sizes and
// their characters.
bool validCastCreateRequest(const castCreateRequest& req);
// "cast-" then a-z, 0-9 or "-", 12 to 64 bytes in all.
bool validCastAttemptID(std::string_view id);
// "clientreq-" and 32 lower-case hex digits.
bool validClientRequestID(std::string_view id);

// The body of a casting settings change.
struct castSettingsRequest {
  bool Enabled = false;
  bool ConsentGranted = false;
  bool SendRealTitle = false;
  std::string LastReceiver;
};
bool readCastSettingsRequest(StrictReader& j, castSettingsRequest& req);

// The server's own IPv4 address on the receiver's subnet, as text: the
// receiver (4 bytes, or 16 of the IPv4-mapped form) is no loopback,
// multicast or unspecified address, and differs from that address.
std::optional<std::string> castHostForReceiver(base::ByteView receiverIP, const std::vector<LANAddress>& eligible);

// The stream path with its token, as the request line spells it: "cast",
// 64 lower-case hex digits and a name beginning "video.".
bool castStreamPathShape(std::string_view path);

// The first "waitSeconds" of the query: absent or empty gives 20; else a
// decimal integer from 0 to 30, anything else nullopt.
std::optional<int> castWaitSeconds(std::string_view rawQuery);

}  // namespace zelvane::servermode
