/*
 * Drives the joining side of a vault merge against a host. BeginJoinVault probes the host, binds
 * to its offer and derives the pairing code and keys; ConfirmJoinVault reports the user's
 * comparison; VaultJoinStatus polls; AuthenticateJoinVault sends the password once both sides
 * confirmed; CompleteJoinVault swaps sealed key rings. The steps share one session guarded by mu_:
 * each copies what it needs under the lock, calls the host without it, then locks again and checks
 * the offer id before writing back. A session whose terminal reason is set takes no further steps.
 */
#include "vaultprotocol/join.h"

#include "base/bytes.h"
#include "crypto/crypto.h"
#include "servermode/errors.h"
#include "vaultprotocol/identity.h"
#include "vaultprotocol/labels.h"

namespace zelvane::vaultprotocol {

using servermode::ErrVaultOfferUnavailable;
using servermode::SecretText;
using CeremonyStatus = servermode::VaultCeremonyStatus;

namespace {

// One call to the host: the body (none for a GET) through the transport,
// the answer read strictly into the record. 200 decodes; 400 is
// ErrInvalidRequest, 401 ErrAuthenticationFailed, 409
// ErrVaultOfferConsumed, anything else ErrVaultOfferUnavailable. Bodies
// beyond 65,536 bytes either way are ErrInvalidRequest.
template <class T>
base::Status vaultCall(const base::Context& ctx, VaultTransport& t, std::string_view method, std::string_view path,
                       const SecretText* body, bool (*read)(servermode::StrictReader&, T&), T& out) {
  // An oversized request is refused before anything reaches the transport.
  if (body != nullptr && body->size() > servermode::kMaxVaultMessage) return servermode::ErrInvalidRequest;
  auto answer = t.Do(ctx, method, path, body != nullptr ? body->view() : base::ByteView(),
                     servermode::kMaxVaultMessage);
  if (!answer.ok()) return answer.error();
  switch (answer->Status) {
    case 200:
      break;
    case 400:
      return servermode::ErrInvalidRequest;
    case 401:
      return servermode::ErrAuthenticationFailed;
    case 409:
      return servermode::ErrVaultOfferConsumed;
    default:
      return ErrVaultOfferUnavailable;
  }
  // Looked at only after the status, so an oversized 409 still reports a consumed offer. The
  // transport may flag the excess itself, and the body is measured here too.
  if (answer->TooLarge || answer->Body.size() > servermode::kMaxVaultMessage) return servermode::ErrInvalidRequest;
  const std::string_view text(reinterpret_cast<const char*>(answer->Body.data()), answer->Body.size());
  if (!servermode::readVaultRecord(text, read, out)) return servermode::ErrInvalidRequest;
  return {};
}

}  // namespace

// State of one ceremony. While terminal is empty the client and keys are present; wherever
// terminal is set, clearTransportLocked follows under the same lock, so code that has seen an
// empty terminal may use the client.
struct Joiner::session {
  std::shared_ptr<VaultTransport> client;
  ProbedHost endpoint;
  servermode::VaultOfferPublic offer;
  // The offer id decoded from hex to its 32 raw bytes, the form the MACs and sealed packages take;
  // requests carry the text form.
  Bytes idBytes;
  servermode::VaultPublicIdentity local;
  Transcript transcript{};
  std::string pairingCode;
  TransportKeys keys;
  // Kept on the steady clock, so a change of the wall clock during the ceremony does not move it.
  base::SteadyTime deadline{};
  bool confirmed = false, hostConfirmed = false, authenticated = false, mergeStarted = false, completed = false;
  // Empty while the ceremony runs, then the raw reason it ended; viewLocked maps it to the
  // reported words.
  std::string terminal;
  // The host's latest state word, kept to notice changes and to show a merge the host has already
  // begun.
  std::string lastPeerState;
  servermode::VaultMergeSummary summary;
};

namespace {

Bytes transcriptBytes(const Transcript& t) { return Bytes(t.begin(), t.end()); }

// Reduces an error to a coarse word for the event log. Refusals by HTTP status fall under
// "unavailable", since only cancellation and deadlines are told apart.
std::string errorCategory(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled)) return "cancelled";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "timeout";
  return "unavailable";
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const VaultJoinView& v) {
  j = nlohmann::ordered_json::object();
  j["offerId"] = v.OfferID;
  j["hostName"] = v.HostName;
  j["hostDeviceId"] = v.HostDeviceID;
  j["pairingCode"] = v.PairingCode;
  j["expiresUnixMs"] = v.ExpiresUnixMs;
  j["state"] = v.State;
  j["hostConfirmed"] = v.HostConfirmed;
  j["joinerConfirmed"] = v.JoinerConfirmed;
  j["bothConfirmed"] = v.BothConfirmed;
  j["passwordVerified"] = v.PasswordVerified;
  j["mergeStarted"] = v.MergeStarted;
  j["completed"] = v.Completed;
  // The key is left out, not written empty, while the ceremony is still running.
  if (!v.TerminalReason.empty()) j["terminalReason"] = v.TerminalReason;
}

