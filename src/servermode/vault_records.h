// The records of the Shared Vault routes, in both directions: the server
// reads the requests and writes the answers, a joining library writes the
// requests and reads the answers. Every record is read strictly (unknown or
// repeated keys, a wrong type and anything after the one value are
// refused) and written over wiped buffers, since proofs, passwords and
// sealed rings travel in them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "servermode/strict_json.h"

namespace zelvane::servermode {

// The ceremony's own errors, mapped by the routes to 503, 409 and 409.
inline const base::Error ErrVaultOfferUnavailable = base::NewError("server mode: shared vault offer unavailable");
inline const base::Error ErrVaultOfferConsumed = base::NewError("server mode: shared vault offer consumed");
inline const base::Error ErrVaultComparisonMismatch =
    base::NewError("server mode: shared vault comparison mismatch");

// The largest body of a vault request or answer, either way.
inline constexpr std::size_t kMaxVaultMessage = 65536;

struct VaultPublicIdentity {
  std::string DeviceID;
  std::string FriendlyName;
  base::Bytes SPKIDER;
  base::Bytes ECDHPublicKey;
  std::string SPKIFingerprint;
  bool operator==(const VaultPublicIdentity&) const = default;
};

struct VaultOfferPublic {
  std::string Protocol;
  std::string OfferID;
  base::Bytes Nonce;
  std::int64_t ExpiresUnixMs = 0;
  VaultPublicIdentity Host;
};

struct VaultBindRequest {
  std::string OfferID;
  VaultPublicIdentity Joiner;
};

struct VaultBindResponse {
  std::string PairingCode;
  base::Bytes TranscriptHash;
  std::int64_t ExpiresUnixMs = 0;
};

struct VaultConfirmRequest {
  std::string OfferID;
  base::Bytes TranscriptHash;
  base::SecretBuffer Proof;
  bool Matches = false;
};

// The status poll and the completion acknowledgement carry the same keys.
struct VaultProofRequest {
  std::string OfferID;
  base::Bytes TranscriptHash;
  base::SecretBuffer Proof;
};
using VaultStatusRequest = VaultProofRequest;
using VaultCompleteRequest = VaultProofRequest;

struct VaultAuthenticateRequest {
  std::string OfferID;
  base::Bytes TranscriptHash;
  std::int64_t JoinerAssetCount = 0;
  std::int64_t JoinerKeyCount = 0;
};
// The authenticate route's body: the record's four keys and "password".
struct VaultAuthenticateHTTP {
  VaultAuthenticateRequest Request;
  base::SecretBuffer Password;
};

struct VaultMergeSummary {
  std::int64_t HostAssetCount = 0;
  std::int64_t JoinerAssetCount = 0;
  std::int64_t HostKeyCount = 0;
  std::int64_t JoinerKeyCount = 0;
  std::int64_t MergedKeyCount = 0;
  bool operator==(const VaultMergeSummary&) const = default;
};

struct VaultMergeRequest {
  std::string OfferID;
  base::Bytes TranscriptHash;
  // Empty (written as null) when the joiner declines.
  base::SecretBuffer ProtectedRing;
  bool AcceptMerge = false;
};

struct VaultMergeResponse {
  base::SecretBuffer ProtectedRing;
  bool Completed = false;
};

struct VaultCeremonyStatus {
  std::string State;
  bool HostConfirmed = false;
  bool JoinerConfirmed = false;
  bool BothConfirmed = false;
  bool PasswordVerified = false;
  bool MergeStarted = false;
  bool Completed = false;
  std::int64_t ExpiresUnixMs = 0;
  std::string PeerName;        // left out when empty
  std::string TerminalReason;  // left out when empty
  bool operator==(const VaultCeremonyStatus&) const = default;
};

// Readers over a strict reader (the routes' decodeJSON hands one over);
// false when the value is not exactly the record.
bool readVaultPublicIdentity(StrictReader& r, VaultPublicIdentity& out);
bool readVaultOfferPublic(StrictReader& r, VaultOfferPublic& out);
bool readVaultBindRequest(StrictReader& r, VaultBindRequest& out);
bool readVaultBindResponse(StrictReader& r, VaultBindResponse& out);
bool readVaultConfirmRequest(StrictReader& r, VaultConfirmRequest& out);
bool readVaultProofRequest(StrictReader& r, VaultProofRequest& out);
bool readVaultAuthenticateRequest(StrictReader& r, VaultAuthenticateRequest& out);
bool readVaultAuthenticateHTTP(StrictReader& r, VaultAuthenticateHTTP& out);
bool readVaultMergeSummary(StrictReader& r, VaultMergeSummary& out);
bool readVaultMergeRequest(StrictReader& r, VaultMergeRequest& out);
bool readVaultMergeResponse(StrictReader& r, VaultMergeResponse& out);
bool readVaultCeremonyStatus(StrictReader& r, VaultCeremonyStatus& out);

// One whole text as the record: exactly one value and only white space
// after it. False for anything else.
template <class T>
bool readVaultRecord(std::string_view text, bool (*read)(StrictReader&, T&), T& out) {
  StrictReader r(text);
  return read(r, out) && r.End();
}

// Writers: the record as one compact JSON object in the keys' order.
void writeVaultPublicIdentity(SecretText& out, const VaultPublicIdentity& v);
void writeVaultOfferPublic(SecretText& out, const VaultOfferPublic& v);
void writeVaultBindRequest(SecretText& out, const VaultBindRequest& v);
void writeVaultBindResponse(SecretText& out, const VaultBindResponse& v);
void writeVaultConfirmRequest(SecretText& out, const VaultConfirmRequest& v);
void writeVaultProofRequest(SecretText& out, const VaultProofRequest& v);
void writeVaultAuthenticateRequest(SecretText& out, const VaultAuthenticateRequest& v);
void writeVaultAuthenticateHTTP(SecretText& out, const VaultAuthenticateRequest& v, base::ByteView password);
void writeVaultMergeSummary(SecretText& out, const VaultMergeSummary& v);
void writeVaultMergeRequest(SecretText& out, const VaultMergeRequest& v);
void writeVaultMergeResponse(SecretText& out, const VaultMergeResponse& v);
void writeVaultCeremonyStatus(SecretText& out, const VaultCeremonyStatus& v);

// A small writer of one JSON object into a wiped text, for the records
// above and the transported key ring.
class SecretObjectWriter {
public:
  explicit SecretObjectWriter(SecretText& out) : out_(out) { out_.Append('{'); }
  void String(std::string_view key, std::string_view value);
  // A string whose bytes are a secret (a password): escaped piece by piece
  // straight into the wiped text.
  void SecretString(std::string_view key, base::ByteView value);
  void Bytes(std::string_view key, base::ByteView value);  // standard base64
  void Int(std::string_view key, std::int64_t value);
  void Bool(std::string_view key, bool value);
  void Null(std::string_view key);
  // Writes the key; the caller then writes exactly one value into out().
  void Key(std::string_view key);
  SecretText& out() { return out_; }
  void End() { out_.Append('}'); }

private:
  SecretText& out_;
  bool first_ = true;
};

}  // namespace zelvane::servermode
