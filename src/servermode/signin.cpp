// The door of the LAN server: the public identity document, the password
// login, the reconnect of a trusted device, logout, the session and server
// summaries, the per-request session check, and the trusted-device records.
#include <cstdio>
#include <set>

#include "base/gojson.h"
#include "base/secret.h"
#include "servermode/api.h"
#include "servermode/build_info.h"
#include "servermode/controller.h"
#include "servermode/identifiers.h"
#include "servermode/request_bodies.h"

namespace zelvane::servermode {

namespace {

// Sent to clients by handleServer and handlePublic as information; the handlers below make no
// comparison against it.
constexpr char kMinimumClientVersion[] = "0.6.0-quarn6";
// Lifetime of the trust and device cookies: 24 × 365 = 8760 hours, or 365 days, counted again from
// each response that sets them.
constexpr auto kTrustLifetime = std::chrono::hours(24 * 365);

// Both the public document and the signed-in server summary take their capabilities from here, so
// a client sees the same set before and after login.
nlohmann::ordered_json capabilitiesDocument() {
  nlohmann::ordered_json c;
  c["directPlay"] = true;
  c["transcoding"] = false;
  c["headsetCompatiblePlayback"] = true;
  c["remoteMutation"] = true;
  c["sharedVault"] = true;
  c["casting"] = true;
  c["savedMoments"] = true;
  c["skipScenes"] = true;
  c["thumbnailFrames"] = true;
  c["subtitles"] = true;
  c["images"] = true;
  c["playlists"] = true;
  return c;
}

// A timeout can surface in two forms, the authority's own error or the context's deadline error.
// Both have to be treated alike, or one of them would be reported as a plain unavailability.
bool timedOut(const base::Error& e) {
  return base::Is(e, ErrAuthenticationTimedOut) || base::Is(e, base::ErrDeadlineExceeded);
}

// Gives the word for the trace stage. Unlike errorCategory and authenticationProblem it also
// accepts an empty error, which means the password was verified.
std::string authenticationOutcome(const base::Error& e) {
  if (!e) return "verified";
  if (base::Is(e, ErrAuthenticationFailed)) return "rejected";
  if (base::Is(e, ErrUnavailable)) return "locked";
  if (timedOut(e)) return "timed_out";
  return "unavailable";
}

// Expects a real error: an empty one would fall through to "Unavailable". Its branches run
// parallel to authenticationProblem, so a new kind of error needs a case in both if the log and
// the answer are to agree.
std::string errorCategory(const base::Error& e) {
  if (base::Is(e, ErrAuthenticationFailed)) return "InvalidCredentials";
  if (base::Is(e, ErrUnavailable)) return "Locked";
  if (timedOut(e)) return "TimedOut";
  return "Unavailable";
}

// The pointers refer to string literals, so a problem can be copied and returned freely.
struct problem {
  int status;
  const char* code;
  const char* text;
};

// Turns a failed check into the client's answer. An error not recognised here becomes a 503, so a
// fault on the host is not mistaken for a wrong password.
problem authenticationProblem(const base::Error& e) {
  if (base::Is(e, ErrAuthenticationFailed)) return {401, "invalid_credentials", "credentials were not accepted"};
  if (base::Is(e, ErrUnavailable)) return {423, "server_locked", "server is locked; unlock it on the host"};
  if (timedOut(e)) return {503, "authentication_timeout", "authentication timed out"};
  return {503, "server_unavailable", "server unavailable"};
}

// Moves the value out of the optional, which stays engaged but holds a moved-from object. Anything
// that still needs the request's capabilities must therefore run before this. Absent capabilities
// give a null pointer.
std::shared_ptr<const DecodeCapabilities> shared(std::optional<DecodeCapabilities>& c) {
  if (!c) return nullptr;
  return std::make_shared<const DecodeCapabilities>(std::move(*c));
}

// For these client types a request without valid decode capabilities is refused; for the others
// their absence or content is not checked at login or reconnect.
bool needsCapabilities(const std::string& clientType) { return clientType == "headset" || clientType == "tv"; }

}  // namespace

// Follows one login through its stages, for the host's diagnostics.
struct Controller::authenticationTrace {
  // Not owned; the trace lives on the handler's stack and is used while the controller is running
  // that handler.
  Controller* c;
  std::string id;
  base::SteadyTime start;