Joiner::Joiner(JoinerLibrary& library, const base::Clock* clock, const crypto::Argon2Params& stretch)
    : lib_(library), clock_(clock != nullptr ? clock : &base::SystemClock()), stretch_(stretch) {}

Joiner::~Joiner() {
  base::MutexLock lock(mu_);
  if (session_) clearTransportLocked(*session_);
}

// The caller holds mu_. A second call does no harm, as the client is already null. Dropping the
// reference does not destroy a transport that a running request still holds through its own
// shared_ptr.
void Joiner::clearTransportLocked(session& s) {
  ClearTransportKeys(&s.keys);
  if (s.client) s.client->CloseIdle();
  s.client.reset();
}

// Returns the session only if it can still take a step. Expiry is noticed here, on use, not by a
// timer: past the deadline, or with the library locked, the session ends as "expired" and its keys
// go. A time exactly equal to the deadline still counts as active. The caller holds mu_, and the
// pointer is good only while it does.
Joiner::session* Joiner::activeLocked() {
  if (!session_ || !session_->terminal.empty()) return nullptr;
  if (clock_->SteadyNow() > session_->deadline || !lib_.SessionUnlocked()) {
    session_->terminal = "expired";
    clearTransportLocked(*session_);
    return nullptr;
  }
  return session_.get();
}

// Builds the caller's snapshot under mu_. With no session it reports "failed" and "unavailable"
// directly, a reason terminalReason itself would not pass through.
VaultJoinView Joiner::viewLocked() const {
  VaultJoinView v;
  if (!session_) {
    v.State = std::string(state::kFailed);
    v.TerminalReason = "unavailable";
    return v;
  }
  const session& s = *session_;
  v.OfferID = s.offer.OfferID;
  v.HostName = s.offer.Host.FriendlyName;
  v.HostDeviceID = s.offer.Host.DeviceID;
  v.ExpiresUnixMs = s.offer.ExpiresUnixMs;
  v.HostConfirmed = s.hostConfirmed;
  v.JoinerConfirmed = s.confirmed;
  v.BothConfirmed = s.confirmed && s.hostConfirmed;
  v.PasswordVerified = s.authenticated;
  v.MergeStarted = s.mergeStarted;
  v.Completed = s.completed;
  // Returns before the pairing code is filled in, so an ended ceremony no longer shows one.
  if (!s.terminal.empty()) {
    v.State = std::string(terminalCeremonyState(s.terminal));
    v.TerminalReason = std::string(terminalReason(s.terminal));
    return v;
  }
  v.PairingCode = s.pairingCode;
  // Tested from the furthest stage back, because earlier flags stay set: a session that is
  // authenticated is normally also confirmed by both, and must show the later state.
  if (s.mergeStarted || s.lastPeerState == state::kMerging) {
    v.State = std::string(state::kMerging);
  } else if (s.authenticated) {
    v.State = std::string(state::kAuthenticated);
  } else if (v.BothConfirmed) {
    v.State = std::string(state::kBothConfirmed);
  } else if (s.confirmed) {
    v.State = std::string(state::kJoinerConfirmedWaiting);
  } else if (s.hostConfirmed) {
    v.State = std::string(state::kHostConfirmedWaiting);
  } else {
    v.State = std::string(state::kCompare);
  }
  return v;
}

