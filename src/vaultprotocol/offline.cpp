/*
 * Turns the ceremony's files and each side's saved progress into strict JSON and back, and derives
 * the passphrase text, key, proof and time verdict the steps rely on. An envelope is started by
 * newOfflineEnvelope, written by encodeOfflineEnvelope and read by decodeOfflineEnvelope, which
 * checks the frame and leaves the other fields to the step. Random bytes become base32, then
 * grouped text, then an HKDF key, which feeds the proof and is kept in the state records. No
 * function holds state between calls. Writer and reader of a format must change together: a key
 * that only the writer knows makes the reader refuse the record.
 */
#include "vaultprotocol/offline.h"

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "servermode/errors.h"
#include "vaultprotocol/labels.h"

namespace zelvane::vaultprotocol {

using servermode::SecretObjectWriter;
using servermode::SecretText;
using servermode::StrictReader;

namespace {

// One filled field is enough to count as present, so a partly filled identity is still carried on
// and left for validation to refuse.
bool hasIdentity(const VaultPublicIdentity& v) {
  return !v.DeviceID.empty() || !v.FriendlyName.empty() || !v.SPKIDER.empty() || !v.ECDHPublicKey.empty() ||
         !v.SPKIFingerprint.empty();
}

// Writes the bytes as an array of decimal numbers, the form ByteArray32 reads back: the bytes 7, 0
// and 255 become [7,0,255].
void writeFixed(SecretObjectWriter& w, std::string_view key, base::ByteView bytes) {
  w.Key(key);
  SecretText& out = w.out();
  out.Append('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.Append(',');
    // Digits straight into the wiped text, never through a std::string.
    std::uint8_t b = bytes[i];
    // Three places are enough, since a byte ends at 255.
    char digits[3];
    std::size_t n = 0;
    if (b >= 100) digits[n++] = static_cast<char>('0' + b / 100);
    // The test is on the whole byte, not on the digit, so an inner zero is kept: 205 gives 2, then
    // 20 % 10 = 0, then 5.
    if (b >= 10) digits[n++] = static_cast<char>('0' + (b / 10) % 10);
    digits[n++] = static_cast<char>('0' + b % 10);
    out.Append(std::string_view(digits, n));
  }
  out.Append(']');
}

// Reads the secret through a stack array wiped straight after.
bool readSecret32(StrictReader& r, Key& out) {
  Digest32 raw{};
  bool ok = r.ByteArray32(raw);
  // The copy runs even after a failed read; the state decoders clear the secret when they refuse a
  // record, so no part of it stays in the result.
  for (std::size_t i = 0; i < raw.size(); ++i) out[i] = raw[i];
  base::Wipe(raw.data(), raw.size());
  return ok;
}

// Reads into a local first, so a refused identity leaves out untouched. One with all fields empty
// is read as none, matching the encoder, which leaves such an identity out.
bool readIdentity(StrictReader& r, std::optional<VaultPublicIdentity>& out) {
  VaultPublicIdentity v;
  if (!servermode::readVaultPublicIdentity(r, v)) return false;
  if (hasIdentity(v)) out = std::move(v);
  else out.reset();
  return true;
}

}  // namespace

// The times are parameters and not read from a clock, because every later file of the ceremony
// repeats the issue time and deadline of the offer it answers.
OfflineEnvelope newOfflineEnvelope(std::string_view kind, std::string_view offerID, std::int64_t issuedUnixMs,
                                   std::int64_t deadlineUnixMs) {
  OfflineEnvelope e;
  e.Magic = std::string(kOfflineMagic);
  e.Protocol = std::string(kProtocolLabel);
  e.Kind = std::string(kind);
  e.OfferID = std::string(offerID);
  e.IssuedUnixMs = issuedUnixMs;
  e.DeadlineUnixMs = deadlineUnixMs;
  return e;
}

// Builds the text in a wiped buffer and returns an ordinary copy. The six frame fields are written
// even when empty; the rest follow only when they hold something.
base::Result<base::Bytes> encodeOfflineEnvelope(const OfflineEnvelope& e) {
  SecretText text;
  SecretObjectWriter w(text);
  w.String("magic", e.Magic);
  w.String("protocol", e.Protocol);
  w.String("kind", e.Kind);
  w.String("offerId", e.OfferID);
  w.Int("issuedUnixMs", e.IssuedUnixMs);
  w.Int("deadlineUnixMs", e.DeadlineUnixMs);
  if (!e.Nonce.empty()) w.Bytes("nonce", e.Nonce);
  // An optional that is set but holds an empty identity is left out too, since the reader would
  // turn it into none anyway.
  if (e.Host && hasIdentity(*e.Host)) {
    w.Key("host");
    servermode::writeVaultPublicIdentity(text, *e.Host);
  }
  if (e.Joiner && hasIdentity(*e.Joiner)) {
    w.Key("joiner");
    servermode::writeVaultPublicIdentity(text, *e.Joiner);
  }
  if (!e.TranscriptHash.empty()) w.Bytes("transcriptHash", e.TranscriptHash);
  if (!e.Proof.empty()) w.Bytes("proof", e.Proof.view());
  if (!e.ProtectedRing.empty()) w.Bytes("protectedRing", e.ProtectedRing);
  if (e.HostAssetCount != 0) w.Int("hostAssetCount", e.HostAssetCount);
  if (e.JoinerAssetCount != 0) w.Int("joinerAssetCount", e.JoinerAssetCount);
  if (e.AcceptMerge) w.Bool("acceptMerge", true);
  w.End();
  // The limit is inclusive and the same as the decoder's: 147456 bytes pass, 147457 are refused,
  // so no file is written that the other side could not read.
  if (text.size() > kMaxOfflineFile) return servermode::ErrInvalidRequest;
  base::ByteView v = text.view();
  return base::Bytes(v.begin(), v.end());
}

base::Result<OfflineEnvelope> decodeOfflineEnvelope(base::ByteView file, std::string_view expectedKind) {
  // The size is checked before any parsing, so an oversized file costs no work.
  if (file.empty() || file.size() > kMaxOfflineFile) return servermode::ErrInvalidRequest;
  OfflineEnvelope e;
  StrictReader r(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  // A missing key is not an error in itself: the field keeps its empty value. Without magic,
  // protocol, kind or offer id the checks below refuse the file; a missing nonce or proof is
  // caught by the step that needs it.
  bool ok = r.Object([&](std::string_view k) {
    if (k == "magic") return r.String(e.Magic);
    if (k == "protocol") return r.String(e.Protocol);
    if (k == "kind") return r.String(e.Kind);
    if (k == "offerId") return r.String(e.OfferID);
    if (k == "issuedUnixMs") return r.Int64(e.IssuedUnixMs);
    if (k == "deadlineUnixMs") return r.Int64(e.DeadlineUnixMs);
    if (k == "nonce") return r.Bytes(e.Nonce);
    if (k == "host") return readIdentity(r, e.Host);
    if (k == "joiner") return readIdentity(r, e.Joiner);
    if (k == "transcriptHash") return r.Bytes(e.TranscriptHash);
    if (k == "proof") return r.SecretBytes(e.Proof);
    if (k == "protectedRing") return r.Bytes(e.ProtectedRing);
    if (k == "hostAssetCount") return r.Int64(e.HostAssetCount);
    if (k == "joinerAssetCount") return r.Int64(e.JoinerAssetCount);
    if (k == "acceptMerge") return r.Bool(e.AcceptMerge);
    return false;
  }) && r.End();
  // Matching the kind keeps a file of one step out of another, for example a response given where
  // the offer is expected.
  if (!ok || e.Magic != kOfflineMagic || e.Protocol != kProtocolLabel || e.Kind != expectedKind) {
    return servermode::ErrInvalidRequest;
  }
  // The ceremony decodes the offer id again and uses the result without testing it, so this check
  // must stay: 32 hex digits, giving 16 bytes.
  auto id = base::HexDecode(e.OfferID);
  if (!id.ok() || id->size() != 16) return servermode::ErrInvalidRequest;
  return e;
}

// Takes five bits at a time from the high end. The byte 255 gives 255 >> 3 = 31, "Z"; the three
// bits left over are shifted up by two to 28, "W", so the result is "ZW".
std::string crockfordBase32(base::ByteView bytes) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string out;
  // The exact length, rounded up: 16 bytes need (128 + 4) / 5 = 26 characters. With the room
  // reserved the string never moves while it grows, which would leave a stale copy of the
  // passphrase in freed memory.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Bits already used are not cleared: at most 12 are pending at a time, the mask picks the
    // right five and older ones fall off the top of the unsigned value.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  acc = 0;
  return out;
}

base::SecretBuffer groupedOfflinePassphrase(base::ByteView bytes) {
  std::string plain = crockfordBase32(bytes);
  // The empty case is split off because size() - 1 would wrap around. For 26 characters this gives
  // 25 / 4 = 6 hyphens and 32 in total; for exactly 4 it gives 0, so no hyphen ends the text.
  const std::size_t hyphens = plain.empty() ? 0 : (plain.size() - 1) / 4;
  base::SecretBuffer out(plain.size() + hyphens);
  std::size_t n = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && i % 4 == 0) out[n++] = '-';
    out[n++] = static_cast<std::uint8_t>(plain[i]);
  }
  // The ungrouped text is the same secret as the result, so it is wiped before it is let go.
  base::Wipe(plain);
  return out;
}

