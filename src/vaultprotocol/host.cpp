/*
 * Runs the host's half of a vault merge as a state machine over one offer held under one mutex. A
 * desktop password check creates the offer, one joiner binds to it, both sides confirm the pairing
 * code, the joiner proves the library password, the rings are merged, and the joiner acknowledges
 * the sealed answer. Slow steps follow one pattern: check and copy under the lock, work without
 * it, then lock again and look the offer up anew, since it may have ended or been replaced
 * meanwhile. Events are recorded once the lock is released.
 */
#include "vaultprotocol/host.h"

#include "base/bytes.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "servermode/errors.h"
#include "vaultprotocol/identity.h"
#include "vaultprotocol/labels.h"

namespace zelvane::vaultprotocol {

using servermode::ErrVaultOfferUnavailable;
using CeremonyStatus = servermode::VaultCeremonyStatus;

// Joiner, transcript, keys and both stored proofs are filled in together by BindVaultOffer, so
// once a joiner is present the rest can be relied on until the offer ends.
struct Host::offer {
  // Lower layers use the 32 raw bytes in idBytes for MACs and packages; this is their hex text, 64
  // characters, which requests are matched against.
  std::string id;
  Bytes idBytes;
  Bytes nonce;
  // Expiry is decided on the steady clock, so a change of the system time cannot stretch or cut
  // the offer. The matching Ms value is wall time and is only reported to the peers.
  base::SteadyTime deadline{};
  std::int64_t deadlineMs = 0;
  // Empty until the sealed answer is ready. From then on it replaces the first deadline, both for
  // expiry and in the reported time.
  std::optional<base::SteadyTime> completionDeadline;
  std::int64_t completionDeadlineMs = 0;
  // The library's security epoch when the offer was started; a request carrying another epoch does
  // not match the offer.
  std::uint64_t epoch = 0;
  servermode::VaultPublicIdentity host;
  std::optional<servermode::VaultPublicIdentity> joiner;
  // The address that bound the offer: the password and the merge are taken
  // from it alone.
  std::string joinerPeer;
  Transcript transcript{};
  std::string pairingCode;
  TransportKeys keys;
  // Worked out once at bind and compared with what the joiner sends. Both stored proofs outlive
  // endLocked, so the joiner can still ask how the ceremony ended and repeat its completion.
  Proof statusProof;
  Proof completionProof;
  bool joinerConfirmed = false;
  bool hostConfirmed = false;
  bool passwordVerified = false;
  bool authenticating = false;
  bool mergeStarted = false;
  std::int64_t joinerAssetCount = 0;
  std::int64_t joinerKeyCount = 0;
  int wrongPasswords = 0;
  // Empty while the offer is live; otherwise the reason it ended. An ended offer stays in place so
  // that its outcome can be read.
  std::string terminal;
  // The sealed answer, kept so that a joiner who lost the response can ask again without a second
  // merge.
  std::optional<base::SecretBuffer> completedPackage;