// Folds a host answer into the session, with mu_ held. The joiner's own confirmation is sticky:
// once true, an answer that lacks it cannot undo it. The other flags follow the host as reported.
// A terminal reason from the host ends the session and drops the keys.
void Joiner::applyStatusLocked(session& s, const CeremonyStatus& st) {
  const std::string before = s.lastPeerState;
  s.hostConfirmed = st.HostConfirmed;
  s.confirmed = s.confirmed || st.JoinerConfirmed;
  s.authenticated = st.PasswordVerified;
  s.completed = st.Completed;
  s.lastPeerState = st.State;
  if (!st.TerminalReason.empty()) {
    s.terminal = st.TerminalReason;
    clearTransportLocked(s);
  }
  // Recorded only when the state word changes, so two polls in a row that both answer
  // "both_confirmed" leave one event.
  if (st.State != before && (st.HostConfirmed || st.BothConfirmed || st.Completed || !st.TerminalReason.empty())) {
    lib_.Record("Vault", "PeerCeremonyStateObserved", {{"state", st.State}, {"terminalReason", st.TerminalReason}});
  }
}

base::Result<VaultJoinView> Joiner::BeginJoinVault(const base::Context& ctx, std::string_view address) {
  ZV_TRY(lib_.DesktopGate(true));
  // The merge at the end would refuse; say so before anything is sent.
  ZV_TRY(lib_.CheckRingAcceptsDevice(ctx));
  auto probed = lib_.Probe(ctx, address);
  if (!probed.ok()) {
    lib_.Record("Vault", "JoinProbeFailed", {{"errorCategory", errorCategory(probed.error())}});
    return probed.error();
  }
  if (!probed->SharedVault) {
    lib_.Record("Vault", "JoinProbeFailed", {{"errorCategory", "Incompatible"}});
    return ErrNoSharedVault;
  }
  std::shared_ptr<VaultTransport> client = probed->Client;
  if (!client) return ErrHostNotVerified;
  // Closes the client's idle connections on every early return below. It refers to the local
  // pointer, and done is set once the new session has taken its share.
  struct closeOnFailure {
    std::shared_ptr<VaultTransport>& c;
    bool done = false;
    ~closeOnFailure() {
      if (!done && c) c->CloseIdle();
    }
  } closing{client};

  servermode::VaultOfferPublic offer;
  if (auto st = vaultCall(ctx, *client, "GET", "/api/v1/vault/offer", nullptr, servermode::readVaultOfferPublic, offer);
      !st.ok()) {
    lib_.Record("Vault", "JoinOfferUnavailable", {{"errorCategory", errorCategory(st.error())}});
    return st.error();
  }
  // The offer must come from the host that was probed: device id, name and fingerprint are held
  // against the probe's findings, and the identity must also be consistent in itself.
  if (offer.Protocol != kProtocolLabel || offer.Host.DeviceID != probed->ServerID ||
      offer.Host.FriendlyName != probed->FriendlyName ||
      !sameVaultFingerprint(offer.Host.SPKIFingerprint, probed->SPKIFingerprint) ||
      !validateVaultPublicIdentity(offer.Host).ok() || offer.Nonce.size() != 32) {
    return ErrHostNotVerified;
  }
  auto identity = lib_.VaultIdentity();
  if (!identity.ok()) return identity.error();
  servermode::VaultBindRequest bind{offer.OfferID,
                                    {identity->DeviceID, identity->FriendlyName, identity->SPKI,
                                     identity->ECDHPublicKey, identity->SPKIFingerprint}};
  SecretText bindBody;
  servermode::writeVaultBindRequest(bindBody, bind);
  servermode::VaultBindResponse bound;
  ZV_TRY(vaultCall(ctx, *client, "POST", "/api/v1/vault/bind", &bindBody, servermode::readVaultBindResponse, bound));
  auto idBytes = base::HexDecode(offer.OfferID);
  if (!idBytes.ok() || idBytes->size() != 32) return ErrHostNotVerified;
  // The code is worked out here from the offer id, the nonce and both public keys, never taken
  // from the host. The host's own code and transcript hash are then only compared with it.
  auto code = PairingCode(*idBytes, offer.Nonce, offer.Host.SPKIDER, identity->SPKI, stretch_);
  if (!code.ok()) {
    // A stretch that could not run (memory) is no mismatch: the user may
    // simply try again.
    if (!base::Is(code.error(), ErrInvalidTranscript)) return code.error();
    return servermode::ErrVaultComparisonMismatch;
  }
  // The length is tested first, so the constant-time comparison runs on 32 bytes on each side.
  if (code->Code != bound.PairingCode || !(bound.TranscriptHash.size() == 32 &&
                                           crypto::ConstantTimeEqual(bound.TranscriptHash, code->TranscriptHash))) {
    return servermode::ErrVaultComparisonMismatch;
  }
  auto secret = lib_.DeriveVaultSharedSecret(offer.Host.ECDHPublicKey);
  if (!secret.ok()) return secret.error();
  auto keys = DeriveTransportKeys(secret->view(), offer.Nonce, code->TranscriptHash);
  // Cleared before the result is looked at, so a failed derivation does not leave the shared
  // secret behind.
  secret->Clear();
  if (!keys.ok()) return keys.error();

  auto next = std::make_unique<session>();
  const base::SteadyTime now = clock_->SteadyNow();
  // Turns the host's wall-clock expiry into a steady deadline, capped at kOfferLifetime. With
  // 40,000 ms left and a longer lifetime, the deadline is 40 s from now; an expiry beyond the
  // lifetime is cut to it. An expiry already past gives a deadline before now, and the next step
  // ends the session as expired.
  const std::int64_t untilExpiry = offer.ExpiresUnixMs - clock_->NowUnixMilli();
  next->deadline = untilExpiry < std::chrono::milliseconds(kOfferLifetime).count()
                       ? now + std::chrono::milliseconds(untilExpiry)
                       : now + kOfferLifetime;
  next->client = client;
  next->idBytes = std::move(*idBytes);
  next->local = bind.Joiner;
  next->transcript = code->TranscriptHash;
  next->pairingCode = code->Code;
  next->keys = std::move(*keys);
  next->endpoint = std::move(*probed);
  // The probe result holds a reference to the client as well. Dropping it leaves next->client as
  // the session's one reference, the one clearTransportLocked releases.
  next->endpoint.Client.reset();
  next->offer = std::move(offer);
  closing.done = true;
  VaultJoinView view;
  {
    base::MutexLock lock(mu_);
    // An earlier ceremony is replaced only here, once the new one is complete, so a failed attempt
    // leaves it as it was.
    if (session_) clearTransportLocked(*session_);
    session_ = std::move(next);
    view = viewLocked();
  }
  lib_.Record("Vault", "JoinComparisonReady", {{"transport", "pinned-tls"}});
  return view;
}

