// The TV receiver endpoints: a TV session long-polls for play commands,
// other sessions list the waiting receivers and send one a command. A poll
// holds its HTTP worker for at most 30 s.
#include <charconv>

#include <nlohmann/json.hpp>

#include "cast/receivers.h"
#include "servermode/api.h"
#include "servermode/cast_glue.h"
#include "servermode/controller.h"

namespace zelvane::servermode {

// Copies the session's identity into the form the cast store keeps with a grant. The context
// derives from the session's, not from a request's, so a grant can outlive the request that made
// it.
cast::CastOwner castOwnerOf(const AccessSession& s) {
  cast::CastOwner o;
  o.ID = s.ID;
  o.Token = s.Token;
  o.DeviceID = s.DeviceID;
  o.DeviceName = s.DeviceName;
  o.ClientType = s.ClientType;
  o.Epoch = s.Epoch;
  // Two values are possible afterwards: anything other than the family scope becomes full.
  o.Scope = s.Scope == kScopeFamily ? kScopeFamily : kScopeFull;
  // The library calls a grant's work makes carry the session's scope.
  o.Context = WithLibraryScope(s.Context, o.Scope);
  return o;
}

// Returning false for an unknown key makes the whole body invalid. Missing members are not noticed
// here; an empty ID fails in the validation that follows.
bool readCastPlayRequest(StrictReader& j, castPlayRequest& req) {
  return j.Object([&](std::string_view key) {
    if (key == "receiverId") return j.String(req.ReceiverID);
    if (key == "assetId") return j.String(req.AssetID);
    if (key == "positionMs") return j.Uint64(req.PositionMS);
    return false;
  });
}

bool validCastPlayRequest(const castPlayRequest& req) {
  return cast::hex32(req.ReceiverID) && cast::hex32(req.AssetID) && req.PositionMS <= kMaxCastPositionMS;
}

// The first waitSeconds decides, so waitSeconds=5&waitSeconds=40 gives 5. Absent or empty means
// 20, and nullopt makes the caller answer 400.
std::optional<int> castWaitSeconds(std::string_view rawQuery) {
  for (const auto& [key, value] : parseQuery(rawQuery)) {
    if (key != "waitSeconds") continue;
    if (value.empty()) return 20;
    int n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The end check refuses trailing text such as 1e1, where parsing stops after the 1. Overflow
    // shows up in ec. The sign check catches -0, which would otherwise pass as 0.
    if (ec != std::errc() || end != value.data() + value.size() || value[0] == '-' || value[0] == '+' || n < 0 ||
        n > 30)
      return std::nullopt;
    return n;
  }
  return 20;
}

void Controller::handleCastReceivers(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& v : receivers_.Snapshot(epoch)) items.push_back(v);
  nlohmann::ordered_json body;
  body["items"] = std::move(items);
  writeJSON(w, 200, body);
}

void Controller::handleSendCastCommand(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, true);
  if (!auth) return;
  castPlayRequest req;
  if (!decodeJSON(r, [&](StrictReader& j) { return readCastPlayRequest(j, req); }) || !validCastPlayRequest(req))
    return writeAPIError(w, 400);
  // Looked up in the sender's scope: an item hidden from it is no item.
  auto item = authority_->RemoteMedia(auth->Ctx, req.AssetID, epoch);
  // Items that need conversion are refused as well, since this command carries just an item ID and
  // a position.
  if (!item.ok() || !item->Available || !item->DirectPlay) return writeAPIError(w, 404);
  if (!receivers_.Send(req.ReceiverID, req.AssetID, req.PositionMS, epoch).ok()) return writeAPIError(w, 503);
  record("Casting", "SecureCommandRelayed",
         {{"protocol", "AuthenticatedTLS"}, {"receiverClass", "Shield"}, {"outcome", "relayed"}});
  nlohmann::ordered_json body;
  body["accepted"] = true;
  writeJSON(w, 202, body);
}

void Controller::handleWaitCastCommand(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  // The command queue is for TV sessions; any other client gets 403 before its query is read.
  if (auth->Session.ClientType != "tv") return writeAPIError(w, 403);
  auto seconds = castWaitSeconds(r.RawQuery);
  if (!seconds) return writeAPIError(w, 400);
  const auto owner = castOwnerOf(auth->Session);
  auto cmd = receivers_.Wait(r.Context, &owner, std::chrono::seconds(*seconds));
  if (!cmd.ok()) {
    // A poll whose own request ended is no server failure and falls through to the 204. Other
    // errors, such as a full receiver table or a logout, become 503.
    if (!(r.Context.Done() && cmd.error() == r.Context.Err())) return writeAPIError(w, 503);
  } else if (*cmd) {
    return writeJSON(w, 200, nlohmann::ordered_json(**cmd));
  }
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

}  // namespace zelvane::servermode
