// The sign-ins without a password: device-code pairing (start and poll)
// and PIN recovery.
#include "base/gojson.h"
#include "servermode/api.h"
#include "servermode/controller.h"
#include "servermode/identifiers.h"
#include "servermode/request_bodies.h"

namespace zelvane::servermode {

namespace {

// Turns sign-in attempts that carry no password into store calls and JSON answers. Pairing spans
// two handlers that share the pairing store: start files a request and returns its id and code,
// and repeated polls with that id then claim it once it has been approved, which opens a session
// and issues a device credential. PIN recovery is one handler that forwards its fields to the
// session store and maps a refusal to a status and code. The handlers check the body before
// calling a store and pass on the epoch they were given.
struct pinProblem {
  int status;
  const char* code;
};

// Tests the error against each known cause in turn. Whatever matches none of them becomes a 503,
// so a new store error reads as a temporary outage until it gets a row here.
pinProblem pinRecoveryProblem(const base::Error& e) {
  if (base::Is(e, ErrPinRateLimited)) return {429, "pin_rate_limited"};
  if (base::Is(e, ErrPinRejected)) return {403, "pin_rejected"};
  if (base::Is(e, ErrPinAttemptLimit)) return {401, "pin_attempt_limit"};
  if (base::Is(e, ErrPinRecoveryRevoked)) return {401, "pin_recovery_revoked"};
  if (base::Is(e, ErrPinRecoveryExpired) || base::Is(e, ErrUnauthorised)) return {401, "pin_recovery_expired"};
  if (base::Is(e, ErrInvalidRequest)) return {400, "invalid_request"};
  return {503, "pin_recovery_unavailable"};
}

}  // namespace

void Controller::handlePairingStart(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  pairingStartRequest start;
  const bool decoded = decodeJSON(r, [&](StrictReader& j) { return readPairingStartRequest(j, start); });
  // These are references into start, not copies, so start must outlive their last use further
  // down.
  const std::string& deviceID = start.DeviceID;
  const std::string& deviceName = start.DeviceName;
  const std::string& clientType = start.ClientType;
  std::optional<DecodeCapabilities>& capabilities = start.Capabilities;
  // The decode result comes first, so half-read fields are never judged. The type is checked again
  // because validClient also accepts others, such as "tv". An absent report fails here too, which
  // the dereference of capabilities below relies on.
  if (!decoded || !validClient(deviceID, deviceName, clientType) || clientType != "headset" ||
      !validDecodeCapabilities(capabilities)) {
    return writeAPIError(w, 400);
  }
  // Has to run before Create, whose argument moves the report out of capabilities.
  recordDecodeProfile(authority_, clientType, deviceID, capabilities);
  auto req = pairings_.Create(deviceID, deviceName, "headset", r.Connection.Remote.Host(),
                              std::make_shared<const DecodeCapabilities>(std::move(*capabilities)), epoch);
  if (!req.ok()) return writeAPIError(w, 503);
  SecretText body;
  bool first = true;
  appendSecretMember(body, first, "pairingId", req->ID);
  appendSecretMember(body, first, "deviceCode", req->Code);
  appendSecretMember(body, first, "status", req->Status);
  // The leading comma is right only because members were already written above. The 300 seconds
  // match the age at which the pairing store expires a request.
  body.Append(",\"expiresInSeconds\":300,\"intervalSeconds\":2}");
  writeSecretJSON(w, 201, body);
  const std::string correlation = diagnosticCorrelation(deviceID);
  record("Pairing", "Requested", {{"clientType", "headset"}, {"deviceCorrelation", correlation}});
  record("Pairing", "CodeGenerated", {{"clientType", "headset"}, {"expiresInSeconds", 300}});
}

void Controller::handlePairingPoll(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  pairingPollRequest body;
  const bool decoded = decodeJSON(r, [&](StrictReader& j) { return readPairingPollRequest(j, body); });
  std::string& pairingID = body.PairingID;
  const std::string& deviceID = body.DeviceID;
  if (!decoded || !isPlaybackID(pairingID) || !validDeviceID(deviceID)) return writeAPIError(w, 400);
  const std::string correlation = diagnosticCorrelation(deviceID);
  // A successful claim uses the request up, so if a later step fails, the device has to start a
  // new pairing.
  auto claimed = pairings_.Claim(pairingID, deviceID, epoch);
  // Wiped as soon as the claim is done, ahead of every return below; nothing after this may read
  // pairingID.
  base::Wipe(pairingID);
  if (!claimed.ok()) {
    const base::Error& e = claimed.error();
    if (base::Is(e, ErrPairingPending)) {
      // This JSON body shadows the request body of the same name, to which deviceID still refers.
      nlohmann::ordered_json body;
      body["status"] = "pending";
      body["intervalSeconds"] = 2;
      return writeJSON(w, 202, body);
    }
    if (base::Is(e, ErrPairingDenied)) {
      record("Pairing", "DeniedClaim", {{"deviceCorrelation", correlation}});
      return writeErrorBody(w, 403, "pairing_denied", "pairing was not approved");
    }
    record("Pairing", base::Is(e, ErrPairingExpired) ? "Expired" : "ClaimRejected",
           {{"deviceCorrelation", correlation}});
    // Expired, already claimed and otherwise refused requests share this one answer; only the
    // diagnostic record tells expiry apart.
    return writeErrorBody(w, 410, "pairing_expired", "pairing expired or was already used");
  }
  // The run is checked again after the claim, so a server that has stopped or moved to another
  // epoch opens no session.
  const auto snap = runningSnapshot();
  if (!snap->Running || snap->Epoch != epoch) return writeAPIError(w, 503);
  if (!authority_->IsUnlocked(epoch)) return writeLocked(w);
  // Full scope is the default, narrowed only when the authority offers the extension that reports
  // an active scope.
  LibraryScope scope = kScopeFull;
  if (auto* active = HostExtension<ActiveLibraryScopeAuthority>(authority_)) scope = active->ActiveLibraryScope();
  auto session = sessions_.CreateClientScopedSource(claimed->DeviceID, claimed->DeviceName, claimed->ClientType,
                                                    r.Connection.Remote.Host(), claimed->Capabilities, epoch, scope,
                                                    connectionSource(r.Connection.Remote, r.Connection.Local));
  if (!session.ok()) return writeErrorBody(w, 503, "session_unavailable", "server could not create a session");
  auto credential = addTrustedDevice(claimed->DeviceID, claimed->DeviceName, claimed->ClientType, scope);
  // The session already exists by now, so it is logged out again. Otherwise it would stay live and
  // take up one of the device's places though the client never got its token.
  if (!credential.ok()) {
    sessions_.Logout(session->Token.text());
    return writeAPIError(w, 503);
  }
  markReachable();
  issueSessionResponse(w, *session, credential->text());
  record("Pairing", "Completed", {{"clientType", claimed->ClientType}, {"deviceCorrelation", correlation}});
  record("Device", "CredentialIssued", {{"clientType", claimed->ClientType}, {"deviceCorrelation", correlation}});
  record("Session", "CreatedFromPairing", {{"clientType", claimed->ClientType}});
}

void Controller::handlePinRecovery(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  pinRecoveryRequest in;
  const bool decoded = decodeJSON(r, [&](StrictReader& j) { return readPinRecoveryRequest(j, in); });
  // The destructor wipes the key on every way out, including the failed decode just below.
  struct wipeKey {
    std::string& k;
    ~wipeKey() { base::Wipe(k); }
  } wiped{in.Key};
  if (!decoded) return writeAPIError(w, 400);
  PinRecoveryFields req;
  req.Action = std::move(in.Action);
  req.ID = std::move(in.ID);
  // Copied while its neighbours are moved, so in.Key keeps its contents for the first guard to
  // wipe and the copy gets a guard of its own.
  req.Key = in.Key;
  req.Anchor = std::move(in.Anchor);
  req.Operation = std::move(in.Operation);
  req.Proof = std::move(in.Proof);
  req.Credential = SecretBytes(std::move(in.Credential));
  struct wipeCopy {
    std::string& k;
    ~wipeCopy() { base::Wipe(k); }
  } wipedCopy{req.Key};
  std::optional<Authenticated> caller;
  // These three actions act for a signed-in session. Others, such as lock, recover and disable, go
  // on with a null caller and rest on the fields of the request itself.
  if (req.Action == "enrol" || req.Action == "anchor" || req.Action == "ack") {
    caller = authenticateRequest(w, r, epoch, true);
    // Returns without writing anything more to the response.
    if (!caller) return;
  }
  auto res = sessions_.pinRequest(caller ? &caller->Session : nullptr, epoch, req);
  if (!res.ok()) {
    const pinProblem p = pinRecoveryProblem(res.error());
    record("Authentication", "PinRecoveryRejected", {{"reason", p.code}});
    return writeErrorBody(w, p.status, p.code, "PIN recovery was not accepted");
  }
  record("Authentication", "PinRecoveryOperation", {{"action", req.Action}});
  SecretText body;
  bool first = true;
  if (!res->ID.empty()) appendSecretMember(body, first, "id", res->ID);
  if (!res->Credential.empty()) appendSecretMember(body, first, "credential", res->Credential.text());
  if (!res->Anchor.empty()) appendSecretMember(body, first, "anchor", res->Anchor);
  if (!res->Challenge.empty()) appendSecretMember(body, first, "challenge", res->Challenge);
  if (res->RemainingMs != 0) {
    // The flag tells whether the opening brace is already out, so whichever member comes first
    // writes "{" and later ones a comma. With only remainingMs set, the body is {"remainingMs":n}.
    body.Append(first ? "{" : ",");
    first = false;
    body.Append("\"remainingMs\":" + std::to_string(res->RemainingMs));
  }
  if (res->Session) {
    const AccessSession& s = *res->Session;
    body.Append(first ? "{" : ",");
    first = false;
    body.Append("\"session\":");
    // The nested object needs its own flag, since the outer one is already false here.
    bool inner = true;
    appendSecretMember(body, inner, "deviceId", s.DeviceID);
    appendSecretMember(body, inner, "csrfToken", s.CSRFToken.text());
    body.Append(",\"expiresInSeconds\":900");
    appendSecretMember(body, inner, "libraryScope", s.Scope);
    appendSecretMember(body, inner, "accessToken", s.Token.text());
    body.Append("}");
  }
  // An answer with no members at all, as after disable, still has to be valid JSON, hence the
  // "{}".
  body.Append(first ? "{}" : "}");
  writeSecretJSON(w, 200, body);
}

}  // namespace zelvane::servermode