// Sends the user's verdict with a MAC that proves possession of the joiner's key. The MAC and body
// are made under the lock because they read the session's keys; the request itself runs unlocked.
base::Result<VaultJoinView> Joiner::ConfirmJoinVault(const base::Context& ctx, bool codesMatch) {
  ZV_TRY(lib_.DesktopGate(false));
  std::shared_ptr<VaultTransport> client;
  std::string offerID;
  SecretText body;
  {
    base::MutexLock lock(mu_);
    session* s = activeLocked();
    if (s == nullptr) return ErrVaultOfferUnavailable;
    auto proof = ConfirmationMAC(s->idBytes, kRoleJoiner, s->keys.JoinerToHost, s->transcript);
    if (!proof.ok()) return proof.error();
    servermode::VaultConfirmRequest req{s->offer.OfferID, transcriptBytes(s->transcript),
                                        base::SecretBuffer::CopyOf(proof->view()), codesMatch};
    servermode::writeVaultConfirmRequest(body, req);
    client = s->client;
    offerID = s->offer.OfferID;
  }
  CeremonyStatus answer;
  base::Status st = vaultCall(ctx, *client, "POST", "/api/v1/vault/confirm", &body,
                              servermode::readVaultCeremonyStatus, answer);
  std::string event;
  VaultJoinView view;
  {
    base::MutexLock lock(mu_);
    // Another call may have replaced or dropped the session during the request. The answer is
    // applied only if the same offer is still in place.
    const bool same = session_ && session_->offer.OfferID == offerID;
    if (!st.ok()) {
      // Codes that differ end the ceremony here even when the host was not
      // reached.
      if (!codesMatch && same) {
        session_->terminal = "mismatched";
        clearTransportLocked(*session_);
      }
      return st.error();
    }
    if (same) {
      applyStatusLocked(*session_, answer);
      if (codesMatch) {
        // Set only after the host accepted the confirmation; a failed request leaves it unset, so
        // the user can confirm again.
        session_->confirmed = true;
        event = "JoinerConfirmationRecorded";
      } else {
        session_->terminal = "mismatched";
        clearTransportLocked(*session_);
        event = "OfferMismatched";
      }
    }
    view = viewLocked();
  }
  if (event == "OfferMismatched") {
    lib_.Record("Vault", event, {{"actor", "joiner"}});
  } else if (!event.empty()) {
    lib_.Record("Vault", event, {});
  }
  return view;
}