  // Takes the fields by value and adds its three common keys last, so a caller's field named
  // requestId, stage or elapsedMs would be overwritten. Elapsed time runs from the start of the
  // request, not from the previous stage.
  void stage(const std::string& name, diagnostics::Fields fields = {}) {
    fields["requestId"] = id;
    fields["stage"] = name;
    fields["elapsedMs"] = c->clock_->MillisSince(start);
    c->record("Authentication", "RequestStage", std::move(fields));
  }
};

// The gate that protected handlers call first. An empty result means the refusal has already been
// written, so the caller must return without writing anything more. Pass mutation as true for
// requests that change state, which adds the CSRF check for cookie callers.
std::optional<Controller::Authenticated> Controller::authenticateRequest(ResponseWriter& w, const Request& r,
                                                                          std::uint64_t epoch, bool mutation) {
  RequestCredential credential = requestCredential(r);
  std::string& token = credential.Token;
  const bool cookie = credential.Cookie;
  // Wipes the presented token on every way out. It works on a reference into the credential, so
  // the original text is cleared and not a copy.
  struct wipe {
    std::string& s;
    ~wipe() { base::Wipe(s); }
  } wiped{token};
  // Comes before the token lookup, so while the server is locked the client is told that, whatever
  // token it sent.
  if (authority_ == nullptr || !authority_->IsUnlocked(epoch)) {
    record("Authentication", "ProtectedRequestRejected", {{"reason", "Locked"}});
    writeLocked(w);
    return std::nullopt;
  }
  auto session = sessions_.Authenticate(token, epoch);
  // The credential must arrive the way the session was issued: a browser session's token sent as a
  // bearer is refused, and so is a bearer session's token sent in a cookie. The ok() test has to
  // come first, since the session can be read only on success.
  if (!session.ok() || session->Browser != cookie) {
    record("Authentication", "ProtectedRequestRejected", {{"credentialKind", cookie ? "browser-cookie" : "bearer"}});
    writeErrorBody(w, 401, "session_expired", "session expired, was revoked, or is missing");
    return std::nullopt;
  }
  // Browsers attach cookies by themselves, so a cookie alone does not show that the page meant to
  // send the request; the session's CSRF token has to match as well. Bearer callers add their
  // token deliberately and skip this.
  if (mutation && cookie && !validBrowserMutation(r, session->CSRFToken.text())) {
    // Not the generic 403: the client learns its request was malformed.
    writeErrorBody(w, 403, "invalid_request", "request failed");
    return std::nullopt;
  }
  // The session is moved out here, so from this line on it must be read through out.Session.
  Authenticated out{std::move(*session), {}};
  out.Ctx = WithLibraryScope(r.Context, out.Session.Scope == kScopeFamily ? kScopeFamily : kScopeFull);
  return out;
}

// Shared by login and reconnect. Browsers receive their session token and trust credential as
// cookies and not in the body; other clients receive them in the body. An empty credential means
// there is no trust to hand out.
void Controller::issueSessionResponse(ResponseWriter& w, const AccessSession& s, std::string_view credential) {
  SecretText body;
  bool first = true;
  appendSecretMember(body, first, "deviceId", s.DeviceID);
  appendSecretMember(body, first, "csrfToken", s.CSRFToken.text());
  // The literal starts with a comma because members have already been written before it. 900
  // seconds is the store's idle limit, 15 × 60, and must change together with SessionStore::kIdle.
  body.Append(",\"expiresInSeconds\":900");
  appendSecretMember(body, first, "libraryScope", s.Scope);
  if (s.Browser) {
    // One wall reading serves all the cookies, so the trust and device cookies expire at the same
    // moment. Reconnect needs both of them.
    const auto now = clock_->WallNow();
    setCookie(w, kSessionCookie, s.Token.text(), std::chrono::seconds(0), now);
    if (!credential.empty()) {
      setCookie(w, kTrustCookie, credential, kTrustLifetime, now);
      setCookie(w, kDeviceCookie, s.DeviceID, kTrustLifetime, now);
    }
  } else {
    appendSecretMember(body, first, "accessToken", s.Token.text());
    if (!credential.empty()) appendSecretMember(body, first, "trustCredential", credential);
  }
  body.Append("}");
  writeSecretJSON(w, 200, body);
}

// Enrols a device and returns the credential's text, while the record keeps only the verifier. It
// works on a copy of the state, saves it, and publishes it in memory after the save succeeds, so a
// failed save leaves the list as it was.
base::Result<SecretBytes> Controller::addTrustedDevice(const std::string& deviceID, const std::string& name,
                                                       const std::string& clientType, const LibraryScope& scope) {
  auto credential = GenerateCredential(random_);
  if (!credential.ok()) return credential.error();
  // Held from the copy to the publication, so another writer that takes saveMu cannot save in
  // between and have its change overwritten by this older copy. The order is saveMu first, then
  // mu.
  base::MutexLock saving(saveMu);
  PersistedState next;
  StateStore* store = nullptr;
  {
    // mu covers just the copy and is released before the save, so readers of the state are not
    // held up by the disk.
    base::MutexLock lock(mu);
    if (!unlocked_ || !store_) return ErrUnavailable;
    store = store_.get();
    next = persisted_;
  }
  const std::int64_t now = clock_->NowUnixMilli();
  TrustedDevice fresh;
  fresh.ID = deviceID;
  fresh.Name = name;
  fresh.ClientType = clientType;
  fresh.Verifier = credential->Verifier;
  fresh.CreatedUnixMS = now;
  fresh.LibraryScope = scope;
  bool matched = false;
  // Enrolling a known ID again replaces its whole record, verifier included, so the credential
  // issued earlier no longer matches.
  for (auto& d : next.Trusted) {
    if (d.ID == deviceID) {
      d = fresh;
      matched = true;
    }
  }
  if (!matched) {
    // The limit applies to new IDs only; a device already listed can be enrolled again when the
    // list is full. Revoked records still in the list count towards it.
    if (next.Trusted.size() >= kMaxTrustedDevices) return ErrRefused;
    next.Trusted.push_back(fresh);
  }
  // The store is only replaced or cleared holding saveMu, which this holds.
  if (auto st = store->Save(next); !st.ok()) return st.error();
  base::MutexLock lock(mu);
  // The server may have been locked while the save ran without mu, so the state is checked again
  // before the copy is published.
  if (!unlocked_ || store_.get() != store) return ErrUnavailable;
  persisted_ = std::move(next);
  return std::move(credential->Text);
}

// Finds the record that accepts this credential, notes its use, and returns the name and scope
// stored at enrolment. An empty result covers a locked server, an unknown or revoked device, a
// different client type and a wrong credential alike.
std::optional<Controller::trustedMatch> Controller::verifyTrustedDevice(const std::string& deviceID,
                                                                        const std::string& clientType,
                                                                        std::string_view credential) {
  // A credential of any other length cannot match, so it is turned away before either lock is
  // taken.
  if (credential.size() != 64) return std::nullopt;
  base::MutexLock saving(saveMu);
  PersistedState next;
  StateStore* store = nullptr;
  trustedMatch match;
  {
    base::MutexLock lock(mu);
    if (!unlocked_ || !store_) return std::nullopt;
    TrustedDevice* found = nullptr;
    for (auto& d : persisted_.Trusted) {
      // A record without a client type accepts any type. The verifier test stands last, so it runs
      // only for a record that passed the cheaper comparisons.
      if (d.ID == deviceID && d.RevokedUnixMS == 0 && (d.ClientType.empty() || d.ClientType == clientType) &&
          VerifyTrustCredential(credential, d.Verifier)) {
        found = &d;
        break;
      }
    }
    if (found == nullptr) return std::nullopt;
    // Kept in memory also when the save below fails.
    found->LastUsedUnixMS = clock_->NowUnixMilli();
    // A record with no scope counts as full access. Name and scope are copied because the pointer
    // into the list must not be used once mu is released.
    match = {found->Name, found->LibraryScope.empty() ? LibraryScope(kScopeFull) : found->LibraryScope};
    store = store_.get();
    // Copied after the time of use is set, so the saved state carries it.
    next = persisted_;
  }
  (void)store->Save(next);
  return match;
}

// Looks at the ID and revocation alone, not the client type or any credential. It reports trust
// for display and must not be used to grant access.
bool Controller::deviceTrusted(const std::string& deviceID) const {
  base::MutexLock lock(mu);
  for (const auto& d : persisted_.Trusted) {
    if (d.ID == deviceID && d.RevokedUnixMS == 0) return true;
  }
  return false;
}

// Called once a login or reconnect has produced a session. If the server has left "Running" in the
// meantime, nothing is recorded.
void Controller::markReachable() {
  base::MutexLock lock(mu);
  if (state_ != "Running") return;
  reachability_ = "Verified by remote connection";
  lastReachable_ = clock_->WallNow();
}

// Runs the password login. Cheap refusals come first: rate limit, parsing, client fields, origin,
// lock state. The password check then runs apart from the handler under a deadline, and the
// server's state is checked again before a session is issued.
void Controller::handleLogin(ResponseWriter& out, const Request& r, std::uint64_t epoch) {
  // Sixteen hex digits and the terminator. If the counter stood at 41, the ID is 000000000000002a.
  char traceID[17];
  std::snprintf(traceID, sizeof traceID, "%016llx", static_cast<unsigned long long>(authSequence_.fetch_add(1) + 1));
  authenticationTrace trace{this, traceID, clock_->SteadyNow()};
  out.Header().Set("X-Zelvane-Request-ID", trace.id);
  firstWriteResponse w(out, [&trace](std::size_t n) { trace.stage("response_written", {{"responseBytes", n}}); });
  trace.stage("request_accepted");
  // Declared after the trace and the response wrapper, so it is destroyed before them and can
  // still record the final stage on every return.
  struct completed {
    authenticationTrace& t;
    ~completed() { t.stage("request_completed"); }
  } done{trace};
  auto answer = [&](int status, std::string_view code, std::string_view text) {
    trace.stage("response_serialised", {{"status", status}, {"code", std::string(code)}});
    writeErrorBody(w, status, code, text);
  };
  const std::string source = r.Connection.Remote.Host();
  if (!authLimiter_.Allow(source)) return answer(429, "rate_limited", "try again later");

  loginRequest req;
  const bool decoded = decodeJSON(r, [&](StrictReader& j) { return readLoginRequest(j, req); });
  if (!decoded) {
    authLimiter_.Failure(source);
    trace.stage("request_rejected", {{"reason", "invalid_json_or_content_type"}});
    return answer(400, "invalid_request", "request failed");
  }
  trace.stage("json_parsed");
  // Schema version 0 is accepted as well as 1, and the trace below reports both as 1.
  if ((req.SchemaVersion != 0 && req.SchemaVersion != 1) || !validClient(req.DeviceID, req.DeviceName, req.ClientType) ||
      (needsCapabilities(req.ClientType) && !validDecodeCapabilities(req.Capabilities))) {
    authLimiter_.Failure(source);
    trace.stage("request_rejected", {{"reason", "unsupported_schema_or_client"}});
    return answer(400, "invalid_request", "request failed");
  }
  trace.stage("schema_validated", {{"schemaVersion", 1}, {"clientType", req.ClientType}});
  trace.stage("client_fields_validated", {{"clientType", req.ClientType}});
  if (req.ClientType == "browser" && !validBrowserMutation(r, "")) {
    trace.stage("request_rejected", {{"reason", "browser_origin"}});
    return answer(400, "invalid_request", "request failed");
  }
  const bool unlocked = authority_ != nullptr && authority_->IsUnlocked(epoch);
  trace.stage("server_state_checked", {{"unlocked", unlocked}});
  if (!unlocked) {
    // No password was checked, so the attempt is not counted against the source.
    authLimiter_.Success(source);
    record("Authentication", "Failed",
           {{"requestId", trace.id}, {"clientType", req.ClientType}, {"errorCategory", "Locked"}});
    return answer(423, "server_locked", "server is locked; unlock it on the host");
  }
  record("Authentication", "Attempt",
         {{"requestId", trace.id}, {"clientType", req.ClientType}, {"credentialPresent", !req.Password.empty()}});
  if (req.Password.empty()) {
    authLimiter_.Failure(source);
    record("Authentication", "Failed",
           {{"requestId", trace.id}, {"clientType", req.ClientType}, {"errorCategory", "InvalidCredentials"}});
    return answer(401, "invalid_credentials", "credentials were not accepted");
  }
  // Takes one slot without ever going below zero. A failed exchange reloads the count: with one
  // slot left, two logins may both read 1, one swaps it to 0, and the other then reads 0, leaves
  // the loop and is answered 429.
  int free = authSlots_.load();
  while (free > 0 && !authSlots_.compare_exchange_weak(free, free - 1)) {
  }
  if (free <= 0) return answer(429, "rate_limited", "try again later");

  // The check's one-place result; it wakes the handler once posted.
  struct checkResult {
    base::Mutex mu;
    bool posted GUARDED_BY(mu) = false;
    LibraryScope scope GUARDED_BY(mu);
    base::Error err GUARDED_BY(mu);
  };
  // Shared with the check because the handler may give up at the deadline and return while the
  // check is still running.
  auto result = std::make_shared<checkResult>();
  auto [deadline, cancelDeadline] = base::WithTimeout(r.Context, authTimeout_);
  struct cancelAtEnd {
    base::CancelFunc f;
    ~cancelAtEnd() { f(); }
  } endDeadline{cancelDeadline};
  // A child context, so that waking the handler does not cancel the deadline itself.
  // deadline.Err() can then still tell a timeout from a cancelled request.
  auto [wait, wake] = base::WithCancel(deadline);
  // The check gets its own copy, since the handler clears the request's password without waiting
  // for a check that overruns.
  auto password = std::make_shared<base::SecretBuffer>(req.Password.Clone());
  // Everything the check needs is captured by value or shared, apart from the controller, which
  // must outlive it. The slot is given back here and not by the handler, so a check that outlasts
  // its request still counts against the limit.
  startCheck([this, deadline = deadline, password, result, wake = wake, epoch] {
    LibraryScope scope = kScopeFull;
    base::Error err;
    try {
      // An authority that knows library scopes decides which one this password opens. Otherwise
      // the plain check is used and the scope stays full.
      if (auto* scoped = HostExtension<ScopedPasswordAuthority>(authority_)) {
        auto got = scoped->AuthenticateLibraryScope(deadline, password->view(), epoch);
        if (got.ok()) {
          scope = *got;
        } else {
          err = got.error();
        }
      } else if (auto st = authority_->VerifyPassword(deadline, password->view(), epoch); !st.ok()) {
        err = st.error();
      }
    } catch (...) {
      // An exception becomes an ordinary error so that the steps below still run; otherwise the
      // slot would stay taken and the handler would wait until its deadline.
      err = ErrRefused;
    }
    password->Clear();
    // Returned before the result is posted, so a client that retries at once is not refused
    // because of its own finished check.
    authSlots_.fetch_add(1);
    {
      base::MutexLock lock(result->mu);
      result->posted = true;
      result->scope = std::move(scope);
      result->err = std::move(err);
    }
    // Must follow the posting. Woken earlier, the handler could find nothing posted and answer 503
    // although the password was right.
    wake();
  });
  trace.stage("password_verification_started", {{"timeoutMs", static_cast<std::int64_t>(authTimeout_.count())}});
  while (!wait.Done()) wait.WaitFor(std::chrono::hours(1));
  req.Password.Clear();

  bool posted = false;
  LibraryScope scope;
  base::Error err;
  {
    base::MutexLock lock(result->mu);
    posted = result->posted;
    scope = result->scope;
    err = result->err;
  }
  // Decided by the result and not by the deadline, so a check that finishes just as time runs out
  // is still honoured.
  if (!posted) {
    const std::string outcome = base::Is(deadline.Err(), base::ErrDeadlineExceeded) ? "TimedOut" : "Cancelled";
    trace.stage("password_verification_aborted", {{"outcome", outcome}});
    record("Authentication", "Failed",
           {{"requestId", trace.id}, {"clientType", req.ClientType}, {"errorCategory", outcome}});
    if (outcome == "TimedOut") return answer(503, "authentication_timeout", "authentication timed out");
    return answer(503, "server_unavailable", "server unavailable");
  }
  trace.stage("password_verification_completed", {{"outcome", authenticationOutcome(err)}});
  if (err) {
    // Only a rejected password counts as a failure; a timeout or a server that locked meanwhile is
    // not held against the client.
    if (base::Is(err, ErrAuthenticationFailed)) {
      authLimiter_.Failure(source);
    } else {
      authLimiter_.Success(source);
    }
    record("Authentication", "Failed",
           {{"requestId", trace.id}, {"clientType", req.ClientType}, {"errorCategory", errorCategory(err)}});
    const problem p = authenticationProblem(err);
    return answer(p.status, p.code, p.text);
  }
  authLimiter_.Success(source);
  // The check took time, during which the server may have stopped, restarted or locked. A login
  // begun under epoch 3 must not get a session if the snapshot now shows epoch 4.
  const auto snap = runningSnapshot();
  if (!snap->Running || snap->Epoch != epoch) return answer(503, "server_unavailable", "server unavailable");
  if (!authority_->IsUnlocked(epoch)) return answer(423, "server_locked", "server is locked; unlock it on the host");

  trace.stage("session_creation_started");
  // Has to come before the session is created, because shared() empties the request's
  // capabilities.
  recordDecodeProfile(authority_, req.ClientType, req.DeviceID, req.Capabilities);
  auto session = sessions_.CreateClientScopedSource(req.DeviceID, req.DeviceName, req.ClientType, source,
                                                    shared(req.Capabilities), epoch, scope,
                                                    connectionSource(r.Connection.Remote, r.Connection.Local));
  if (!session.ok()) return answer(503, "session_unavailable", "server could not create a session");
  trace.stage("session_created");
  // Marks the stored session as opened with the password. Reconnect does not do this, so the two
  // kinds can be told apart.
  sessions_.markFullAuthentication(session->Token.text());
  SecretBytes credential;
  if (req.Remember) {
    auto issued = addTrustedDevice(req.DeviceID, req.DeviceName, req.ClientType, scope);
    if (!issued.ok()) {
      // The client asked to be remembered and cannot be, so the new session is ended; otherwise it
      // would stay alive with nobody holding its token.
      sessions_.Logout(session->Token.text());
      return answer(503, "server_unavailable", "server unavailable");
    }
    credential = std::move(*issued);
  }
  markReachable();
  trace.stage("response_serialised", {{"status", 200}, {"code", "success"}});
  issueSessionResponse(w, *session, credential.text());
  const diagnostics::Fields fields{{"requestId", trace.id}, {"clientType", req.ClientType}, {"trusted", req.Remember}};
  record("Authentication", "Succeeded", fields);
  record("Session", "Created", fields);
}

// Opens a session for a trusted device without the password. Scope comes from the stored record,
// so the request cannot ask for a wider one.
void Controller::handleReconnect(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  reconnectRequest req;
  const bool decoded = decodeJSON(r, [&](StrictReader& j) { return readReconnectRequest(j, req); });
  if (!decoded) return writeAPIError(w, 400);
  SecretBytes credential(std::move(req.TrustCredential));
  // For a browser, the credential and device ID come from its cookies and replace whatever the
  // body held.
  if (req.ClientType == "browser") {
    if (!validBrowserMutation(r, "")) return writeAPIError(w, 400);
    auto trust = cookieValue(r, kTrustCookie);
    auto device = cookieValue(r, kDeviceCookie);
    if (!trust || !device) {
      // The trust cookie may be present without the device cookie, and its text must be wiped on
      // this path too.
      if (trust) base::Wipe(*trust);
      return writeErrorBody(w, 401, "trust_rejected", "trusted device credential was rejected");
    }
    credential = SecretBytes::Of(*trust);
    base::Wipe(*trust);
    req.DeviceID = std::move(*device);
  }
  // Runs after the cookies are read, so a device ID taken from a cookie is validated like one from
  // the body.
  if (!validClient(req.DeviceID, req.DeviceName, req.ClientType) ||
      (needsCapabilities(req.ClientType) && !validDecodeCapabilities(req.Capabilities))) {
    return writeAPIError(w, 400);
  }
  auto match = verifyTrustedDevice(req.DeviceID, req.ClientType, credential.text());
  if (!match) {
    record("Authentication", "TrustedDeviceRejected",
           {{"clientType", req.ClientType}, {"deviceCorrelation", diagnosticCorrelation(req.DeviceID)}});
    return writeErrorBody(w, 401, "trust_rejected", "trusted device credential was rejected");
  }
  // A browser keeps the name stored at enrolment; other clients may show a new name for this
  // session, which does not alter the record.
  const std::string name = req.ClientType == "browser" ? match->Name : req.DeviceName;
  recordDecodeProfile(authority_, req.ClientType, req.DeviceID, req.Capabilities);
  auto session = sessions_.CreateClientScopedSource(req.DeviceID, name, req.ClientType, r.Connection.Remote.Host(),
                                                    shared(req.Capabilities), epoch, match->Scope,
                                                    connectionSource(r.Connection.Remote, r.Connection.Local));
  if (!session.ok()) return writeErrorBody(w, 503, "session_unavailable", "server could not create a session");
  markReachable();
  // Passing the credential sets a browser's cookies again, which restarts their 365 days. Other
  // clients already hold theirs, so their answer leaves it out.
  issueSessionResponse(w, *session, req.ClientType == "browser" ? credential.text() : std::string_view());
  record("Authentication", "Reconnected", {{"clientType", req.ClientType}});
  record("Session", "CreatedFromTrust", {{"clientType", req.ClientType}});
}

// Ends this session but keeps the device's trust, so the client can reconnect without the
// password.
void Controller::handleLogout(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, true);
  if (!auth) return;
  // Checked before anything is stopped, so a malformed request leaves the session as it was.
  const bool empty = decodeJSON(r, readEmptyObject);
  if (!empty) return writeAPIError(w, 400);
  // Playback, cast and receiver grants hang off the session's context,
  // which ends here; each store stops them explicitly too.
  playbacks_.StopSession(auth->Session.Token.text());
  casts_.StopSession(auth->Session.Token.text());
  receivers_.StopSession(auth->Session.Token.text());
  sessions_.Logout(auth->Session.Token.text());
  // The trust and device cookies are left in place for a later reconnect.
  clearCookie(w, kSessionCookie);
  nlohmann::ordered_json body;
  body["loggedOut"] = true;
  body["trustRetained"] = deviceTrusted(auth->Session.DeviceID);
  writeJSON(w, 200, body);
  record("Session", "LoggedOut", {{"clientType", auth->Session.ClientType}});
}

