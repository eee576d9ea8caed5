// The building blocks of the Shared Vault ceremony: the transcript that
// binds one offer to both identity keys, the 8-digit comparison code, the
// transport keys from the ECDH secret, the joiner's three proofs and the
// sealed package that carries a key ring one way. Pure functions (sealing
// also reads a random source); both sides call them with the same inputs
// and must get the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"
#include "base/secret.h"
#include "crypto/crypto.h"

namespace zelvane::vaultprotocol {

using base::ByteView;
using base::Bytes;

inline const base::Error ErrInvalidTranscript = base::NewError("vault protocol: invalid transcript");
inline const base::Error ErrPackageTooLarge = base::NewError("vault protocol: package too large");
inline const base::Error ErrAuthenticationFailed = base::NewError("vault protocol: authentication failed");

inline constexpr std::size_t kMaxPackagePlaintext = 131072;
inline constexpr std::size_t kMaxSealedPackage = kMaxPackagePlaintext + 64;
inline constexpr std::size_t kPackageOverhead = crypto::kNonceSize + crypto::kTagSize;

using Transcript = std::array<std::uint8_t, 32>;
using Key = base::SecretArray<32>;
using Proof = base::SecretArray<32>;

struct TransportKeys {
  Key HostToJoiner;  // seals what the host sends
  Key JoinerToHost;  // seals what the joiner sends; the key of every proof
};
// Zeroes both keys; a null record is allowed.
void ClearTransportKeys(TransportKeys* keys);

// SHA-256 over the protocol label, offer id, nonce, section label, the two
// identity hashes sorted, and each role with its own identity hash, every
// field length-prefixed. Offer id and nonce 16 to 64 bytes, each SPKI 1 to
// 2048 bytes, else ErrInvalidTranscript.
base::Result<Transcript> TranscriptHash(ByteView offerID, ByteView nonce, ByteView hostSPKI, ByteView joinerSPKI);

// The memory-hard stretch of a transcript that the code is drawn from:
// Argon2id over the transcript, salted with the code-salt label, t = 3,
// 64 MiB, one lane, 32 bytes. The transcript is public, so without it an
// attacker between the two libraries could try key pairs until one gives
// the code the user will see; with it each try costs a whole stretch.
inline constexpr crypto::Argon2Params kCodeStretchParams{.time = 3, .memoryKiB = 65536, .parallelism = 1};
base::Result<base::SecretBuffer> StretchTranscript(const Transcript& transcript,
                                                   const crypto::Argon2Params& params = kCodeStretchParams);

// The word rule: 32 big-endian words of the 128-byte okm, skipping every
// word of 4,200,000,000 or more; the first usable word w gives
// c = w mod 10^8 as "%04d %04d". ErrInvalidTranscript when no word is
// usable or okm is not 128 bytes.
base::Result<std::string> CodeFromOKM(ByteView okm);
// HKDF-SHA256 (salt the code-salt label, info the code-info label, 128
// bytes) of the stretched transcript, then the word rule.
base::Result<std::string> CodeFromStretched(ByteView stretched);

struct CodeAndTranscript {
  std::string Code;
  Transcript TranscriptHash{};
};
// The transcript and the code drawn from its stretch. Bounds as
// TranscriptHash; the stretch's failures (memory) are passed on unchanged.
// stretch: the stretch's cost; both sides must use the same, and only
// tests pass anything but the default.
base::Result<CodeAndTranscript> PairingCode(ByteView offerID, ByteView nonce, ByteView hostSPKI, ByteView joinerSPKI,
                                            const crypto::Argon2Params& stretch = kCodeStretchParams);

// HKDF-SHA256 (secret, salt, info = the transport-key label and the
// transcript) into 64 bytes: HostToJoiner, then JoinerToHost. A secret or
// salt shorter than 16 bytes gives ErrInvalidTranscript and zero keys.
base::Result<TransportKeys> DeriveTransportKeys(ByteView sharedSecret, ByteView salt, const Transcript& transcript);

// HKDF-SHA256 (key, salt, info = label, role, 0, transcript), 32 bytes.
// The role must be exactly "host" or "joiner", else ErrInvalidTranscript.
base::Result<Proof> ConfirmationMAC(ByteView salt, std::string_view role, const Key& key, const Transcript& transcript);
base::Result<Proof> StatusMAC(ByteView salt, std::string_view role, const Key& key, const Transcript& transcript);
base::Result<Proof> CompletionMAC(ByteView salt, std::string_view role, const Key& key, const Transcript& transcript);

// The associated data of a package: protocol label, context, transcript and
// direction word, each length-prefixed.
Bytes PackageAAD(ByteView context, std::string_view direction, const Transcript& transcript);

// nonce (12) | AES-256-GCM ciphertext | tag (16). Plaintext 1 to 131,072
// bytes and a known direction word, else ErrPackageTooLarge. random null:
// the system source.
base::Result<Bytes> SealPackage(ByteView context, std::string_view direction, ByteView plaintext, const Key& key,
                                const Transcript& transcript, base::Reader* random = nullptr);
// ErrPackageTooLarge beyond 131,136 bytes or for an unknown direction;
// ErrAuthenticationFailed for 28 bytes or fewer and for any failed tag.
base::Result<base::SecretBuffer> OpenPackage(ByteView context, std::string_view direction, ByteView sealed,
                                             const Key& key, const Transcript& transcript);

}  // namespace zelvane::vaultprotocol