// Polls the host with a fresh status proof. An ended session answers from memory without a
// request, and one found expired ends here with an event.
base::Result<VaultJoinView> Joiner::VaultJoinStatus(const base::Context& ctx) {
  ZV_TRY(lib_.DesktopGate(false));
  std::shared_ptr<VaultTransport> client;
  std::string offerID;
  SecretText body;
  {
    base::MutexLock lock(mu_);
    if (!session_) return ErrVaultOfferUnavailable;
    if (!session_->terminal.empty()) return viewLocked();
    if (clock_->SteadyNow() > session_->deadline || !lib_.SessionUnlocked()) {
      session_->terminal = "expired";
      clearTransportLocked(*session_);
      VaultJoinView v = viewLocked();
      // Released by hand so that the event is recorded without mu_ held.
      lock.Unlock();
      lib_.Record("Vault", "OfferExpired", {{"actor", "joiner"}});
      return v;
    }
    session& s = *session_;
    auto proof = StatusMAC(s.idBytes, kRoleJoiner, s.keys.JoinerToHost, s.transcript);
    if (!proof.ok()) return proof.error();
    servermode::writeVaultProofRequest(
        body, {s.offer.OfferID, transcriptBytes(s.transcript), base::SecretBuffer::CopyOf(proof->view())});
    client = s.client;
    offerID = s.offer.OfferID;
  }
  CeremonyStatus answer;
  ZV_TRY(vaultCall(ctx, *client, "POST", "/api/v1/vault/status", &body, servermode::readVaultCeremonyStatus, answer));
  base::MutexLock lock(mu_);
  // The terminal test matters as much as the id: an answer that arrives after the ceremony ended
  // must not overwrite how it ended.
  if (session_ && session_->offer.OfferID == offerID && session_->terminal.empty()) {
    applyStatusLocked(*session_, answer);
  }
  return viewLocked();
}