// The text is used byte for byte: hyphens and letter case count. A wrong passphrase of allowed
// length still yields a key; the error shows only when the host compares the proof made with it.
base::Result<Key> offlinePassphraseKey(base::ByteView passphrase, base::ByteView nonce) {
  if (passphrase.size() < kMinOfflinePassphrase || passphrase.size() > kMaxOfflinePassphrase || nonce.size() != 32) {
    return servermode::ErrAuthenticationFailed;
  }
  auto okm = crypto::HkdfSha256(passphrase, nonce, base::AsBytes(kOfflineLabel), 32);
  if (!okm.ok()) return servermode::ErrAuthenticationFailed;
  return Key::CopyOf(okm->view());
}

// The zero bytes mark where the label and the purpose end, so text cannot move from one to the
// other and give the same input. The transcript comes last and needs no mark.
Proof offlineProof(std::string_view purpose, const Key& key, const Transcript& transcript) {
  static constexpr std::uint8_t kZero = 0;
  crypto::HmacSha256Hasher mac(key.view());
  mac.Update(base::AsBytes(kOfflineLabel));
  mac.Update({&kZero, 1});
  mac.Update(base::AsBytes(purpose));
  mac.Update({&kZero, 1});
  mac.Update(transcript);
  crypto::Digest d = mac.Final();
  Proof p = Proof::CopyOf(d);
  base::Wipe(d.data(), d.size());
  return p;
}

