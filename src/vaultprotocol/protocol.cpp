/*
 * Turns one offer and two identity keys into the values both sides compare or exchange.
 * TranscriptHash comes first, and its result feeds two branches: PairingCode stretches it and
 * draws the digits a user compares, while DeriveTransportKeys mixes it with the shared secret. The
 * resulting keys drive the three proofs and the sealed packages, which take in the transcript once
 * more, so values from different offers do not match. Nothing is kept between calls. Labels, field
 * order and lengths are part of the agreement: changing one on a single side makes the results
 * differ.
 */
#include "vaultprotocol/protocol.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"
#include "vaultprotocol/labels.h"

namespace zelvane::vaultprotocol {

namespace {

ByteView bytesOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Hashes a four-byte big-endian length before the bytes, which keeps field borders distinct:
// "ab","c" and "a","bc" would otherwise feed the hash the same input.
void writeField(crypto::Sha256Hasher& h, ByteView b) {
  const auto n = static_cast<std::uint32_t>(b.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  h.Update(len);
  h.Update(b);
}

// The same layout as the hashing overload, written to a buffer; a 14-byte field starts with 00 00
// 00 0E.
void writeField(Bytes& out, ByteView b) {
  const auto n = static_cast<std::uint32_t>(b.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), b.begin(), b.end());
}

bool knownDirection(std::string_view d) { return d == kHostToJoiner || d == kJoinerToHost; }

// Uses HKDF as a keyed MAC: the transport key is the input secret, and label, role and transcript
// form the info. A proof therefore changes with the ceremony step, the side and the offer.
base::Result<Proof> proof(std::string_view label, ByteView salt, std::string_view role, const Key& key,
                          const Transcript& transcript) {
  if (role != kRoleHost && role != kRoleJoiner) return ErrInvalidTranscript;
  Bytes info;
  info.reserve(label.size() + role.size() + 1 + transcript.size());
  info.insert(info.end(), label.begin(), label.end());
  info.insert(info.end(), role.begin(), role.end());
  // Ends the role, which has no length prefix here; the transcript after it has a fixed 32 bytes.
  info.push_back(0);
  info.insert(info.end(), transcript.begin(), transcript.end());
  auto okm = crypto::HkdfSha256(key.view(), salt, info, 32);
  if (!okm.ok()) return okm.error();
  return Proof::CopyOf(okm->view());  // okm wipes itself
}

}  // namespace

void ClearTransportKeys(TransportKeys* keys) {
  if (keys == nullptr) return;
  keys->HostToJoiner.Clear();
  keys->JoinerToHost.Clear();
}

base::Result<Transcript> TranscriptHash(ByteView offerID, ByteView nonce, ByteView hostSPKI, ByteView joinerSPKI) {
  auto inRange = [](ByteView b, std::size_t lo, std::size_t hi) { return b.size() >= lo && b.size() <= hi; };
  if (!inRange(offerID, 16, 64) || !inRange(nonce, 16, 64) || !inRange(hostSPKI, 1, 2048) ||
      !inRange(joinerSPKI, 1, 2048)) {
    return ErrInvalidTranscript;
  }
  const crypto::Digest hostHash = crypto::Sha256(hostSPKI);
  const crypto::Digest joinerHash = crypto::Sha256(joinerSPKI);
  // Sorting gives this section the same bytes whichever side is called host. Equal hashes make the
  // comparison false, which is harmless since low and high are then identical.
  const bool joinerLow = std::memcmp(joinerHash.data(), hostHash.data(), hostHash.size()) < 0;
  const crypto::Digest& low = joinerLow ? joinerHash : hostHash;
  const crypto::Digest& high = joinerLow ? hostHash : joinerHash;
  crypto::Sha256Hasher h;
  writeField(h, bytesOf(kProtocolLabel));
  writeField(h, offerID);
  writeField(h, nonce);
  writeField(h, bytesOf(kTranscriptSectionLabel));
  writeField(h, low);
  writeField(h, high);
  // The sorted pair alone would not tell who is host, so each role label is followed by that
  // role's own hash.
  writeField(h, bytesOf(kHostRoleLabel));
  writeField(h, hostHash);
  writeField(h, bytesOf(kJoinerRoleLabel));
  writeField(h, joinerHash);
  return h.Final();
}

base::Result<base::SecretBuffer> StretchTranscript(const Transcript& transcript, const crypto::Argon2Params& params) {
  return crypto::Argon2id(transcript, bytesOf(kCodeSaltLabel), params, 32);
}

// The bound is 42 times 10^8, so each of the 10^8 codes comes from exactly 42 accepted words.
// Keeping the remaining 94,967,296 word values would make codes up to 94,967,295 slightly more
// likely than the others.
base::Result<std::string> CodeFromOKM(ByteView okm) {
  if (okm.size() != 128) return ErrInvalidTranscript;
  constexpr std::uint32_t kBound = 4200000000U;
  for (std::size_t i = 0; i < okm.size(); i += 4) {
    const std::uint32_t w = (std::uint32_t{okm[i]} << 24) | (std::uint32_t{okm[i + 1]} << 16) |
                            (std::uint32_t{okm[i + 2]} << 8) | std::uint32_t{okm[i + 3]};
    if (w >= kBound) continue;
    const std::uint32_t c = w % 100000000U;
    // For c = 12345678, hi is 1234 and lo is 5678; the loop fills both groups from the right and
    // leaves index 4 as the space. Small values keep their zeros: 1234 gives "0000 1234".
    std::uint32_t hi = c / 10000, lo = c % 10000;
    std::string code(9, ' ');
    for (int k = 3; k >= 0; --k) {
      code[static_cast<std::size_t>(k)] = static_cast<char>('0' + hi % 10);
      code[static_cast<std::size_t>(5 + k)] = static_cast<char>('0' + lo % 10);
      hi /= 10;
      lo /= 10;
    }
    return code;
  }
  // Reached only when all 32 words were at or above the bound, which for uniform output is
  // vanishingly rare.
  return ErrInvalidTranscript;
}

base::Result<std::string> CodeFromStretched(ByteView stretched) {
  auto okm = crypto::HkdfSha256(stretched, bytesOf(kCodeSaltLabel), bytesOf(kCodeInfoLabel), 128);
  if (!okm.ok()) return okm.error();
  return CodeFromOKM(okm->view());  // okm wipes itself on every path
}

// The transcript's size checks run before the costly stretch, so malformed input is refused
// without paying for it. The transcript is returned with the code because the keys, proofs and
// packages need the same one.
base::Result<CodeAndTranscript> PairingCode(ByteView offerID, ByteView nonce, ByteView hostSPKI, ByteView joinerSPKI,
                                            const crypto::Argon2Params& stretch) {
  auto transcript = TranscriptHash(offerID, nonce, hostSPKI, joinerSPKI);
  if (!transcript.ok()) return transcript.error();
  auto stretched = StretchTranscript(*transcript, stretch);
  if (!stretched.ok()) return stretched.error();
  auto code = CodeFromStretched(stretched->view());
  if (!code.ok()) return code.error();
  return CodeAndTranscript{std::move(*code), *transcript};
}

base::Result<TransportKeys> DeriveTransportKeys(ByteView sharedSecret, ByteView salt, const Transcript& transcript) {
  if (sharedSecret.size() < 16 || salt.size() < 16) return ErrInvalidTranscript;
  Bytes info(kTransportKeyLabel.begin(), kTransportKeyLabel.end());
  info.insert(info.end(), transcript.begin(), transcript.end());
  // One 64-byte expansion is cut in two, giving each direction its own key; swapping the halves on
  // one side would break every package and proof.
  auto okm = crypto::HkdfSha256(sharedSecret, salt, info, 64);
  if (!okm.ok()) return okm.error();
  TransportKeys keys;
  keys.HostToJoiner = Key::CopyOf(okm->view().subspan(0, 32));
  keys.JoinerToHost = Key::CopyOf(okm->view().subspan(32, 32));
  return keys;
}

base::Result<Proof> ConfirmationMAC(ByteView salt, std::string_view role, const Key& key,
                                    const Transcript& transcript) {
  return proof(kConfirmationLabel, salt, role, key, transcript);
}
base::Result<Proof> StatusMAC(ByteView salt, std::string_view role, const Key& key, const Transcript& transcript) {
  return proof(kStatusLabel, salt, role, key, transcript);
}
base::Result<Proof> CompletionMAC(ByteView salt, std::string_view role, const Key& key,
                                  const Transcript& transcript) {
  return proof(kCompletionLabel, salt, role, key, transcript);
}

// Both sides rebuild these bytes instead of sending them. A package opened under another context,
// direction or transcript therefore fails its tag check.
Bytes PackageAAD(ByteView context, std::string_view direction, const Transcript& transcript) {
  Bytes aad;
  writeField(aad, bytesOf(kProtocolLabel));
  writeField(aad, context);
  writeField(aad, transcript);
  writeField(aad, bytesOf(direction));
  return aad;
}

base::Result<Bytes> SealPackage(ByteView context, std::string_view direction, ByteView plaintext, const Key& key,
                                const Transcript& transcript, base::Reader* random) {
  if (plaintext.empty() || plaintext.size() > kMaxPackagePlaintext || !knownDirection(direction)) {
    return ErrPackageTooLarge;
  }
  auto gcm = crypto::AesGcm::New(key.view());
  if (!gcm.ok()) return gcm.error();
  Bytes out(crypto::kNonceSize + plaintext.size() + crypto::kTagSize);
  // The nonce goes straight to the front of the output and must be in place before SealInto, which
  // reads it from there. It has to be fresh for each package, since repeating a nonce under one
  // GCM key breaks both secrecy and authentication.
  ZV_TRY(base::ReadRandom(random, base::MutableByteView(out.data(), crypto::kNonceSize)));
  const Bytes aad = PackageAAD(context, direction, transcript);
  ZV_TRY(gcm->SealInto(base::MutableByteView(out.data() + crypto::kNonceSize, plaintext.size() + crypto::kTagSize),
                       ByteView(out.data(), crypto::kNonceSize), plaintext, aad));
  return out;
}

base::Result<base::SecretBuffer> OpenPackage(ByteView context, std::string_view direction, ByteView sealed,
                                             const Key& key, const Transcript& transcript) {
  // SealPackage produces at most 131,072 + 28 = 131,100 bytes, so its largest package stays below
  // this limit.
  if (sealed.size() > kMaxSealedPackage || !knownDirection(direction)) return ErrPackageTooLarge;
  // Must come before the subtraction that sizes the output: fewer than 28 bytes would wrap around
  // to a huge length, and exactly 28 would leave no plaintext, which SealPackage never produces.
  if (sealed.size() <= kPackageOverhead) return ErrAuthenticationFailed;
  auto gcm = crypto::AesGcm::New(key.view());
  if (!gcm.ok()) return gcm.error();
  base::SecretBuffer out(sealed.size() - kPackageOverhead);
  const Bytes aad = PackageAAD(context, direction, transcript);
  // The cause is folded into one error, so a caller cannot tell a wrong key from changed bytes or
  // a wrong context.
  if (!gcm->OpenInto(out.span(), sealed.subspan(0, crypto::kNonceSize), sealed.subspan(crypto::kNonceSize), aad)
           .ok()) {
    return ErrAuthenticationFailed;
  }
  return out;
}

}  // namespace zelvane::vaultprotocol
