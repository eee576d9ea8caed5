// Accepting the other library's vault identity, the fingerprint form, and
// the ceremony state words both sides report.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "servermode/vault_records.h"

namespace zelvane::vaultprotocol {

using servermode::VaultPublicIdentity;

// SHA-256 of the DER as 32 upper-case hex pairs joined by ":".
std::string vaultFingerprint(base::ByteView spkiDER);
// Both trimmed of surrounding white space and upper-cased; equal length
// and every byte compared without an early exit.
bool sameVaultFingerprint(std::string_view a, std::string_view b);

// The identity is accepted when, in this order: the device id is 32 hex
// digits of either case; the friendly name is already in its clean form;
// the SPKI is 1 to 2048 bytes and the ECDH key 65; the SPKI is exactly one
// P-256 key named by its curve OID and stored uncompressed; its point
// equals the ECDH key; the fingerprint names the SPKI. Otherwise
// servermode::ErrInvalidRequest.
base::Status validateVaultPublicIdentity(const VaultPublicIdentity& identity);

// Ceremony state words.
namespace state {
inline constexpr std::string_view kWaitingForJoiner = "waiting_for_joiner";
inline constexpr std::string_view kCompare = "compare";
inline constexpr std::string_view kHostConfirmedWaiting = "host_confirmed_waiting_for_joiner";
inline constexpr std::string_view kJoinerConfirmedWaiting = "joiner_confirmed_waiting_for_host";
inline constexpr std::string_view kBothConfirmed = "both_confirmed";
inline constexpr std::string_view kAuthenticating = "authenticating";
inline constexpr std::string_view kAuthenticated = "authenticated";
inline constexpr std::string_view kMerging = "merging";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kMismatch = "mismatch";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kFailed = "failed";
}  // namespace state

// The state a stored terminal reason shows: "locked" and "expired" give
// "expired", "mismatched" and "mismatch" give "mismatch", "declined",
// "cancelled" and "completed" themselves, anything else "failed".
std::string_view terminalCeremonyState(std::string_view reason);
// The reason reported for it: "mismatched" as "mismatch", the known words
// as they are, anything else "failed".
std::string_view terminalReason(std::string_view reason);

}  // namespace zelvane::vaultprotocol
