/*
 * Runs the ceremony in nine steps, some on the host and some on the joiner, joined only by the
 * files they exchange. A typical step passes the desktop gate, reads its file strictly, loads the
 * transaction in an expected state, checks times, transcript and proof, stores the next state and
 * returns the next file or view. The host moves through offer, bound, joiner-confirmed, confirmed,
 * package-exported and completed; the joiner through response, joiner-confirmed and completed.
 * Progress lives in the library's record under the offer id, so steps can be far apart. Secrets,
 * keys and rings are cleared as soon as they are used.
 */
#include "vaultprotocol/offline_ceremony.h"

#include "base/random.h"
#include "crypto/crypto.h"
#include "servermode/errors.h"
#include "vaultprotocol/identity.h"
#include "vaultprotocol/labels.h"

namespace zelvane::vaultprotocol {

using servermode::ErrVaultComparisonMismatch;
using servermode::ErrVaultOfferConsumed;
using servermode::ErrVaultOfferUnavailable;
using servermode::SecretText;

namespace {

namespace st {
// These words are stored in the records and matched by getTransaction, so renaming one cuts off
// offers already under way. They are separate from the state words in the views, such as
// "compare".
inline constexpr std::string_view kOffer = "offer";
inline constexpr std::string_view kResponse = "response";
inline constexpr std::string_view kBound = "bound";
// Used by both sides: on the joiner its own answer has been given, on the host the joiner's
// confirmation has been verified and the host's answer is still due.
inline constexpr std::string_view kJoinerConfirmed = "joiner-confirmed";
inline constexpr std::string_view kConfirmed = "confirmed";
inline constexpr std::string_view kPackageExported = "package-exported";
inline constexpr std::string_view kCompleted = "completed";
// The two refused ends. No step lists them among its accepted states, so a later call for such an
// offer gets ErrVaultOfferUnavailable.
inline constexpr std::string_view kMismatched = "mismatched";
inline constexpr std::string_view kDeclined = "declined";
}  // namespace st

base::Bytes toBytes(base::ByteView v) { return base::Bytes(v.begin(), v.end()); }

// Equal lengths and equal bytes, without an early exit.
bool sameBytes(base::ByteView a, base::ByteView b) { return a.size() == b.size() && base::ConstantTimeEqual(a, b); }

// Looks at every byte without an early exit; an empty view counts as zero.
bool isZero(base::ByteView v) {
  std::uint8_t acc = 0;
  for (std::uint8_t b : v) acc |= b;
  return acc == 0;
}

// Another length gives zeros and no error, so the caller has to check for 32 bytes first.
Digest32 digestOf(base::ByteView v) {
  Digest32 d{};
  if (v.size() == d.size()) std::copy(v.begin(), v.end(), d.begin());
  return d;
}

// Zeroes a ring's key bytes when it is let go.
struct ringWipe {
  // Held by reference: the ring must be declared before its guard. The steps also clear rings by
  // hand at the earliest point; the guard covers the returns before that.
  TransportedRing& ring;
  ~ringWipe() { clearTransportedRing(ring); }
};

}  // namespace

// The name and the code are left out when empty, as the code is after the host has read the
// confirmation.
void to_json(nlohmann::ordered_json& j, const OfflineVaultView& v) {
  j = nlohmann::ordered_json::object();
  j["offerId"] = v.OfferID;
  if (!v.PeerName.empty()) j["peerName"] = v.PeerName;
  if (!v.PairingCode.empty()) j["pairingCode"] = v.PairingCode;
  j["expiresUnixMs"] = v.ExpiresUnixMs;
  j["state"] = v.State;
}

// Filled by position, so the order must follow the fields of VaultPublicIdentity; swapping two of
// the same type would still compile.
VaultPublicIdentity publicIdentityOf(const servermode::PublicVaultIdentity& id) {
  return {id.DeviceID, id.FriendlyName, id.SPKI, id.ECDHPublicKey, id.SPKIFingerprint};
}

// Without a clock in the options the system clock is used. The hook may be left empty.
OfflineCeremony::OfflineCeremony(OfflineLibrary& library, OfflineOptions options)
    : lib_(library), clock_(options.Clock ? options.Clock : &base::SystemClock()), random_(options.Random),
      codeStretch_(options.CodeStretch), hook_(std::move(options.Hook)) {}

std::int64_t OfflineCeremony::now() const { return clock_->NowUnixMilli(); }

// Named points for a caller to step in: "before_write" ahead of transaction writes, "merged" after
// the ring was merged and before the record says so.
void OfflineCeremony::hook(std::string_view point) const {
  if (hook_) hook_(point);
}

// ---- The transaction records ----

base::Status OfflineCeremony::putTransaction(const base::Context& ctx, std::string_view offerID,
                                             std::string_view state, std::string_view step, std::int64_t issued,
                                             std::int64_t deadline, bool consumed, const SecretText& payload) {
  // The first write of a transaction, so no version goes with it. The record's id is the offer id,
  // which is how getTransaction finds it; the creation time is the offer's issue time, on the
  // joiner too.
  OfflineRecord r;
  r.ID = std::string(offerID);
  r.Kind = std::string(kOfflineTransactionKind);
  r.State = std::string(state);
  r.CreatedUnixMs = issued;
  r.OfferID = std::string(offerID);
  r.IssuedUnixMs = issued;
  r.DeadlineUnixMs = deadline;
  r.LastWallUnixMs = now();
  r.Step = std::string(step);
  r.Consumed = consumed;
  r.Payload = base::SecretBuffer::CopyOf(payload.view());
  return lib_.PutOfflineRecord(ctx, r, true, nullptr);
}

base::Result<OfflineRecord> OfflineCeremony::getTransaction(const base::Context& ctx, std::string_view offerID,
                                                            std::initializer_list<std::string_view> states,
                                                            OfflineHostState* host, OfflineJoinState* join) {
  auto rec = lib_.GetOfflineRecord(ctx, offerID);
  if (!rec.ok()) {
    // Only the locked error is passed on: whatever else failed, the offer
    // is simply not there for this step.
    auto gate = lib_.DesktopGate(true);
    // The gate is asked again only to learn whether the library was locked meanwhile.
    if (!gate.ok()) return gate.error();
    return ErrVaultOfferUnavailable;
  }
  bool stateOK = false;
  for (std::string_view s : states) stateOK = stateOK || rec->State == s;
  // A record in the wrong state is reported just like a missing one, so a step repeated out of
  // order gets ErrVaultOfferUnavailable.
  if (rec->Kind != kOfflineTransactionKind || !stateOK || rec->OfferID != offerID || rec->Payload.empty()) {
    return ErrVaultOfferUnavailable;
  }
  const std::string_view text(reinterpret_cast<const char*>(rec->Payload.data()), rec->Payload.size());
  // Exactly one of host and join must be given; with host null, join is used without a test.
  const bool parsed = host ? decodeOfflineHostState(text, *host) : decodeOfflineJoinState(text, *join);
  if (!parsed) return servermode::ErrInvalidRequest;
  return std::move(*rec);
}

base::Status OfflineCeremony::updateTransaction(const base::Context& ctx, const OfflineRecord& read,
                                                std::string_view state, std::string_view step, bool consumed,
                                                const SecretText& payload) {
  // Identity and times are carried over from the record that was read, and its version goes along
  // with the write. Only state, step, consumed, payload and the last wall time change.
  OfflineRecord r;
  r.ID = read.ID;
  r.Kind = read.Kind;
  r.State = std::string(state);
  r.CreatedUnixMs = read.CreatedUnixMs;
  r.OfferID = read.OfferID;
  r.IssuedUnixMs = read.IssuedUnixMs;
  r.DeadlineUnixMs = read.DeadlineUnixMs;
  // Each write moves the last seen time, so a clock set back later fails validateOfflineTimes:
  // after a write at 5000, a now of 4000 is refused.
  r.LastWallUnixMs = now();
  r.Step = std::string(step);
  r.Consumed = consumed;
  r.Payload = base::SecretBuffer::CopyOf(payload.view());
  return lib_.PutOfflineRecord(ctx, r, true, &read.Version);
}

base::Status OfflineCeremony::consumeTransaction(const base::Context& ctx, std::string_view reason,
                                                 const OfflineRecord& read) {
  // Ends the offer: the reason becomes both state and step. The payload is the one that was read,
  // so changes a step made to its decoded state are not stored.
  OfflineRecord r;
  r.ID = read.ID;
  r.Kind = read.Kind;
  r.State = std::string(reason);
  r.CreatedUnixMs = read.CreatedUnixMs;
  r.OfferID = read.OfferID;
  r.IssuedUnixMs = read.IssuedUnixMs;
  r.DeadlineUnixMs = read.DeadlineUnixMs;
  r.LastWallUnixMs = now();
  r.Step = std::string(reason);
  r.Consumed = true;
  r.Payload = read.Payload.Clone();
  return lib_.PutOfflineRecord(ctx, r, false, &read.Version);
}

base::Status OfflineCeremony::validateRecord(const OfflineRecord& record) const {
  // Tested before the times, so a finished offer is reported as consumed even after its deadline.
  if (record.Consumed) return ErrVaultOfferConsumed;
  return validateOfflineTimes(record.IssuedUnixMs, record.DeadlineUnixMs, record.LastWallUnixMs, now());
}

// Each side puts in the other's public point and both arrive at the same pair of keys, one for
// each direction. The passphrase plays no part here; it only backs the response proof. The caller
// has to clear the keys.
base::Result<TransportKeys> OfflineCeremony::transportKeys(base::ByteView peerPoint, const Digest32& nonce,
                                                           const Transcript& transcript) {
  auto secret = lib_.DeriveVaultSharedSecret(peerPoint);
  if (!secret.ok()) return secret.error();
  return DeriveTransportKeys(secret->view(), nonce, transcript);
}

// ---- 1: the host's offer ----

base::Result<OfflineVaultOffer> OfflineCeremony::CreateOfflineVaultOffer(const base::Context& ctx,
                                                                         base::ByteView password) {
  ZV_TRY(lib_.DesktopGate(true));
  auto scope = lib_.AuthenticateLibraryScope(ctx, password, lib_.SecurityEpoch());
  // A password that opens less than the full scope gets the same answer as a wrong one.
  if (!scope.ok() || *scope != "FULL") return servermode::ErrAuthenticationFailed;
  // Asked before anything is drawn or stored, so a refusal leaves no offer behind.
  ZV_TRY(lib_.CheckRingAcceptsDevice(ctx));
  auto identity = lib_.VaultIdentity();
  if (!identity.ok()) return identity.error();

  std::uint8_t idBytes[16];
  OfflineHostState state;
  // 16 random bytes become 26 characters and 6 hyphens, 32 bytes as typed, within the 20 to 64
  // that offlinePassphraseKey allows.
  base::SecretBuffer material(16);
  ZV_TRY(base::ReadRandom(random_, idBytes));
  ZV_TRY(base::ReadRandom(random_, state.Nonce));
  ZV_TRY(base::ReadRandom(random_, material.span()));
  OfflineVaultOffer offer;
  offer.Passphrase = groupedOfflinePassphrase(material.view());
  material.Clear();
  // Derived from the grouped text, hyphens included, because that is what the joiner enters. The
  // record keeps the key; the passphrase itself leaves only in the returned offer.
  auto key = offlinePassphraseKey(offer.Passphrase.view(), state.Nonce);
  if (!key.ok()) return key.error();
  state.Secret = std::move(*key);
  state.Host = publicIdentityOf(*identity);

  const std::int64_t issued = now();
  // validateOfflineTimes demands exactly this distance, so every file and record must carry the
  // pair unchanged.
  const std::int64_t deadline = issued + kOfflineLifetimeMs;
  offer.OfferID = base::HexEncode(idBytes);
  offer.ExpiresUnixMs = deadline;

  SecretText payload;
  encodeOfflineHostState(payload, state);
  // Stored before the file is built, so no offer file goes out that this host has no record of.
  ZV_TRY(putTransaction(ctx, offer.OfferID, st::kOffer, "offer", issued, deadline, false, payload));

  // The file holds the nonce and the host's identity but neither passphrase nor key: the
  // passphrase has to reach the joiner another way.
  OfflineEnvelope e = newOfflineEnvelope(offlinekind::kOffer, offer.OfferID, issued, deadline);
  e.Nonce = toBytes(state.Nonce);
  e.Host = state.Host;
  auto file = encodeOfflineEnvelope(e);
  if (!file.ok()) return file.error();
  offer.File = std::move(*file);
  return offer;
}

// ---- 2: the joiner reads the offer ----

base::Result<OfflineJoinResult> OfflineCeremony::JoinOfflineVaultOffer(const base::Context& ctx, base::ByteView file,
                                                                       base::ByteView passphrase) {
  ZV_TRY(lib_.DesktopGate(true));
  auto e = decodeOfflineEnvelope(file, offlinekind::kOffer);
  if (!e.ok()) return e.error();
  // The decoder leaves lengths and presence to this step; the nonce must be 32 bytes for both the
  // key and digestOf below.
  if (!e->Host || e->Nonce.size() != 32 || !validateVaultPublicIdentity(*e->Host).ok()) {
    return servermode::ErrInvalidRequest;
  }
  // The joiner has no record yet, so the issue time stands in for the last wall time. A joiner's
  // clock behind the issue time is refused.
  ZV_TRY(validateOfflineTimes(e->IssuedUnixMs, e->DeadlineUnixMs, e->IssuedUnixMs, now()));
  auto own = lib_.VaultIdentity();
  if (!own.ok()) return own.error();
  // The host and the joiner name one transaction by the offer id: reading
  // one's own offer would replace the host's record and end the offer.
  if (base::HexDecode(e->Host->DeviceID).ok() && base::HexDecode(own->DeviceID).ok() &&
      *base::HexDecode(e->Host->DeviceID) == *base::HexDecode(own->DeviceID)) {
    return servermode::ErrInvalidRequest;
  }
  ZV_TRY(lib_.CheckRingAcceptsDevice(ctx));
  const base::Bytes idBytes = *base::HexDecode(e->OfferID);
  // Host key first, then the joiner's: the host computes the code in the same order, and any
  // difference in id, nonce or keys gives another transcript.
  auto code = PairingCode(idBytes, e->Nonce, e->Host->SPKIDER, own->SPKI, codeStretch_);
  if (!code.ok()) return code.error();
  auto key = offlinePassphraseKey(passphrase, e->Nonce);
  if (!key.ok()) return servermode::ErrAuthenticationFailed;
  // Made before the key is moved into the state below.
  Proof proof = offlineProof(kResponseProofPurpose, *key, code->TranscriptHash);

  OfflineJoinState state;
  state.Secret = std::move(*key);
  state.Nonce = digestOf(e->Nonce);
  state.Host = *e->Host;
  state.Joiner = publicIdentityOf(*own);
  state.TranscriptHash = code->TranscriptHash;
  SecretText payload;
  encodeOfflineJoinState(payload, state);
  hook("before_write");
  // Takes the offer's own times, so both sides' records expire at the same instant.
  ZV_TRY(putTransaction(ctx, e->OfferID, st::kResponse, "joiner-response", e->IssuedUnixMs, e->DeadlineUnixMs, false,
                        payload));

  OfflineEnvelope out = newOfflineEnvelope(offlinekind::kResponse, e->OfferID, e->IssuedUnixMs, e->DeadlineUnixMs);
  out.Joiner = state.Joiner;
  out.TranscriptHash = toBytes(state.TranscriptHash);
  out.Proof = base::SecretBuffer::CopyOf(proof.view());
  auto bytes = encodeOfflineEnvelope(out);
  if (!bytes.ok()) return bytes.error();
  OfflineJoinResult result;
  // The view asks for the comparison while the stored state is "response".
  result.View = {e->OfferID, e->Host->FriendlyName, code->Code, e->DeadlineUnixMs, "compare"};
  result.File = std::move(*bytes);
  return result;
}

// ---- 3: the host reads the response ----

base::Result<OfflineVaultView> OfflineCeremony::AcceptOfflineVaultResponse(const base::Context& ctx,
                                                                           base::ByteView file) {
  ZV_TRY(lib_.DesktopGate(true));
  auto e = decodeOfflineEnvelope(file, offlinekind::kResponse);
  if (!e.ok()) return e.error();
  if (!e->Joiner || e->TranscriptHash.size() != 32 || e->Proof.size() != 32 ||
      !validateVaultPublicIdentity(*e->Joiner).ok()) {
    return servermode::ErrInvalidRequest;
  }
  OfflineHostState state;
  // Only a fresh offer is accepted: once a response has bound it, a second one finds another state
  // and is refused.
  auto rec = getTransaction(ctx, e->OfferID, {st::kOffer}, &state, nullptr);
  if (!rec.ok()) return rec.error();
  ZV_TRY(validateRecord(*rec));
  const base::Bytes idBytes = *base::HexDecode(rec->OfferID);
  // Computed from the host's stored nonce and identity; only the joiner's key comes from the file.
  // If the joiner read an altered offer, its transcript hash cannot match.
  auto code = PairingCode(idBytes, state.Nonce, state.Host.SPKIDER, e->Joiner->SPKIDER, codeStretch_);
  // A stretch that could not run (memory) says nothing about the response:
  // the offer stays for another try.
  if (!code.ok() && !base::Is(code.error(), ErrInvalidTranscript)) return code.error();
  // An invalid transcript counts as a mismatch. When the hashes agree, the proof must also show
  // that the sender used the offer's passphrase.
  bool match = code.ok() && sameBytes(e->TranscriptHash, code->TranscriptHash);
  if (match) {
    Proof expected = offlineProof(kResponseProofPurpose, state.Secret, code->TranscriptHash);
    match = sameBytes(e->Proof.view(), expected.view());
  }
  hook("before_write");
  // A mismatch marks the offer as consumed, so a mistyped passphrase calls for a new offer.
  if (!match) {
    (void)consumeTransaction(ctx, st::kMismatched, *rec);
    return ErrVaultComparisonMismatch;
  }
  state.Joiner = *e->Joiner;
  state.TranscriptHash = code->TranscriptHash;
  SecretText payload;
  encodeOfflineHostState(payload, state);
  // Binds the offer to this joiner: later steps take its keys and device id from the record, not
  // from a file.
  ZV_TRY(updateTransaction(ctx, *rec, st::kBound, "host-bound", false, payload));
  return OfflineVaultView{rec->OfferID, e->Joiner->FriendlyName, code->Code, rec->DeadlineUnixMs, "compare"};
}

// ---- 4: the joiner's answers ----

base::Result<base::Bytes> OfflineCeremony::ConfirmOfflineJoiner(const base::Context& ctx, std::string_view offerID,
                                                                bool codesMatch, bool acceptMerge) {
  ZV_TRY(lib_.DesktopGate(true));
  OfflineJoinState state;
  // The state after confirming is accepted as well, so the confirmation file can be made again if
  // it was lost.
  auto rec = getTransaction(ctx, offerID, {st::kResponse, st::kJoinerConfirmed}, nullptr, &state);
  if (!rec.ok()) return rec.error();
  ZV_TRY(validateRecord(*rec));
  // Tested before the merge answer, so with both false the record ends as mismatched, not
  // declined.
  if (!codesMatch) {
    ZV_TRY(consumeTransaction(ctx, st::kMismatched, *rec));
    return ErrVaultComparisonMismatch;
  }
  if (!acceptMerge) {
    ZV_TRY(consumeTransaction(ctx, st::kDeclined, *rec));
    // The normal answer to declining, not a failure: the offer is over.
    return ErrVaultOfferConsumed;
  }
  auto keys = transportKeys(state.Host.ECDHPublicKey, state.Nonce, state.TranscriptHash);
  if (!keys.ok()) return keys.error();
  const base::Bytes idBytes = *base::HexDecode(rec->OfferID);
  // Role and key belong together: the host checks with the same role and the same direction's key.
  auto proof = ConfirmationMAC(idBytes, kRoleJoiner, keys->JoinerToHost, state.TranscriptHash);
  // Cleared before the result is tested, so the failing path leaves no keys either.
  ClearTransportKeys(&*keys);
  if (!proof.ok()) return proof.error();
  state.JoinerConfirmed = true;
  SecretText payload;
  encodeOfflineJoinState(payload, state);
  hook("before_write");
  ZV_TRY(updateTransaction(ctx, *rec, st::kJoinerConfirmed, "joiner-confirmed", false, payload));
  OfflineEnvelope out =
      newOfflineEnvelope(offlinekind::kConfirmation, rec->OfferID, rec->IssuedUnixMs, rec->DeadlineUnixMs);
  out.TranscriptHash = toBytes(state.TranscriptHash);
  out.Proof = base::SecretBuffer::CopyOf(proof->view());
  // The host refuses a confirmation without this flag, so the file states the joiner's consent to
  // the merge.
  out.AcceptMerge = true;
  return encodeOfflineEnvelope(out);
}

// ---- 5: the host reads the confirmation ----

base::Result<OfflineVaultView> OfflineCeremony::AcceptOfflineVaultConfirmation(const base::Context& ctx,
                                                                               base::ByteView file) {
  ZV_TRY(lib_.DesktopGate(true));
  auto e = decodeOfflineEnvelope(file, offlinekind::kConfirmation);
  if (!e.ok()) return e.error();
  if (e->TranscriptHash.size() != 32 || e->Proof.size() != 32 || !e->AcceptMerge) return servermode::ErrInvalidRequest;
  OfflineHostState state;
  auto rec = getTransaction(ctx, e->OfferID, {st::kBound}, &state, nullptr);
  if (!rec.ok()) return rec.error();
  // Unlike the neighbouring steps, this one treats a time failure as a mismatch too and consumes
  // the offer.
  if (!validateRecord(*rec).ok() || !state.Joiner || !sameBytes(e->TranscriptHash, state.TranscriptHash)) {
    hook("before_write");
    (void)consumeTransaction(ctx, st::kMismatched, *rec);
    return ErrVaultComparisonMismatch;
  }
  auto keys = transportKeys(state.Joiner->ECDHPublicKey, state.Nonce, state.TranscriptHash);
  // Keys that cannot be derived say nothing about the file, so the record stays bound and the step
  // can be tried again.
  if (!keys.ok()) return keys.error();
  const base::Bytes idBytes = *base::HexDecode(rec->OfferID);
  auto expected = ConfirmationMAC(idBytes, kRoleJoiner, keys->JoinerToHost, state.TranscriptHash);
  ClearTransportKeys(&*keys);
  hook("before_write");
  // A check value that could not be computed is treated like a wrong one.
  if (!expected.ok() || !sameBytes(e->Proof.view(), expected->view())) {
    (void)consumeTransaction(ctx, st::kMismatched, *rec);
    return ErrVaultComparisonMismatch;
  }
  state.JoinerConfirmed = true;
  SecretText payload;
  encodeOfflineHostState(payload, state);
  ZV_TRY(updateTransaction(ctx, *rec, st::kJoinerConfirmed, "host-received-confirmation", false, payload));
  // No code this time. The "host-confirm" state tells that the host's own answer is the one still
  // due.
  return OfflineVaultView{rec->OfferID, state.Joiner->FriendlyName, "", rec->DeadlineUnixMs, "host-confirm"};
}

// ---- 6: the host's answer ----

base::Status OfflineCeremony::ConfirmOfflineVaultHost(const base::Context& ctx, std::string_view offerID,
                                                      bool codesMatch) {
  ZV_TRY(lib_.DesktopGate(true));
  OfflineHostState state;
  // The host can answer only after the joiner's confirmation was verified, because that step alone
  // stores this state on the host.
  auto rec = getTransaction(ctx, offerID, {st::kJoinerConfirmed}, &state, nullptr);
  if (!rec.ok()) return rec.error();
  ZV_TRY(validateRecord(*rec));
  hook("before_write");
  // A refusal that was stored returns Ok, where the joiner's side returns
  // ErrVaultComparisonMismatch; the caller already knows which answer it gave.
  if (!codesMatch) return consumeTransaction(ctx, st::kMismatched, *rec);
  state.HostConfirmed = true;
  SecretText payload;
  encodeOfflineHostState(payload, state);
  return updateTransaction(ctx, *rec, st::kConfirmed, "both-confirmed", false, payload);
}

// ---- 7: the host's package ----

base::Result<base::Bytes> OfflineCeremony::ExportOfflineVaultPackage(const base::Context& ctx,
                                                                     std::string_view offerID) {
  ZV_TRY(lib_.DesktopGate(true));
  OfflineHostState state;
  // An exported package can be exported again, for example when the file was lost; it then holds
  // the ring as it is at that time.
  auto rec = getTransaction(ctx, offerID, {st::kConfirmed, st::kPackageExported}, &state, nullptr);
  if (!rec.ok()) return rec.error();
  // Time, consumed and missing confirmations all give one error, and the record is left as it was.
  if (!validateRecord(*rec).ok() || !state.Joiner || !state.HostConfirmed || !state.JoinerConfirmed) {
    return ErrVaultOfferUnavailable;
  }
  auto ring = lib_.CurrentRing(ctx);
  if (!ring.ok()) return ring.error();
  SecretText json;
  {
    // The block ends the ring's life as soon as its JSON exists; from there only the wiped text
    // holds the keys.
    ringWipe wipe{*ring};
    encodeTransportedRing(json, *ring);
  }
  auto keys = transportKeys(state.Joiner->ECDHPublicKey, state.Nonce, state.TranscriptHash);
  if (!keys.ok()) return keys.error();
  const base::Bytes idBytes = *base::HexDecode(rec->OfferID);
  // Direction word and key are a pair; the joiner opens with the same two.
  auto sealed = SealPackage(idBytes, kHostToJoiner, json.view(), keys->HostToJoiner, state.TranscriptHash, random_);
  ClearTransportKeys(&*keys);
  if (!sealed.ok()) return sealed.error();
  auto assets = lib_.AssetCount(ctx);
  if (!assets.ok()) return assets.error();
  OfflineEnvelope out =
      newOfflineEnvelope(offlinekind::kHostPackage, rec->OfferID, rec->IssuedUnixMs, rec->DeadlineUnixMs);
  out.TranscriptHash = toBytes(state.TranscriptHash);
  out.ProtectedRing = std::move(*sealed);
  // The asset counts travel beside the sealed ring and serve only the summaries.
  out.HostAssetCount = *assets;
  auto bytes = encodeOfflineEnvelope(out);
  if (!bytes.ok()) return bytes.error();
  SecretText payload;
  encodeOfflineHostState(payload, state);
  hook("before_write");
  // The file is finished before the state moves, so a failed encoding leaves the record unchanged.
  // If the write fails, the bytes are wiped and no package goes out.
  auto stored = updateTransaction(ctx, *rec, st::kPackageExported, "host-package-exported", false, payload);
  if (!stored.ok()) {
    base::Wipe(*bytes);
    return stored.error();
  }
  return bytes;
}

// ---- 8: the joiner reads the package ----

base::Result<OfflinePackageResult> OfflineCeremony::ImportOfflineVaultPackage(const base::Context& ctx,
                                                                             base::ByteView file, bool acceptMerge,
                                                                             OfflinePackageResult* partial) {
  ZV_TRY(lib_.DesktopGate(true));
  auto e = decodeOfflineEnvelope(file, offlinekind::kHostPackage);
  if (!e.ok()) return e.error();
  if (e->TranscriptHash.size() != 32 || e->ProtectedRing.empty()) return servermode::ErrInvalidRequest;
  OfflineJoinState state;
  auto rec = getTransaction(ctx, e->OfferID, {st::kJoinerConfirmed, st::kCompleted}, nullptr, &state);
  if (!rec.ok()) return rec.error();
  // A joiner that has completed may read the package again to produce a lost completion file; the
  // merge is then made once more.
  const bool again = rec->State == st::kCompleted;
  if (!acceptMerge) {
    // A merge already made is not undone by declining the same package.
    if (again) return ErrVaultOfferConsumed;
    ZV_TRY(consumeTransaction(ctx, st::kDeclined, *rec));
    return ErrVaultOfferConsumed;
  }
  // Made again after its completion was lost: the time rules still hold,
  // the end of the transaction does not.
  base::Status valid = again ? validateOfflineTimes(rec->IssuedUnixMs, rec->DeadlineUnixMs, rec->LastWallUnixMs, now())
                             : validateRecord(*rec);
  // Nothing is consumed here, so the right file can still be read after a wrong one. A time
  // failure is reported as a mismatch.
  if (!valid.ok() || !sameBytes(e->TranscriptHash, state.TranscriptHash)) return ErrVaultComparisonMismatch;
  auto keys = transportKeys(state.Host.ECDHPublicKey, state.Nonce, state.TranscriptHash);
  if (!keys.ok()) return keys.error();
  // A guard and not a single call, because both keys are needed: one opens the package now, the
  // other seals the answer after the merge, with many returns between.
  struct keysWipe {
    TransportKeys& k;
    ~keysWipe() { ClearTransportKeys(&k); }
  } wipeKeys{*keys};
  const base::Bytes idBytes = *base::HexDecode(rec->OfferID);
  auto plain = OpenPackage(idBytes, kHostToJoiner, e->ProtectedRing, keys->HostToJoiner, state.TranscriptHash);
  if (!plain.ok()) return servermode::ErrAuthenticationFailed;
  auto received = decodeTransportedRing(plain->view());
  plain->Clear();
  if (!received.ok()) return servermode::ErrInvalidRequest;
  ringWipe wipeReceived{*received};
  // The ring must name the host this transaction was bound to, even though the package opened.
  if (received->SenderID != state.Host.DeviceID) return servermode::ErrInvalidRequest;
  // Counted now, because the ring is cleared right after the merge.
  const auto hostKeyCount = static_cast<std::int64_t>(received->Keys.size());
  auto local = lib_.LocalDeviceID();
  if (!local.ok()) return local.error();
  // The joiner passes true for adopt, the host false in its own merge.
  auto merged = lib_.MergeRing(ctx, *local, true, *received);
  clearTransportedRing(*received);
  if (!merged.ok()) return merged.error();
  ringWipe wipeMerged{*merged};
  // From here the library's ring has changed while the record has not. A failure below leaves the
  // old state, and reading the same package again repeats the merge.
  hook("merged");
  SecretText json;
  encodeTransportedRing(json, *merged);
  const auto mergedCount = static_cast<std::int64_t>(merged->Keys.size());
  clearTransportedRing(*merged);
  // The whole merged ring goes back, so the host can merge what the joiner added.
  auto sealed = SealPackage(idBytes, kJoinerToHost, json.view(), keys->JoinerToHost, state.TranscriptHash, random_);
  if (!sealed.ok()) return sealed.error();
  auto assets = lib_.AssetCount(ctx);
  if (!assets.ok()) return assets.error();
  OfflineEnvelope out =
      newOfflineEnvelope(offlinekind::kJoinerComplete, rec->OfferID, rec->IssuedUnixMs, rec->DeadlineUnixMs);
  out.TranscriptHash = toBytes(state.TranscriptHash);
  out.ProtectedRing = std::move(*sealed);
  // Repeated from the package, since the host takes both counts of its summary from the completion
  // file.
  out.HostAssetCount = e->HostAssetCount;
  out.JoinerAssetCount = *assets;
  auto bytes = encodeOfflineEnvelope(out);
  if (!bytes.ok()) return bytes.error();
  OfflinePackageResult result;
  result.File = std::move(*bytes);
  // Filled by position. If 3 host keys merge into a ring of 5, the last three values are 3, 5 and
  // 5.
  result.Summary = {e->HostAssetCount, *assets, hostKeyCount, mergedCount, mergedCount};
  SecretText payload;
  encodeOfflineJoinState(payload, state);
  hook("before_write");
  // Stored as consumed, which validateRecord refuses; that is why a repeated import checks only
  // the times.
  auto stored = updateTransaction(ctx, *rec, st::kCompleted, "joiner-completed", true, payload);
  if (!stored.ok()) {
    // The merge stands although the record could not be written, so the finished file and summary
    // are handed out through partial, if given, along with the error.
    if (partial) *partial = std::move(result);
    return stored.error();
  }
  return result;
}

// ---- 9: the host reads the completion ----

base::Result<servermode::VaultMergeSummary> OfflineCeremony::ImportOfflineVaultCompletion(const base::Context& ctx,
                                                                                         base::ByteView file) {
  ZV_TRY(lib_.DesktopGate(true));
  auto e = decodeOfflineEnvelope(file, offlinekind::kJoinerComplete);
  if (!e.ok()) return e.error();
  if (e->TranscriptHash.size() != 32 || e->ProtectedRing.empty()) return servermode::ErrInvalidRequest;
  OfflineHostState state;
  // Completed is accepted so that the same file can be answered again below.
  auto rec = getTransaction(ctx, e->OfferID, {st::kPackageExported, st::kCompleted}, &state, nullptr);
  if (!rec.ok()) return rec.error();
  if (!state.Joiner || !sameBytes(e->TranscriptHash, state.TranscriptHash)) return ErrVaultComparisonMismatch;
  // Taken over the whole file, so only an exact copy counts as the same completion.
  const crypto::Digest fileHash = crypto::Sha256(file);
  // Importing the same file twice succeeds without a second merge, and the key counts are then 0.
  // Any other file is refused. This comes before the time check, so a repeat still works after the
  // deadline.
  if (rec->Consumed) {
    // A zero hash means that no completion was noted, so it must not match.
    if (!isZero(state.CompletionHash) && sameBytes(fileHash, state.CompletionHash)) {
      return servermode::VaultMergeSummary{e->HostAssetCount, e->JoinerAssetCount, 0, 0, 0};
    }
    return ErrVaultOfferConsumed;
  }
  // Consumed records have returned above, so only the times remain to be checked.
  ZV_TRY(validateOfflineTimes(rec->IssuedUnixMs, rec->DeadlineUnixMs, rec->LastWallUnixMs, now()));
  auto keys = transportKeys(state.Joiner->ECDHPublicKey, state.Nonce, state.TranscriptHash);
  if (!keys.ok()) return keys.error();
  const base::Bytes idBytes = *base::HexDecode(rec->OfferID);
  auto plain = OpenPackage(idBytes, kJoinerToHost, e->ProtectedRing, keys->JoinerToHost, state.TranscriptHash);
  // Only one key is needed here, so both are cleared straight after opening, before the result is
  // tested.
  ClearTransportKeys(&*keys);
  if (!plain.ok()) return servermode::ErrAuthenticationFailed;
  auto received = decodeTransportedRing(plain->view());
  plain->Clear();
  if (!received.ok()) return servermode::ErrInvalidRequest;
  ringWipe wipeReceived{*received};
  // The ring must come from the joiner that was bound at the response.
  if (received->SenderID != state.Joiner->DeviceID) return servermode::ErrInvalidRequest;
  const auto count = static_cast<std::int64_t>(received->Keys.size());
  auto local = lib_.LocalDeviceID();
  if (!local.ok()) return local.error();
  auto merged = lib_.MergeRing(ctx, *local, false, *received);
  clearTransportedRing(*received);
  if (!merged.ok()) return merged.error();
  clearTransportedRing(*merged);
  hook("merged");
  // Stored in the same write as the completed state. If that write fails, the state stays
  // package-exported and the file can be imported again.
  state.CompletionHash = fileHash;
  SecretText payload;
  encodeOfflineHostState(payload, state);
  hook("before_write");
  ZV_TRY(updateTransaction(ctx, *rec, st::kCompleted, "host-completed", true, payload));
  // The key count is that of the ring received from the joiner, not of the host's ring after the
  // merge.
  return servermode::VaultMergeSummary{e->HostAssetCount, e->JoinerAssetCount, 0, count, count};
}

}  // namespace zelvane::vaultprotocol