  // Drops the proofs as well, unlike endLocked, so it is for an offer that is about to be replaced
  // or destroyed.
  void clearSecrets() {
    ClearTransportKeys(&keys);
    statusProof.Clear();
    completionProof.Clear();
    if (completedPackage) completedPackage->Clear();
    completedPackage.reset();
  }
};

namespace {

// The length test comes first, so an empty or short value from a request is refused before the
// constant-time comparison.
bool matches32(base::ByteView given, base::ByteView stored) {
  return given.size() == 32 && crypto::ConstantTimeEqual(given, stored);
}

// Releases an atomic slot on every way out.
struct slot {
  std::atomic<bool>& flag;
  bool held;
  // The exchange returns the old value: the first taker sees false and holds the slot, a second
  // sees true and does not.
  explicit slot(std::atomic<bool>& f) : flag(f), held(!f.exchange(true)) {}
  ~slot() {
    // A taker that was turned away must leave the flag alone, or it would free the slot under its
    // holder.
    if (held) flag.store(false);
  }
};

// The fields are filled by position, so their order here has to follow the record's declaration.
servermode::VaultPublicIdentity publicOf(const servermode::PublicVaultIdentity& id) {
  return {id.DeviceID, id.FriendlyName, id.SPKI, id.ECDHPublicKey, id.SPKIFingerprint};
}

}  // namespace

// An ordered object keeps keys in the order they are assigned here. Missing addresses are written
// as null, while an empty peer name, code or reason leaves its key out.
void to_json(nlohmann::ordered_json& j, const VaultOfferView& v) {
  j = nlohmann::ordered_json::object();
  j["offerId"] = v.OfferID;
  j["friendlyName"] = v.FriendlyName;
  if (v.Addresses) {
    j["addresses"] = *v.Addresses;
  } else {
    j["addresses"] = nullptr;
  }
  j["port"] = v.Port;
  j["expiresUnixMs"] = v.ExpiresUnixMs;
  if (!v.PeerName.empty()) j["peerName"] = v.PeerName;
  if (!v.PairingCode.empty()) j["pairingCode"] = v.PairingCode;
  j["state"] = v.State;
  j["hostConfirmed"] = v.HostConfirmed;
  j["joinerConfirmed"] = v.JoinerConfirmed;
  j["bothConfirmed"] = v.BothConfirmed;
  j["passwordVerified"] = v.PasswordVerified;
  j["mergeStarted"] = v.MergeStarted;
  j["completed"] = v.Completed;
  if (!v.TerminalReason.empty()) j["terminalReason"] = v.TerminalReason;
}

Host::Host(HostLibrary& library, HostOptions options)
    : lib_(library),
      clock_(options.Clock != nullptr ? options.Clock : &base::SystemClock()),
      random_(options.Random),
      authTimeout_(options.AuthTimeout),
      codeStretch_(options.CodeStretch),
      beforeStretch_(std::move(options.BeforeStretch)) {}

Host::~Host() {
  base::MutexLock lock(mu_);
  if (offer_) offer_->clearSecrets();
}

// ---- Lookups and state ----

bool Host::expiredLocked(const offer& o) const {
  const base::SteadyTime now = clock_->SteadyNow();
  // The comparison is strict, so an offer is still live at the exact moment of its deadline.
  if (!o.mergeStarted) return now > o.deadline;
  if (o.completionDeadline) return now > *o.completionDeadline;
  return false;  // the merge is running: the 300 s deadline no longer applies
}

// Wipes the keys and the package but keeps the offer, its flags and its proofs. Pointers to the
// offer therefore stay valid after the call, and statusLocked can report the reason.
void Host::endLocked(const std::string& reason) {
  if (!offer_) return;
  offer_->terminal = reason;
  ClearTransportKeys(&offer_->keys);
  if (offer_->completedPackage) offer_->completedPackage->Clear();
  offer_->completedPackage.reset();
}

// Finds the live offer for this epoch, or returns null. It does not look at the offer's id, so
// callers compare that themselves. The pointer is good only while the lock is held.
Host::offer* Host::activeLocked(std::uint64_t epoch) {
  if (offer_ && offer_->epoch == epoch && offer_->terminal.empty() && !expiredLocked(*offer_) &&
      lib_.SessionUnlocked()) {
    return offer_.get();
  }
  // A failed lookup has a side effect: an offer with no reason yet is ended as expired, whether
  // its time ran out, the epoch differs or the session is locked. An earlier reason is kept.
  if (offer_ && offer_->terminal.empty()) endLocked("expired");
  return nullptr;
}

// When nothing matches, this falls back to activeLocked, which ignores id and transcript, so the
// caller has to check both on the offer it gets back.
Host::offer* Host::activeOrCompletedLocked(std::uint64_t epoch, std::string_view id, base::ByteView transcript) {
  if (offer_ && offer_->epoch == epoch && offer_->id == id && matches32(transcript, offer_->transcript)) {
    if (offer_->completedPackage && !expiredLocked(*offer_) && lib_.SessionUnlocked()) return offer_.get();
    if (offer_->terminal == "completed" && clock_->SteadyNow() < offer_->deadline) return offer_.get();
  }
  return activeLocked(epoch);
}

// Derives the state from the flags rather than storing it. The flags pile up as the ceremony
// advances, so the furthest stage is tested first: with both confirmations and the password
// verified, the answer is authenticated, not both confirmed.
CeremonyStatus Host::statusLocked() const {
  CeremonyStatus s;
  if (!offer_) {
    s.State = std::string(state::kFailed);
    s.TerminalReason = "unavailable";
    return s;
  }
  const offer& o = *offer_;
  s.HostConfirmed = o.hostConfirmed;
  s.JoinerConfirmed = o.joinerConfirmed;
  s.BothConfirmed = o.hostConfirmed && o.joinerConfirmed;
  s.PasswordVerified = o.passwordVerified;
  s.MergeStarted = o.mergeStarted;
  s.Completed = o.terminal == "completed";
  s.ExpiresUnixMs = o.completionDeadline ? o.completionDeadlineMs : o.deadlineMs;
  if (o.joiner) s.PeerName = o.joiner->FriendlyName;
  // An ended offer keeps its progress flags, so this test has to precede them; a completed offer
  // would otherwise still show as merging.
  if (!o.terminal.empty()) {
    s.State = std::string(terminalCeremonyState(o.terminal));
    s.TerminalReason = std::string(terminalReason(o.terminal));
  } else if (o.mergeStarted) {
    s.State = std::string(state::kMerging);
  } else if (o.passwordVerified) {
    s.State = std::string(state::kAuthenticated);
  } else if (o.authenticating) {
    s.State = std::string(state::kAuthenticating);
  } else if (s.BothConfirmed) {
    s.State = std::string(state::kBothConfirmed);
  } else if (o.hostConfirmed) {
    s.State = std::string(state::kHostConfirmedWaiting);
  } else if (o.joinerConfirmed) {
    s.State = std::string(state::kJoinerConfirmedWaiting);
  } else if (o.joiner) {
    s.State = std::string(state::kCompare);
  } else {
    s.State = std::string(state::kWaitingForJoiner);
  }
  return s;
}

VaultOfferView Host::viewLocked(const servermode::Status& server) const {
  const CeremonyStatus s = statusLocked();
  VaultOfferView v;
  if (offer_) {
    v.OfferID = offer_->id;
    v.FriendlyName = offer_->host.FriendlyName;
    // The pairing code is shown only while the offer has no reason for its end.
    if (s.TerminalReason.empty()) v.PairingCode = offer_->pairingCode;
  }
  if (!server.Addresses.empty()) v.Addresses = server.Addresses;
  v.Port = server.Port;
  v.ExpiresUnixMs = s.ExpiresUnixMs;
  v.PeerName = s.PeerName;
  v.State = s.State;
  v.HostConfirmed = s.HostConfirmed;
  v.JoinerConfirmed = s.JoinerConfirmed;
  v.BothConfirmed = s.BothConfirmed;
  v.PasswordVerified = s.PasswordVerified;
  v.MergeStarted = s.MergeStarted;
  v.Completed = s.Completed;
  v.TerminalReason = s.TerminalReason;
  return v;
}

// ---- The desktop's operations ----

base::Result<VaultOfferView> Host::StartVaultOffer(const base::Context& ctx, base::ByteView password) {
  // Works on its own copy of the password, which can be wiped as soon as the check is done,
  // whatever its outcome.
  base::SecretBuffer pw = base::SecretBuffer::CopyOf(password);
  ZV_TRY(lib_.DesktopGate(true));
  // Read before the password check and stored in the offer. If the epoch moves during the steps
  // below, the new offer no longer matches and the closing status call answers unavailable.
  const std::uint64_t epoch = lib_.SecurityEpoch();
  {
    auto scope = lib_.AuthenticateLibraryScope(ctx, pw.view(), epoch);
    pw.Clear();
    // A FAMILY password gets the same error as a wrong one; only full access may start an offer.
    if (!scope.ok() || *scope != "FULL") return servermode::ErrAuthenticationFailed;
  }
  ZV_TRY(lib_.CheckNetworkFirewall(ctx));
  servermode::Status server = lib_.ServerStatus();
  if (server.State != "Running") {
    base::Status started = lib_.StartServer(ctx, kVaultServerPort);
    // Another caller may have started the server since the status was read, so already running
    // counts as success.
    if (!started.ok() && !base::Is(started.error(), servermode::ErrAlreadyRunning)) return started.error();
    // Read again because the running server's port and addresses may not be those of the earlier
    // snapshot.
    server = lib_.ServerStatus();
  }
  auto identity = lib_.VaultIdentity();
  if (!identity.ok()) return identity.error();
  ZV_TRY(lib_.CheckRingAcceptsDevice(ctx));

  // Built completely before the lock is taken, so a failed random read leaves the present offer
  // untouched.
  auto next = std::make_unique<offer>();
  std::uint8_t idBytes[32];
  ZV_TRY(base::ReadRandom(random_, idBytes));
  next->nonce.resize(32);
  ZV_TRY(base::ReadRandom(random_, next->nonce));
  next->idBytes.assign(idBytes, idBytes + 32);
  next->id = base::HexEncode(next->idBytes);
  next->deadline = clock_->SteadyNow() + kOfferLifetime;
  next->deadlineMs = clock_->NowUnixMilli() + std::chrono::milliseconds(kOfferLifetime).count();
  next->epoch = epoch;
  next->host = publicOf(*identity);
  {
    base::MutexLock lock(mu_);
    // A replaced offer gets no reason; its joiner is refused from now on
    // because the id no longer matches.
    if (offer_) offer_->clearSecrets();
    offer_ = std::move(next);
  }
  lib_.Record("Vault", "OfferStarted",
              {{"addressCount", static_cast<std::int64_t>(server.Addresses.size())},
               {"port", static_cast<std::int64_t>(server.Port)}});
  // The answer goes through the ordinary status call, so it passes the desktop gate and the epoch
  // check again.
  return VaultOfferStatus();
}

base::Result<VaultOfferView> Host::VaultOfferStatus() {
  ZV_TRY(lib_.DesktopGate(false));
  const servermode::Status server = lib_.ServerStatus();
  const std::uint64_t epoch = lib_.SecurityEpoch();
  base::MutexLock lock(mu_);
  if (!offer_ || offer_->epoch != epoch) return ErrVaultOfferUnavailable;
  // Polling also does the expiring, since no timer does it here. An offer that already ended is
  // still shown with its own reason.
  if (offer_->terminal.empty() && (expiredLocked(*offer_) || !lib_.SessionUnlocked())) endLocked("expired");
  return viewLocked(server);
}

base::Result<VaultOfferView> Host::ConfirmVaultOffer(std::string_view offerID, bool codesMatch) {
  ZV_TRY(lib_.DesktopGate(false));
  const servermode::Status server = lib_.ServerStatus();
  const std::uint64_t epoch = lib_.SecurityEpoch();
  // Collected under the lock and recorded after it, because Record is a call into the library.
  std::vector<std::string> events;
  VaultOfferView view;
  {
    base::MutexLock lock(mu_);
    offer* o = activeLocked(epoch);
    // The host can answer only once a joiner is bound; before that there is no code to compare.
    if (o == nullptr || o->id != offerID || !o->joiner) return ErrVaultOfferUnavailable;
    if (codesMatch) {
      // A repeated yes changes nothing and records nothing. Whichever side confirms second also
      // records that both have.
      if (!o->hostConfirmed) {
        o->hostConfirmed = true;
        events.emplace_back("HostConfirmationRecorded");
        if (o->joinerConfirmed) events.emplace_back("BothConfirmationsRecorded");
      }
    } else {
      endLocked("mismatched");
      events.emplace_back("OfferMismatched");
    }
    view = viewLocked(server);
  }
  for (const std::string& e : events) {
    if (e == "OfferMismatched") {
      lib_.Record("Vault", e, {{"actor", "host"}});
    } else {
      lib_.Record("Vault", e, {});
    }
  }
  return view;
}

base::Result<VaultOfferView> Host::CancelVaultOffer() {
  ZV_TRY(lib_.DesktopGate(false));
  const servermode::Status server = lib_.ServerStatus();
  VaultOfferView view;
  {
    base::MutexLock lock(mu_);
    if (!offer_) return ErrVaultOfferUnavailable;
    endLocked("cancelled");
    view = viewLocked(server);
  }
  lib_.Record("Vault", "OfferCancelled", {{"actor", "host"}});
  return view;
}

// Does nothing when there is no offer.
void Host::EndOffer(const std::string& reason) {
  base::MutexLock lock(mu_);
  endLocked(reason);
}

// ---- The joiner's requests ----

base::Result<servermode::VaultOfferPublic> Host::PublicVaultOffer(const base::Context&, std::uint64_t epoch) {
  base::MutexLock lock(mu_);
  offer* o = activeLocked(epoch);
  // Once a joiner is bound the offer is no longer handed out, so a later library cannot begin a
  // bind from it.
  if (o == nullptr || o->joiner) return ErrVaultOfferUnavailable;
  return servermode::VaultOfferPublic{std::string(kProtocolLabel), o->id, o->nonce, o->deadlineMs, o->host};
}

base::Result<servermode::VaultBindResponse> Host::BindVaultOffer(const base::Context& ctx,
                                                                 const servermode::VaultBindRequest& request,
                                                                 std::uint64_t epoch) {
  const servermode::VaultPublicIdentity& joiner = request.Joiner;
  // The identity is checked before its ECDH key is used to derive the shared secret, and both
  // happen before the lock is taken.
  if (!validateVaultPublicIdentity(joiner).ok()) return servermode::ErrInvalidRequest;
  auto secret = lib_.DeriveVaultSharedSecret(joiner.ECDHPublicKey);
  if (!secret.ok()) return secret.error();

  // A bound joiner that repeats its request, matched by device id and SPKI, gets the same code,
  // transcript and deadline again; another one is refused. Call it only under the lock, with a
  // joiner present.
  auto boundAnswer = [&](const offer& o) -> base::Result<servermode::VaultBindResponse> {
    if (o.joiner->DeviceID == joiner.DeviceID && o.joiner->SPKIDER == joiner.SPKIDER) {
      return servermode::VaultBindResponse{o.pairingCode, Bytes(o.transcript.begin(), o.transcript.end()),
                                           o.deadlineMs};
    }
    return ErrVaultOfferUnavailable;
  };
  Bytes idBytes, nonce, hostSPKI;
  {
    base::MutexLock lock(mu_);
    offer* o = activeLocked(epoch);
    if (o == nullptr || o->id != request.OfferID) return ErrVaultOfferUnavailable;
    if (o->joiner) return boundAnswer(*o);
    // Copied because the offer may be replaced while the stretch runs without the lock.
    idBytes = o->idBytes;
    nonce = o->nonce;
    hostSPKI = o->host.SPKIDER;
  }
  // The code's stretch costs 64 MiB and most of a second: one at a time,
  // outside the offer lock; a second bind meanwhile is turned away.
  slot binding(binding_);
  if (!binding.held) return ErrVaultOfferUnavailable;
  if (beforeStretch_) beforeStretch_();
  auto code = PairingCode(idBytes, nonce, hostSPKI, joiner.SPKIDER, codeStretch_);
  if (!code.ok()) {
    if (base::Is(code.error(), ErrInvalidTranscript)) return servermode::ErrInvalidRequest;
    return code.error();  // a resource failure: the joiner may try again
  }
  // The secret is cleared before the result is looked at, so it is gone on failure too.
  auto keys = DeriveTransportKeys(secret->view(), nonce, code->TranscriptHash);
  secret->Clear();
  if (!keys.ok()) return keys.error();
  // Both proofs use the joiner's role and the joiner-to-host key, so they equal what the joiner
  // computes and later requests need only a comparison.
  auto status = StatusMAC(idBytes, kRoleJoiner, keys->JoinerToHost, code->TranscriptHash);
  if (!status.ok()) return status.error();
  auto completion = CompletionMAC(idBytes, kRoleJoiner, keys->JoinerToHost, code->TranscriptHash);
  if (!completion.ok()) return completion.error();

  servermode::VaultBindResponse answer;
  {
    base::MutexLock lock(mu_);
    // The offer may have expired, ended or been replaced during the stretch, in which case the
    // work is thrown away.
    offer* o = activeLocked(epoch);
    if (o == nullptr || o->id != request.OfferID) return ErrVaultOfferUnavailable;
    // A bind that saw no joiner above may have waited out another one that finished and freed the
    // slot before this one took it; the first to get here wins.
    if (o->joiner) return boundAnswer(*o);
    o->joiner = joiner;
    // Kept as the address that the password and the merge must come from.
    o->joinerPeer = servermode::VaultPeerFromContext(ctx);
    o->pairingCode = code->Code;
    o->transcript = code->TranscriptHash;
    o->keys = std::move(*keys);
    o->statusProof = std::move(*status);
    o->completionProof = std::move(*completion);
    answer = {o->pairingCode, Bytes(o->transcript.begin(), o->transcript.end()), o->deadlineMs};
  }
  lib_.Record("Vault", "HostComparisonReady", {});
  return answer;
}

base::Result<CeremonyStatus> Host::ConfirmVaultJoiner(const base::Context&,
                                                           const servermode::VaultConfirmRequest& request,
                                                           std::uint64_t epoch) {
  std::vector<std::string> events;
  CeremonyStatus out;
  {
    base::MutexLock lock(mu_);
    offer* o = activeLocked(epoch);
    if (o == nullptr || o->id != request.OfferID || !o->joiner) return ErrVaultOfferUnavailable;
    if (!matches32(request.TranscriptHash, o->transcript)) return servermode::ErrVaultComparisonMismatch;
    // The transcript alone is not enough: the proof needs the transport key. It is checked before
    // the answer is read, so a refusal needs a valid proof as well.
    auto expected = ConfirmationMAC(o->idBytes, kRoleJoiner, o->keys.JoinerToHost, o->transcript);
    if (!expected.ok() || !matches32(request.Proof.view(), expected->view())) {
      return servermode::ErrVaultComparisonMismatch;
    }
    if (!request.Matches) {
      endLocked("mismatched");
      events.emplace_back("OfferMismatched");
    } else if (!o->joinerConfirmed) {
      // Set once, so a resent confirmation returns the current status without a second event.
      o->joinerConfirmed = true;
      events.emplace_back("JoinerConfirmationRecorded");
      if (o->hostConfirmed) events.emplace_back("BothConfirmationsRecorded");
    }
    out = statusLocked();
  }
  for (const std::string& e : events) {
    if (e == "OfferMismatched") {
      lib_.Record("Vault", e, {{"actor", "joiner"}});
    } else {
      lib_.Record("Vault", e, {});
    }
  }
  return out;
}

base::Result<CeremonyStatus> Host::VaultCeremonyStatus(const base::Context&,
                                                            const servermode::VaultStatusRequest& request,
                                                            std::uint64_t epoch) {
  bool expired = false;
  CeremonyStatus out;
  {
    base::MutexLock lock(mu_);
    // Reads the offer directly rather than through activeLocked, which would hide an ended one.
    // The joiner can then learn of a cancellation or mismatch by polling.
    offer* o = offer_.get();
    if (o == nullptr || o->epoch != epoch || o->id != request.OfferID || !o->joiner ||
        !matches32(request.TranscriptHash, o->transcript) || !matches32(request.Proof.view(), o->statusProof.view())) {
      return ErrVaultOfferUnavailable;
    }
    if (o->terminal.empty() && (expiredLocked(*o) || !lib_.SessionUnlocked())) {
      endLocked("expired");
      // Set only by the poll that ends the offer, so repeated polls do not record the expiry
      // again.
      expired = true;
    }
    out = statusLocked();
  }
  if (expired) lib_.Record("Vault", "OfferExpired", {});
  return out;
}

// Checks the request, takes the one password slot, checks the password without the offer lock,
// then checks the offer again before marking it verified. The summary it returns is a forecast for
// the joiner; nothing is merged here.
base::Result<servermode::VaultMergeSummary> Host::AuthenticateVaultOffer(
    const base::Context& ctx, const servermode::VaultAuthenticateRequest& request, base::ByteView password,
    std::uint64_t epoch) {
  const std::string peer = servermode::VaultPeerFromContext(ctx);
  {
    base::MutexLock lock(mu_);
    offer* o = activeLocked(epoch);
    // Only the address that bound the offer may try the password: the
    // transcript is public, so anyone else on the network could guess it.
    if (o == nullptr || o->id != request.OfferID || !o->joinerConfirmed || !o->hostConfirmed ||
        !matches32(request.TranscriptHash, o->transcript) || o->joinerPeer != peer || request.JoinerAssetCount < 0 ||
        request.JoinerKeyCount < 1 || request.JoinerKeyCount > 32) {
      return ErrVaultOfferUnavailable;
    }
  }
  // Held until the method returns, so attempts are counted one after another.
  slot checking(authenticating_);
  if (!checking.held) return ErrVaultOfferUnavailable;
  {
    base::MutexLock lock(mu_);
    offer* o = activeLocked(epoch);
    if (o == nullptr || o->id != request.OfferID) return ErrVaultOfferUnavailable;
    // Lets the status show that a check is running; each way out below has to clear it unless the
    // password is already verified.
    o->authenticating = true;
  }
  auto clearAuthenticating = [&] {
    base::MutexLock lock(mu_);
    // The id is compared because a new offer may have taken the old one's place, and its flag is
    // not ours to clear.
    if (offer_ && offer_->id == request.OfferID && !offer_->passwordVerified) offer_->authenticating = false;
  };

  // The time limit covers the password check alone; the counts below run under the caller's own
  // context.
  auto [checkCtx, cancel] = base::WithTimeout(ctx, authTimeout_);
  auto scope = lib_.AuthenticateLibraryScope(checkCtx, password, epoch);
  cancel();
  if (!scope.ok() || *scope != "FULL") {
    bool ended = false;
    {
      base::MutexLock lock(mu_);
      if (offer_ && offer_->id == request.OfferID) {
        if (!offer_->passwordVerified) offer_->authenticating = false;
        // Anything but FULL counts as a wrong password, a timeout included. With a limit of 5 the
        // first four failures leave the offer live, and the fifth raises the count from 4 to 5 and
        // ends it.
        if (offer_->terminal.empty() && ++offer_->wrongPasswords >= kMaxWrongPasswords) {
          endLocked("failed");
          ended = true;
        }
      }
    }
    lib_.Record("Vault", "PasswordAuthenticationCompleted", {{"outcome", "rejected"}});
    (void)ended;
    return servermode::ErrAuthenticationFailed;
  }
  auto counts = lib_.LocalCounts(ctx);
  if (!counts.ok()) {
    // A failed count is not the joiner's fault, so no attempt is charged and the password may be
    // sent again.
    clearAuthenticating();
    return counts.error();
  }
  {
    base::MutexLock lock(mu_);
    // The desktop may have cancelled or locked during the check, and then a correct password no
    // longer helps.
    offer* o = activeLocked(epoch);
    if (o == nullptr || o->id != request.OfferID || !o->joinerConfirmed || !o->hostConfirmed ||
        !matches32(request.TranscriptHash, o->transcript)) {
      if (offer_ && offer_->id == request.OfferID && !offer_->passwordVerified) offer_->authenticating = false;
      return ErrVaultOfferUnavailable;
    }
    o->passwordVerified = true;
    o->authenticating = false;
    o->joinerAssetCount = request.JoinerAssetCount;
    o->joinerKeyCount = request.JoinerKeyCount;
  }
  lib_.Record("Vault", "PasswordAuthenticationCompleted", {{"outcome", "verified"}});
  servermode::VaultMergeSummary summary;
  summary.HostAssetCount = counts->Assets;
  summary.HostKeyCount = counts->Keys;
  summary.JoinerAssetCount = request.JoinerAssetCount;
  summary.JoinerKeyCount = request.JoinerKeyCount;
  // Capped at 32 and without allowing for keys both sides hold: 20 and 5 give 25, while 20 and 15
  // give 32.
  summary.MergedKeyCount = std::min<std::int64_t>(counts->Keys + request.JoinerKeyCount, 32);
  return summary;
}

// Ends the offer only if it is still the same one and live, so a cancellation made during the
// merge keeps its own reason. The event is recorded either way.
void Host::failMerge(std::string_view offerID, const std::string& category) {
  {
    base::MutexLock lock(mu_);
    if (offer_ && offer_->id == offerID && offer_->terminal.empty()) endLocked("failed");
  }
  lib_.Record("Vault", "MergeFailed", {{"errorCategory", category}});
}

// Claims the merge under the lock, then opens the joiner's ring, merges it and seals the result
// without the lock. Each failure after the claim goes through failMerge, so a new offer is needed
// to try again.
base::Result<servermode::VaultMergeResponse> Host::MergeVaultOffer(const base::Context& ctx,
                                                                   const servermode::VaultMergeRequest& request,
                                                                   std::uint64_t epoch) {
  const std::string peer = servermode::VaultPeerFromContext(ctx);
  Bytes idBytes;
  Key joinerToHost, hostToJoiner;
  Transcript transcript{};
  servermode::VaultPublicIdentity joiner;
  {
    base::MutexLock lock(mu_);
    offer* o = activeOrCompletedLocked(epoch, request.OfferID, request.TranscriptHash);
    if (o == nullptr || o->id != request.OfferID || !matches32(request.TranscriptHash, o->transcript)) {
      return ErrVaultOfferUnavailable;
    }
    // Has to come before the state checks: mergeStarted is already true for a resent request,
    // which they would refuse. The clone leaves the stored package for further retries.
    if (o->completedPackage) {
      servermode::VaultMergeResponse again;
      again.ProtectedRing = o->completedPackage->Clone();
      return again;
    }
    // Declining or merging is the bound joiner's alone.
    if (o->joinerPeer != peer) return ErrVaultOfferUnavailable;
    if (!request.AcceptMerge) {
      endLocked("declined");
      // A decline has ended the offer, so the joiner gets the unavailable error as its answer; the
      // lock is let go before recording.
      lock.Unlock();
      lib_.Record("Vault", "OfferDeclined", {{"actor", "joiner"}});
      return ErrVaultOfferUnavailable;
    }
    if (!o->passwordVerified || !o->hostConfirmed || !o->joinerConfirmed || o->mergeStarted) {
      return ErrVaultOfferUnavailable;
    }
    // Claims the merge, so a second request is refused while this one works. It also suspends
    // expiry: a merge begun at second 299 may finish at second 340.
    o->mergeStarted = true;
    idBytes = o->idBytes;
    // Cloned because endLocked wipes the offer's own keys, which a cancellation could do in the
    // middle of the merge.
    joinerToHost = o->keys.JoinerToHost.Clone();
    hostToJoiner = o->keys.HostToJoiner.Clone();
    transcript = o->transcript;
    joiner = *o->joiner;
  }
  lib_.Record("Vault", "MergeStarted", {});

  auto opened = OpenPackage(idBytes, kJoinerToHost, request.ProtectedRing.view(), joinerToHost, transcript);
  joinerToHost.Clear();
  if (!opened.ok()) {
    failMerge(request.OfferID, "package_authentication");
    return servermode::ErrAuthenticationFailed;
  }
  auto ring = decodeTransportedRing(opened->view());
  opened->Clear();
  // The ring has to name the bound joiner as its sender, even though the package opened with the
  // right key. A decoded ring holds secrets, so it is cleared on this path too.
  if (!ring.ok() || ring->SenderID != joiner.DeviceID) {
    if (ring.ok()) clearTransportedRing(*ring);
    failMerge(request.OfferID, "invalid_package");
    return servermode::ErrInvalidRequest;
  }
  auto localID = lib_.LocalDeviceID();
  if (!localID.ok()) {
    clearTransportedRing(*ring);
    failMerge(request.OfferID, "local_identity");
    return localID.error();
  }
  // Nothing below undoes this step: if sealing fails or the offer has ended, the call returns an
  // error after the merge.
  auto merged = lib_.MergeRing(ctx, *localID, false, *ring);
  clearTransportedRing(*ring);
  if (!merged.ok()) {
    failMerge(request.OfferID, "ring_commit");
    return merged.error();
  }
  servermode::SecretText json;
  encodeTransportedRing(json, *merged);
  clearTransportedRing(*merged);
  auto sealed = SealPackage(idBytes, kHostToJoiner, json.view(), hostToJoiner, transcript, random_);
  hostToJoiner.Clear();
  if (!sealed.ok()) {
    failMerge(request.OfferID, "package_encrypt");
    return sealed.error();
  }
  servermode::VaultMergeResponse answer;
  answer.ProtectedRing = base::SecretBuffer::CopyOf(*sealed);
  base::Wipe(*sealed);
  {
    base::MutexLock lock(mu_);
    // The merge may have outlasted the offer, for example through a lock or a cancellation, and
    // then the sealed answer is wiped instead of sent.
    offer* o = activeLocked(epoch);
    if (o == nullptr || o->id != request.OfferID || !matches32(request.TranscriptHash, o->transcript)) {
      answer.ProtectedRing.Clear();
      return ErrVaultOfferUnavailable;
    }
    o->completedPackage = answer.ProtectedRing.Clone();
    // Starts the 120 second window for fetching and acknowledging: an answer ready at second 340
    // is good until second 460, past the first limit of 300.
    o->completionDeadline = clock_->SteadyNow() + kCompletionWindow;
    o->completionDeadlineMs = clock_->NowUnixMilli() + std::chrono::milliseconds(kCompletionWindow).count();
  }
  lib_.Record("Vault", "MergeResponsePrepared", {});
  return answer;
}

base::Result<CeremonyStatus> Host::ConfirmVaultCompletion(const base::Context&,
                                                               const servermode::VaultCompleteRequest& request,
                                                               std::uint64_t epoch) {
  std::string event;
  CeremonyStatus out;
  {
    base::MutexLock lock(mu_);
    offer* o = offer_.get();
    if (o == nullptr || o->epoch != epoch || o->id != request.OfferID ||
        !matches32(request.TranscriptHash, o->transcript) ||
        !matches32(request.Proof.view(), o->completionProof.view())) {
      return ErrVaultOfferUnavailable;
    }
    // A resent acknowledgement gets the same success without a second event, which works because
    // endLocked keeps the completion proof.
    if (o->terminal == "completed") return statusLocked();
    if (!o->terminal.empty()) return ErrVaultOfferUnavailable;
    if (expiredLocked(*o)) {
      endLocked("expired");
      lock.Unlock();
      lib_.Record("Vault", "OfferExpired", {{"stage", "completion_ack"}});
      return ErrVaultOfferUnavailable;
    }
    // The joiner can compute its proof as soon as it is bound, so a valid proof does not show that
    // a merge took place; the prepared package does.
    if (!o->completedPackage || !o->mergeStarted) return ErrVaultOfferUnavailable;
    // Wipes the keys and the package, so the answer cannot be fetched again after the
    // acknowledgement.
    endLocked("completed");
    out = statusLocked();
  }
  lib_.Record("Vault", "MergeCompleted", {{"acknowledgedBy", "joiner"}});
  return out;
}

}  // namespace zelvane::vaultprotocol
