// The Shared Vault ceremony by exchanged files, its pure half: the file
// every message travels in (the envelope) and its five kinds, the one-time
// passphrase with the key and proof drawn from it, the state record each
// side keeps between files, and the time rules every step applies. The
// envelope and the state records are read strictly (an unknown key at any
// depth is refused) and written over wiped buffers: the state records carry
// the passphrase's key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"
#include "servermode/strict_json.h"
#include "servermode/vault_records.h"
#include "vaultprotocol/protocol.h"

namespace zelvane::vaultprotocol {

using servermode::VaultPublicIdentity;

// The largest exchanged file; the shell's open dialog reads a little more
// so that the reader, not the dialog, reports an oversized one.
inline constexpr std::size_t kMaxOfflineFile = 147456;
inline constexpr std::size_t kMaxOfflineFileRead = 163840;
// Every offer lives exactly this long after its issue.
inline constexpr std::int64_t kOfflineLifetimeMs = 86400000;
// The passphrase as typed: 20 to 64 bytes.
inline constexpr std::size_t kMinOfflinePassphrase = 20;
inline constexpr std::size_t kMaxOfflinePassphrase = 64;

// The five kinds of file.
namespace offlinekind {
inline constexpr std::string_view kOffer = "offer";
inline constexpr std::string_view kResponse = "response";
inline constexpr std::string_view kConfirmation = "confirmation";
inline constexpr std::string_view kHostPackage = "host-package";
inline constexpr std::string_view kJoinerComplete = "joiner-complete";
}  // namespace offlinekind

// One exchanged file. The fields from Nonce on are left out of the file
// when empty (no identity, no bytes, 0, false) and read as empty when
// absent.
struct OfflineEnvelope {
  std::string Magic;
  std::string Protocol;
  std::string Kind;
  std::string OfferID;
  std::int64_t IssuedUnixMs = 0;
  std::int64_t DeadlineUnixMs = 0;
  base::Bytes Nonce;
  std::optional<VaultPublicIdentity> Host;
  std::optional<VaultPublicIdentity> Joiner;
  base::Bytes TranscriptHash;
  base::SecretBuffer Proof;
  base::Bytes ProtectedRing;
  std::int64_t HostAssetCount = 0;
  std::int64_t JoinerAssetCount = 0;
  bool AcceptMerge = false;
};

// The envelope with magic and protocol filled in, for a writer.
OfflineEnvelope newOfflineEnvelope(std::string_view kind, std::string_view offerID, std::int64_t issuedUnixMs,
                                   std::int64_t deadlineUnixMs);

// The file's bytes; servermode::ErrInvalidRequest when longer than
// kMaxOfflineFile (nothing of it is kept).
base::Result<base::Bytes> encodeOfflineEnvelope(const OfflineEnvelope& envelope);
// 1 to kMaxOfflineFile bytes of exactly one envelope (white space after it
// only), the magic, the protocol label, the expected kind and an offer id of
// hex digits for 16 bytes; anything else servermode::ErrInvalidRequest.
// Field lengths are the reading step's to check.
base::Result<OfflineEnvelope> decodeOfflineEnvelope(base::ByteView file, std::string_view expectedKind);

// Crockford's base32 alphabet in RFC 4648 bit order, no padding.
std::string crockfordBase32(base::ByteView bytes);
// The base32 of the bytes with "-" before every fourth character: 16 bytes
// give 32 characters in groups of 4, last of 2.
base::SecretBuffer groupedOfflinePassphrase(base::ByteView bytes);
// HKDF-SHA256 (passphrase as typed, salt the 32-byte nonce, info the
// offline label). A passphrase outside 20 to 64 bytes or a nonce of another
// length: servermode::ErrAuthenticationFailed.
base::Result<Key> offlinePassphraseKey(base::ByteView passphrase, base::ByteView nonce);
// HMAC-SHA256 (key) over label | 0 | purpose | 0 | transcript.
Proof offlineProof(std::string_view purpose, const Key& key, const Transcript& transcript);

// Valid only when issued > 0, deadline = issued + 24 h, lastWall >= issued,
// now >= issued, now >= lastWall and now < deadline; else
// servermode::ErrVaultOfferUnavailable.
base::Status validateOfflineTimes(std::int64_t issuedUnixMs, std::int64_t deadlineUnixMs, std::int64_t lastWallUnixMs,
                                  std::int64_t nowUnixMs);

using Digest32 = std::array<std::uint8_t, 32>;

// The host's progress, the payload of its transaction.
struct OfflineHostState {
  Key Secret;  // the offline key
  Digest32 Nonce{};
  VaultPublicIdentity Host;
  std::optional<VaultPublicIdentity> Joiner;  // from the accepted response
  Transcript TranscriptHash{};                // zero until then
  bool JoinerConfirmed = false;
  bool HostConfirmed = false;
  Digest32 CompletionHash{};  // SHA-256 of the completion that finished it
};

// The joiner's progress.
struct OfflineJoinState {
  Key Secret;
  Digest32 Nonce{};
  VaultPublicIdentity Host;
  VaultPublicIdentity Joiner;  // this library
  Transcript TranscriptHash{};
  bool JoinerConfirmed = false;
};

// Compact JSON into a wiped text; the fixed 32-byte fields as arrays of 32
// numbers, always written.
void encodeOfflineHostState(servermode::SecretText& out, const OfflineHostState& state);
void encodeOfflineJoinState(servermode::SecretText& out, const OfflineJoinState& state);
// Exactly one record, unknown keys refused at any depth; false otherwise
// (the secret is then zero).
bool decodeOfflineHostState(std::string_view text, OfflineHostState& out);
bool decodeOfflineJoinState(std::string_view text, OfflineJoinState& out);

}  // namespace zelvane::vaultprotocol
