// The casting settings and the cast list: a signed-in device reads and
// changes the user's casting switch and consent, lists every cast of the
// epoch and stops one of its own. Also the request records the casting
// endpoints read and the choice of the stream URL's host.
#include <nlohmann/json.hpp>

#include "cast/grants.h"
#include "servermode/api.h"
#include "servermode/cast_glue.h"
#include "servermode/controller.h"
#include "servermode/friendly_name.h"

namespace zelvane::servermode {

namespace {

// A text passes only when CleanFriendlyName gives it back unchanged, so an unclean name is refused
// rather than quietly rewritten. The empty text is accepted before that test because these fields
// are optional.
bool cleanOrEmpty(const std::string& s) { return s.empty() || CleanFriendlyName(s) == s; }

// Letters, digits, "_", "-" and the space.
bool labelText(const std::string& s, std::size_t max) {
  // The limit counts bytes, and exactly max bytes still pass. An empty label passes too, since the
  // loop then has nothing to test.
  if (s.size() > max) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Each known key goes to its own field. A key missing from the body leaves the field at its
// default, so an absent text reads as empty and an absent switch as false; validCastCreateRequest
// then decides which of these are acceptable.
bool readCastCreateRequest(StrictReader& j, castCreateRequest& req) {
  return j.Object([&](std::string_view key) {
    if (key == "mediaId") return j.String(req.MediaID);
    if (key == "receiverIp") return j.String(req.ReceiverIP);
    if (key == "receiverName") return j.String(req.ReceiverName);
    if (key == "receiverManufacturer") return j.String(req.ReceiverManufacturer);
    if (key == "receiverModel") return j.String(req.ReceiverModel);
    if (key == "receiverModelNumber") return j.String(req.ReceiverModelNumber);
    if (key == "receiverSupportsMpegTs") return j.Bool(req.ReceiverSupportsMpegTs);
    if (key == "provider") return j.String(req.Provider);
    if (key == "targetClass") return j.String(req.TargetClass);
    if (key == "evidence") return j.String(req.Evidence);
    if (key == "castAttemptId") return j.String(req.CastAttemptID);
    if (key == "sendRealTitle") return j.Bool(req.SendRealTitle);
    // A key outside the list gives false, the same answer as a value that could not be read. Keys
    // match exactly, so "mediaID" is not "mediaId".
    return false;
  });
}

// The prefix takes 5 bytes, so the lower limit of 12 leaves at least 7 after it: "cast-ab12-9f" is
// just long enough. Upper-case letters are refused.
bool validCastAttemptID(std::string_view id) {
  if (id.size() < 12 || id.size() > 64 || !id.starts_with("cast-")) return false;
  for (char c : id.substr(5)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool validClientRequestID(std::string_view id) {
  // 42 is the 10 bytes of the prefix plus 32 hex digits. The size test comes first, so the loop
  // below sees exactly 32 characters.
  if (id.size() != 42 || !id.starts_with("clientreq-")) return false;
  for (char c : id.substr(10)) {
    if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Stops at the first rule that fails. ReceiverIP and the two switches are not examined, so a true
// result says nothing about the address.
bool validCastCreateRequest(const castCreateRequest& req) {
  if (!cast::hex32(req.MediaID)) return false;
  // An empty attempt id counts as not given and passes; one that is given must have the full
  // shape.
  if (!req.CastAttemptID.empty() && !validCastAttemptID(req.CastAttemptID)) return false;
  if (!cleanOrEmpty(req.ReceiverName)) return false;
  if (!labelText(req.Provider, 32) || !labelText(req.TargetClass, 64) || !labelText(req.Evidence, 16)) return false;
  // These three texts share one rule: at most 64 bytes, and clean or empty. The list holds
  // pointers so that the strings are not copied.
  for (const std::string* s : {&req.ReceiverManufacturer, &req.ReceiverModel, &req.ReceiverModelNumber}) {
    if (s->size() > 64 || !cleanOrEmpty(*s)) return false;
  }
  return true;
}

bool readCastSettingsRequest(StrictReader& j, castSettingsRequest& req) {
  return j.Object([&](std::string_view key) {
    if (key == "enabled") return j.Bool(req.Enabled);
    if (key == "consentGranted") return j.Bool(req.ConsentGranted);
    if (key == "sendRealTitle") return j.Bool(req.SendRealTitle);
    if (key == "lastReceiver") return j.String(req.LastReceiver);
    return false;
  });
}

std::optional<std::string> castHostForReceiver(base::ByteView receiverIP, const std::vector<LANAddress>& eligible) {
  IPv4 v4{};
  if (receiverIP.size() == 4) {
    std::copy(receiverIP.begin(), receiverIP.end(), v4.begin());
  } else if (receiverIP.size() == 16) {
    for (std::size_t i = 0; i < 10; ++i) {
      if (receiverIP[i] != 0) return std::nullopt;
    }
    if (receiverIP[10] != 0xff || receiverIP[11] != 0xff) return std::nullopt;
    std::copy(receiverIP.begin() + 12, receiverIP.end(), v4.begin());
  } else {
    return std::nullopt;
  }
  if (v4[0] == 127 || (v4[0] >= 224 && v4[0] <= 239) || v4 == IPv4{}) return std::nullopt;
  for (const LANAddress& a : eligible) {
    // An all-zero mask would match every receiver, and such an entry would then be chosen for
    // addresses it has no direct route to.
    if (a.Network.Mask == IPv4{}) continue;
    if (!a.Network.Contains(v4) || a.IP == v4) continue;
    return std::to_string(a.IP[0]) + "." + std::to_string(a.IP[1]) + "." + std::to_string(a.IP[2]) + "." +
           std::to_string(a.IP[3]);
  }
  return std::nullopt;
}

// Accepts exactly three segments, compared as raw text without percent-decoding. handleCastStream
// relies on this: after a true result it cuts the token out by position without checking again.
bool castStreamPathShape(std::string_view path) {
  if (!path.starts_with("/")) return false;
  path.remove_prefix(1);
  const std::size_t a = path.find('/');
  if (a == std::string_view::npos || path.substr(0, a) != "cast") return false;
  const std::string_view rest = path.substr(a + 1);
  const std::size_t b = rest.find('/');
  if (b == std::string_view::npos) return false;
  const std::string_view token = rest.substr(0, b);
  const std::string_view last = rest.substr(b + 1);
  if (token.size() != 64 || last.find('/') != std::string_view::npos || !last.starts_with("video.")) return false;
  for (char c : token) {
    if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void Controller::handleCastSettings(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  // The settings are copied under the lock and the reply is built from the copy, so mu is not held
  // while the response is written.
  CastSettings stored;
  {
    base::MutexLock held(mu);
    stored = persisted_.Casting;
  }
  // Consent counts only in the epoch it was given in: consent stored under epoch 4 is shown as not
  // granted once the epoch is 5.
  const CastSettingsView view{stored.Enabled, stored.ConsentGranted && stored.ConsentEpoch == epoch,
                              stored.SendRealTitle, stored.LastReceiver};
  writeJSON(w, 200, nlohmann::ordered_json(view));
}

void Controller::handleUpdateCastSettings(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, true);
  if (!auth) return;
  // The body replaces the settings as a whole. A key left out keeps its default here and is passed
  // on as such, so {"enabled":true} alone also clears the consent, the title switch and the last
  // receiver.
  castSettingsRequest req;
  if (!decodeJSON(r, [&](StrictReader& j) { return readCastSettingsRequest(j, req); })) return writeAPIError(w, 400);
  if (!cleanOrEmpty(req.LastReceiver)) return writeAPIError(w, 400);
  // The user's casting consent is a setting: the Family Library may not
  // change it.
  if (auth->Session.Scope == kScopeFamily) return writeAPIError(w, 403);
  // The reply carries what the update returned, not the request.
  auto updated = UpdateCastingSettings({req.Enabled, req.ConsentGranted, req.SendRealTitle, req.LastReceiver});
  if (!updated.ok()) return writeAPIError(w, 503);
  writeJSON(w, 200, nlohmann::ordered_json(*updated));
}

void Controller::handleListCastSessions(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  // Starting from an explicit array makes an epoch without casts answer "items": [] instead of
  // null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& v : casts_.Snapshot(epoch)) items.push_back(v);
  nlohmann::ordered_json body;
  body["items"] = std::move(items);
  writeJSON(w, 200, body);
}

void Controller::handleStopCast(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, true);
  if (!auth) return;
  // A stop request takes no body. "Content-Length: 0" is accepted, but any Transfer-Encoding is
  // refused, even when no bytes arrived.
  if (!r.Body.empty() || r.BodyTooLarge || r.Header.Has("Transfer-Encoding") ||
      (r.Header.Has("Content-Length") && r.Header.Get("Content-Length") != "0")) {
    return writeAPIError(w, 400);
  }
  // Needs a path that begins with this prefix; whatever follows it is taken as the id.
  const std::string id = r.Path.substr(std::string_view("/api/v1/cast/sessions/").size());
  const auto owner = castOwnerOf(auth->Session);
  // The lookup takes the session's owner record along with the id, and every failure gives the
  // same 404, so the reply does not tell a missing cast from one that belongs to someone else.
  auto grant = casts_.AcquireOwned(id, &owner);
  if (!grant.ok()) return writeAPIError(w, 404);
  casts_.Stop(grant->ID);
  record("Casting", "SessionStopped", {{"protocol", "UPnP"}, {"receiverClass", "BasicTV"}, {"outcome", "stopped"}});
  nlohmann::ordered_json body;
  body["stopped"] = true;
  writeJSON(w, 200, body);
}

}  // namespace zelvane::servermode