base::Result<servermode::VaultMergeSummary> Joiner::AuthenticateJoinVault(const base::Context& ctx,
                                                                          base::ByteView password) {
  // A copy of our own, so it can be wiped once the request body is written; the caller's buffer is
  // left alone.
  base::SecretBuffer pw = base::SecretBuffer::CopyOf(password);
  // Polls first because the host's confirmation may be newer than the session's flags. The desktop
  // gate is applied inside this call too. Any poll failure comes back as an unavailable offer.
  auto polled = VaultJoinStatus(ctx);
  if (!polled.ok() || !polled->BothConfirmed) return ErrVaultOfferUnavailable;
  std::shared_ptr<VaultTransport> client;
  std::string offerID;
  Bytes transcript;
  {
    base::MutexLock lock(mu_);
    session* s = activeLocked();
    // Checked again under the lock, since the session may have ended or been replaced after the
    // poll.
    if (s == nullptr || !s->confirmed || !s->hostConfirmed) return ErrVaultOfferUnavailable;
    client = s->client;
    offerID = s->offer.OfferID;
    transcript = transcriptBytes(s->transcript);
  }
  auto counts = lib_.LocalCounts(ctx);
  if (!counts.ok()) return counts.error();
  SecretText body;
  servermode::writeVaultAuthenticateHTTP(body, {offerID, transcript, counts->Assets, counts->Keys}, pw.view());
  pw.Clear();
  servermode::VaultMergeSummary summary;
  base::Status st = vaultCall(ctx, *client, "POST", "/api/v1/vault/authenticate", &body,
                              servermode::readVaultMergeSummary, summary);
  // Terminal is not set here, so this side keeps the session and the call can be repeated.
  if (!st.ok()) {
    lib_.Record("Vault", "PasswordAuthenticationCompleted", {{"outcome", "rejected"}});
    return st.error();
  }
  {
    base::MutexLock lock(mu_);
    if (session_ && session_->offer.OfferID == offerID) {
      session_->authenticated = true;
      // Kept for CompleteJoinVault, which returns these counts at the end.
      session_->summary = summary;
    }
  }
  lib_.Record("Vault", "PasswordAuthenticationCompleted", {{"outcome", "verified"}});
  return summary;
}