// Returns the CSRF token on a plain read, so a browser page that was reloaded and has only its
// cookie can obtain the token its later changes need.
void Controller::handleSession(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  const AccessSession& s = auth->Session;
  SecretText body;
  bool first = true;
  appendSecretMember(body, first, "deviceId", s.DeviceID);
  appendSecretMember(body, first, "deviceName", s.DeviceName);
  body.Append(",\"connected\":true,\"trusted\":");
  body.Append(deviceTrusted(s.DeviceID) ? "true" : "false");
  appendSecretMember(body, first, "csrfToken", s.CSRFToken.text());
  appendSecretMember(body, first, "libraryScope", s.Scope);
  body.Append("}");
  writeSecretJSON(w, 200, body);
}

void Controller::handleServer(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  // Copied out so that mu is released before Status() is called below.
  std::string id, name;
  {
    base::MutexLock lock(mu);
    id = persisted_.Server.ID;
    name = persisted_.Server.FriendlyName;
  }
  // The devices the status counts as connected: a session used within the
  // last minute or a stream open now.
  const std::size_t connected = Status().ConnectedDevices.size();
  nlohmann::ordered_json body;
  body["serverId"] = id;
  body["friendlyName"] = name;
  body["productVersion"] = kProductVersion;
  body["apiMajor"] = 1;
  body["minimumClientVersion"] = kMinimumClientVersion;
  body["capabilities"] = capabilitiesDocument();
  body["currentLibrary"] = "Current host library";
  body["connectedDeviceCount"] = connected;
  writeJSON(w, 200, body);
}

