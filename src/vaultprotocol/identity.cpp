/*
 * Renders a key's SHA-256 as a readable fingerprint, accepts or refuses a peer's identity, and
 * folds stored end reasons into the words shown outside. The identity check runs its cheap length
 * and format tests first, then parses the key, and last ties the ECDH point and the fingerprint to
 * that same key.
 */
#include "vaultprotocol/identity.h"

#include "base/bytes.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "crypto/sealed_box.h"
#include "servermode/errors.h"
#include "servermode/friendly_name.h"

namespace zelvane::vaultprotocol {

std::string vaultFingerprint(base::ByteView spkiDER) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const crypto::Digest d = crypto::Sha256(spkiDER);
  std::string out;
  // 32 digest bytes give 64 hex digits plus 31 colons, 95 characters in all.
  out.reserve(95);
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i > 0) out += ':';
    // Byte 0x3A gives 3 from the shift and 10 from the mask, so "3A".
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

bool sameVaultFingerprint(std::string_view a, std::string_view b) {
  a = base::TrimSpace(a);
  b = base::TrimSpace(b);
  if (a.size() != b.size()) return false;
  // Differences gather by OR, so a mismatch in the first byte costs as much as one in the last.
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(base::UpperASCII(a[i]) ^ base::UpperASCII(b[i]));
  }
  return diff == 0;
}

base::Status validateVaultPublicIdentity(const VaultPublicIdentity& identity) {
  const std::string& id = identity.DeviceID;
  if (id.size() != 32) return servermode::ErrInvalidRequest;
  for (char c : id) {
    if (!base::IsHexDigit(c)) return servermode::ErrInvalidRequest;
  }
  if (servermode::CleanFriendlyName(identity.FriendlyName) != identity.FriendlyName) {
    return servermode::ErrInvalidRequest;
  }
  if (identity.SPKIDER.empty() || identity.SPKIDER.size() > 2048 || identity.ECDHPublicKey.size() != 65) {
    return servermode::ErrInvalidRequest;
  }
  auto point = crypto::P256StrictPointOfSPKI(identity.SPKIDER);
  if (!point.ok()) return servermode::ErrInvalidRequest;
  if (!crypto::ConstantTimeEqual(*point, identity.ECDHPublicKey)) return servermode::ErrInvalidRequest;
  if (!sameVaultFingerprint(vaultFingerprint(identity.SPKIDER), identity.SPKIFingerprint)) {
    return servermode::ErrInvalidRequest;
  }
  return {};
}

std::string_view terminalCeremonyState(std::string_view reason) {
  if (reason == "locked" || reason == "expired") return state::kExpired;
  if (reason == "mismatched" || reason == "mismatch") return state::kMismatch;
  if (reason == "declined") return state::kDeclined;
  if (reason == "cancelled") return state::kCancelled;
  if (reason == "completed") return state::kCompleted;
  return state::kFailed;
}

std::string_view terminalReason(std::string_view reason) {
  if (reason == "mismatched") return "mismatch";
  for (std::string_view known : {"failed", "locked", "expired", "declined", "mismatch", "cancelled", "completed"}) {
    // Hands back the literal, not the argument, so the view stays valid after the caller's string
    // is gone.
    if (reason == known) return known;
  }
  return "failed";
}

}  // namespace zelvane::vaultprotocol