// Declines or carries out the merge. The order is fixed: send the sealed local ring, open the
// host's, merge it here, then prove completion. The session counts as completed only after the
// host agrees.
base::Result<servermode::VaultMergeSummary> Joiner::CompleteJoinVault(const base::Context& ctx, bool merge) {
  ZV_TRY(lib_.DesktopGate(false));
  std::shared_ptr<VaultTransport> client;
  std::string offerID;
  Bytes transcript, idBytes;
  Key hostToJoiner, joinerToHost;
  servermode::VaultMergeSummary summary;
  std::string localID;
  {
    base::MutexLock lock(mu_);
    session* s = activeLocked();
    if (s == nullptr || !s->confirmed || !s->authenticated) return ErrVaultOfferUnavailable;
    client = s->client;
    offerID = s->offer.OfferID;
    transcript = transcriptBytes(s->transcript);
    idBytes = s->idBytes;
    localID = s->local.DeviceID;
    if (merge) {
      s->mergeStarted = true;
      // Cloned, so a concurrent Drop or expiry that clears the session's keys cannot take them
      // away in the middle of the merge.
      hostToJoiner = s->keys.HostToJoiner.Clone();
      joinerToHost = s->keys.JoinerToHost.Clone();
      summary = s->summary;
    }
  }
  // Telling the host is best effort: its answer is ignored and the session ends as "declined"
  // either way. The call returns ErrVaultOfferConsumed even when declining went as intended.
  if (!merge) {
    SecretText body;
    servermode::writeVaultMergeRequest(body, {offerID, transcript, {}, false});
    servermode::VaultMergeResponse ignored;
    (void)vaultCall(ctx, *client, "POST", "/api/v1/vault/merge", &body, servermode::readVaultMergeResponse, ignored);
    {
      base::MutexLock lock(mu_);
      if (session_ && session_->offer.OfferID == offerID) {
        session_->terminal = "declined";
        clearTransportLocked(*session_);
      }
    }
    lib_.Record("Vault", "OfferDeclined", {{"actor", "joiner"}});
    return servermode::ErrVaultOfferConsumed;
  }
  bool completed = false;
  // Takes mergeStarted back on every early return below, so the view stops showing "merging" and
  // the step can be tried again. Its destructor locks mu_, so no return below may happen with that
  // lock held. A session that has ended meanwhile is left alone.
  struct unwind {
    Joiner& j;
    const std::string& id;
    bool& completed;
    ~unwind() {
      if (completed) return;
      base::MutexLock lock(j.mu_);
      if (j.session_ && j.session_->offer.OfferID == id && j.session_->terminal.empty()) {
        j.session_->mergeStarted = false;
      }
    }
  } restore{*this, offerID, completed};
  Transcript t{};
  std::copy(transcript.begin(), transcript.end(), t.begin());
  lib_.Record("Vault", "MergeStarted", {{"actor", "joiner"}});

  auto ring = lib_.CurrentRing(ctx);
  if (!ring.ok()) return ring.error();
  SecretText json;
  encodeTransportedRing(json, *ring);
  // The plain ring is cleared as soon as it is encoded; the same is done below with each secret
  // once its last use is over.
  clearTransportedRing(*ring);
  auto sealed = SealPackage(idBytes, kJoinerToHost, json.view(), joinerToHost, t);
  if (!sealed.ok()) return sealed.error();
  SecretText body;
  servermode::writeVaultMergeRequest(body, {offerID, transcript, base::SecretBuffer::CopyOf(*sealed), true});
  base::Wipe(*sealed);
  servermode::VaultMergeResponse answer;
  ZV_TRY(vaultCall(ctx, *client, "POST", "/api/v1/vault/merge", &body, servermode::readVaultMergeResponse, answer));
  // The direction label and the key are the reverse of those used for sealing, so a package sent
  // back unchanged would not be opened with the key that sealed it.
  auto opened = OpenPackage(idBytes, kHostToJoiner, answer.ProtectedRing.view(), hostToJoiner, t);
  answer.ProtectedRing.Clear();
  hostToJoiner.Clear();
  if (!opened.ok()) return opened.error();
  auto hostRing = decodeTransportedRing(opened->view());
  opened->Clear();
  if (!hostRing.ok()) return hostRing.error();
  // Comes before the completion proof: if the local merge fails, the host is never told that this
  // side finished.
  auto merged = lib_.MergeRing(ctx, localID, true, *hostRing);
  clearTransportedRing(*hostRing);
  if (!merged.ok()) return merged.error();
  clearTransportedRing(*merged);

  auto proof = CompletionMAC(idBytes, kRoleJoiner, joinerToHost, t);
  joinerToHost.Clear();
  if (!proof.ok()) return proof.error();
  SecretText completeBody;
  servermode::writeVaultProofRequest(completeBody, {offerID, transcript, base::SecretBuffer::CopyOf(proof->view())});
  CeremonyStatus done;
  ZV_TRY(vaultCall(ctx, *client, "POST", "/api/v1/vault/complete", &completeBody, servermode::readVaultCeremonyStatus,
                   done));
  // The flag and the state word must agree; either one alone does not count as completion.
  if (!done.Completed || done.State != state::kCompleted) return ErrVaultOfferUnavailable;
  // Disarms the unwind above before the final update of the session.
  completed = true;
  {
    base::MutexLock lock(mu_);
    if (session_ && session_->offer.OfferID == offerID) {
      session_->completed = true;
      session_->terminal = "completed";
      clearTransportLocked(*session_);
    }
  }
  lib_.Record("Vault", "MergeCompleted", {{"actor", "joiner"}});
  return summary;
}

// Clears the keys before the session is released. A request still running finds no session when it
// locks again and writes nothing back; later views read "failed" with "unavailable".
void Joiner::Drop() {
  base::MutexLock lock(mu_);
  if (session_) clearTransportLocked(*session_);
  session_.reset();
}

}  // namespace zelvane::vaultprotocol

namespace zelvane::servermode {

// Placed in the namespace of the type because nlohmann::json finds to_json by argument-dependent
// lookup. The ordered object keeps the keys in the order written here.
void to_json(nlohmann::ordered_json& j, const VaultMergeSummary& v) {
  j = nlohmann::ordered_json::object();
  j["hostAssetCount"] = v.HostAssetCount;
  j["joinerAssetCount"] = v.JoinerAssetCount;
  j["hostKeyCount"] = v.HostKeyCount;
  j["joinerKeyCount"] = v.JoinerKeyCount;
  j["mergedKeyCount"] = v.MergedKeyCount;
}

}  // namespace zelvane::servermode