base::Status validateOfflineTimes(std::int64_t issued, std::int64_t deadline, std::int64_t lastWall,
                                  std::int64_t now) {
  // lastWall catches a clock that was set back. With issued 1000, deadline 86401000 and lastWall
  // 5000, a now of 4999 is refused, 5000 passes and 86401000 is refused as expired.
  const bool valid = issued > 0 && deadline - issued == kOfflineLifetimeMs && lastWall >= issued && now >= issued &&
                     now >= lastWall && now < deadline;
  if (!valid) return servermode::ErrVaultOfferUnavailable;
  return base::Ok();
}

// Until a response is accepted there is no joiner key and the transcript hash is written as zeros;
// the completion hash stays zero until the last step, which tests for that.
void encodeOfflineHostState(SecretText& out, const OfflineHostState& s) {
  SecretObjectWriter w(out);
  writeFixed(w, "secret", s.Secret.view());
  writeFixed(w, "nonce", s.Nonce);
  // The identity writer appends straight to out behind this key, so nothing may be written between
  // the two calls.
  w.Key("host");
  servermode::writeVaultPublicIdentity(out, s.Host);
  if (s.Joiner) {
    w.Key("joiner");
    servermode::writeVaultPublicIdentity(out, *s.Joiner);
  }
  writeFixed(w, "transcriptHash", s.TranscriptHash);
  if (s.JoinerConfirmed) w.Bool("joinerConfirmed", true);
  if (s.HostConfirmed) w.Bool("hostConfirmed", true);
  writeFixed(w, "completionHash", s.CompletionHash);
  w.End();
}

// The joiner knows both identities when it first writes its record, so neither is optional here.
void encodeOfflineJoinState(SecretText& out, const OfflineJoinState& s) {
  SecretObjectWriter w(out);
  writeFixed(w, "secret", s.Secret.view());
  writeFixed(w, "nonce", s.Nonce);
  w.Key("host");
  servermode::writeVaultPublicIdentity(out, s.Host);
  w.Key("joiner");
  servermode::writeVaultPublicIdentity(out, s.Joiner);
  writeFixed(w, "transcriptHash", s.TranscriptHash);
  if (s.JoinerConfirmed) w.Bool("joinerConfirmed", true);
  w.End();
}

// Fills out directly, and an absent key leaves its field as it came in: pass a fresh state, and
// use none of it when the result is false.
bool decodeOfflineHostState(std::string_view text, OfflineHostState& out) {
  StrictReader r(text);
  bool ok = r.Object([&](std::string_view k) {
    if (k == "secret") return readSecret32(r, out.Secret);
    if (k == "nonce") return r.ByteArray32(out.Nonce);
    if (k == "host") return servermode::readVaultPublicIdentity(r, out.Host);
    if (k == "joiner") return readIdentity(r, out.Joiner);
    if (k == "transcriptHash") return r.ByteArray32(out.TranscriptHash);
    if (k == "joinerConfirmed") return r.Bool(out.JoinerConfirmed);
    if (k == "hostConfirmed") return r.Bool(out.HostConfirmed);
    if (k == "completionHash") return r.ByteArray32(out.CompletionHash);
    return false;
  }) && r.End();
  if (!ok) out.Secret.Clear();
  return ok;
}

// Takes just the keys encodeOfflineJoinState writes. A host record is refused here, because its
// completionHash is unknown to this reader.
bool decodeOfflineJoinState(std::string_view text, OfflineJoinState& out) {
  StrictReader r(text);
  bool ok = r.Object([&](std::string_view k) {
    if (k == "secret") return readSecret32(r, out.Secret);
    if (k == "nonce") return r.ByteArray32(out.Nonce);
    if (k == "host") return servermode::readVaultPublicIdentity(r, out.Host);
    if (k == "joiner") return servermode::readVaultPublicIdentity(r, out.Joiner);
    if (k == "transcriptHash") return r.ByteArray32(out.TranscriptHash);
    if (k == "joinerConfirmed") return r.Bool(out.JoinerConfirmed);
    return false;
  }) && r.End();
  if (!ok) out.Secret.Clear();
  return ok;
}

}  // namespace zelvane::vaultprotocol