// Answers without a session, since a client needs the identity and fingerprints before it signs
// in. What is added here can be read by anyone who reaches the server.
void Controller::handlePublic(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  nlohmann::ordered_json body;
  std::string runtime;
  {
    base::MutexLock lock(mu);
    body["apiMajor"] = 1;
    body["serverId"] = persisted_.Server.ID;
    body["friendlyName"] = persisted_.Server.FriendlyName;
    // Both fingerprints are empty text when no TLS identity is loaded, so the members are present
    // either way.
    body["serverIdentityFingerprint"] = tlsIdentity_ ? tlsIdentity_->SPKIFingerprint : "";
    body["currentCertificateFingerprint"] = tlsIdentity_ ? tlsIdentity_->CertificateFingerprint : "";
    body["state"] = "Running";
    body["productVersion"] = kProductVersion;
    body["minimumClientVersion"] = kMinimumClientVersion;
    body["capabilities"] = capabilitiesDocument();
    body["tlsHelp"] =
        "This private LAN server uses a self-signed certificate. Confirm the displayed fingerprint with the host "
        "before entering its password.";
    runtime = runtimeMode_;
  }
  // Asked for after mu is released, as it depends on the request's context and may not be quick.
  body["sharedVaultStatus"] = sharedVaultStatus(r.Context, epoch);
  w.Header().Set("X-Zelvane-Build-Commit", BuildCommit());
  w.Header().Set("X-Zelvane-Runtime-Mode", runtime);
  writeJSON(w, 200, body);
}

}  // namespace zelvane::servermode
