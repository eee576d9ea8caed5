// The Shared Vault routes: each decodes its body strictly, hands it with
// the run's epoch and the peer's address to the host's VaultAuthority, and
// turns the outcome into the record or a status. The vault identity and the
// key agreement on the server's persisted key live here too.
#include <cstring>

#include "base/context_value.h"
#include "base/bytes.h"
#include "crypto/sealed_box.h"
#include "crypto/x509.h"
#include "servermode/api.h"
#include "servermode/controller.h"
#include "servermode/vault_records.h"

namespace zelvane::servermode {

namespace {

// Only the address of kVaultPeerKey matters: it is the context key, and being local to this file
// it cannot clash with another. WithVaultPeer and VaultPeerFromContext must use the same object.
struct vaultPeerKey {};
const vaultPeerKey kVaultPeerKey{};

const base::Error ErrInvalidIdentityKey = localisation::Identify(
    base::NewError("server mode: invalid identity key"), "errors.shared_vault.server_mode_invalid_identity_key");

// The persisted key's SPKI: not PKCS#8 is a refusal, another curve or
// algorithm the identity error.
base::Result<base::Bytes> persistedECDSAKey(base::ByteView pkcs8) {
  auto spki = crypto::P256PublicKeySPKI(pkcs8);
  if (spki.ok()) return spki;
  if (base::Is(spki.error(), crypto::ErrUnsupportedPrivateKey)) return ErrInvalidIdentityKey;
  return ErrRefused;
}

// Maps the host's errors to statuses. 409 and 401 carry the same body, so the client can tell them
// apart by status alone. Any error not named here becomes 503, so a new kind of error needs its
// own line to be reported differently.
void writeVaultError(ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, ErrVaultOfferConsumed) || base::Is(err, ErrVaultComparisonMismatch)) {
    return writeErrorBody(w, 409, "request_failed", "request failed");
  }
  if (base::Is(err, ErrAuthenticationFailed)) return writeErrorBody(w, 401, "request_failed", "request failed");
  if (base::Is(err, ErrInvalidRequest)) return writeAPIError(w, 400);
  writeAPIError(w, 503);
}

bool deviceIDOk(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!base::IsHexDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::string vaultPeerAddress(const httpserver::Endpoint& remote) {
  if (remote.IPv6) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(remote.Address.data(), kMapped, 12) == 0) {
      httpserver::Endpoint v4;
      std::memcpy(v4.Address.data(), remote.Address.data() + 12, 4);
      return v4.Host();
    }
  }
  return remote.Host();
}

base::Context WithVaultPeer(const base::Context& ctx, std::string address) {
  return base::WithValue(ctx, &kVaultPeerKey, std::make_shared<const std::string>(std::move(address)));
}

// Gives an empty string when WithVaultPeer was not applied to the context.
std::string VaultPeerFromContext(const base::Context& ctx) {
  auto v = base::ContextValue(ctx, &kVaultPeerKey);
  return v ? *std::static_pointer_cast<const std::string>(v) : std::string();
}

// Reads the identity under mu, so the ID, name, key and fingerprint belong to one state. A locked
// controller or an ID that is not 32 hex digits gives ErrUnavailable. The fingerprint is the
// stored one and is not computed from the key here.
base::Result<PublicVaultIdentity> Controller::VaultIdentity() const {
  base::MutexLock lock(mu);
  if (!unlocked_ || !deviceIDOk(persisted_.Server.ID)) return ErrUnavailable;
  auto spki = persistedECDSAKey(persisted_.Server.PrivateKeyPKCS8.view());
  if (!spki.ok()) return spki.error();
  // Taken from the SPKI before that is moved into the result below.
  auto point = crypto::P256PointOfSPKI(*spki);
  if (!point.ok()) return ErrRefused;
  PublicVaultIdentity id;
  id.DeviceID = persisted_.Server.ID;
  id.FriendlyName = persisted_.Server.FriendlyName;
  id.SPKI = std::move(*spki);
  id.ECDHPublicKey = std::move(*point);
  id.SPKIFingerprint = identityFingerprint_;
  return id;
}

// Agrees a secret between the server's persisted key and the peer's point. A point of the wrong
// form is refused before the lock is taken.
base::Result<base::SecretBuffer> Controller::DeriveVaultSharedSecret(base::ByteView peerPoint) const {
  // OpenSSL would take a compressed point too; the ceremony speaks only the
  // uncompressed form, checked before anything else.
  if (peerPoint.size() != 65 || peerPoint[0] != 0x04) return ErrInvalidRequest;
  // Held until the secret is derived, because pkcs8 is only a view into persisted_.
  base::MutexLock lock(mu);
  if (!unlocked_) return ErrUnavailable;
  const base::ByteView pkcs8 = persisted_.Server.PrivateKeyPKCS8.view();
  // Checked first so that a stored key that cannot be used gives its own error and not the
  // ErrAuthenticationFailed below.
  if (auto key = persistedECDSAKey(pkcs8); !key.ok()) return key.error();
  auto secret = crypto::P256SharedSecret(pkcs8, peerPoint);
  if (!secret.ok()) {
    // A point can have the right length and first byte and still not be a valid public key; that
    // is the caller's mistake.
    if (base::Is(secret.error(), crypto::ErrInvalidPublicKey)) return ErrInvalidRequest;
    return ErrAuthenticationFailed;
  }
  return secret;
}

// The three fields get their idle values first, so every early return has the same shape. A host
// without an offer and a host that fails look the same to the client: not accepting.
nlohmann::ordered_json Controller::sharedVaultStatus(const base::Context& ctx, std::uint64_t epoch) {
  nlohmann::ordered_json vault;
  vault["acceptingDevice"] = false;
  vault["expiresUnixMs"] = 0;
  vault["protocol"] = "";
  auto* host = HostExtension<VaultAuthority>(authority_);
  if (host == nullptr) return vault;
  auto offer = host->PublicVaultOffer(ctx, epoch);
  if (!offer.ok()) return vault;
  vault["acceptingDevice"] = true;
  vault["expiresUnixMs"] = offer->ExpiresUnixMs;
  vault["protocol"] = offer->Protocol;
  return vault;
}

// Picks the route by exact path, and each branch decodes, calls the host and answers once. A
// missing VaultAuthority gives 404, the same as an unknown path.
void Controller::handleVault(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto* host = HostExtension<VaultAuthority>(authority_);
  if (host == nullptr) return writeAPIError(w, 404);
  const base::Context ctx = WithVaultPeer(r.Context, vaultPeerAddress(r.Connection.Remote));
  const std::string& p = r.Path;
  SecretText body;
  // Sends body only on success, so a branch must fill it before calling this.
  auto answer = [&](const base::Status& st) {
    if (!st.ok()) return writeVaultError(w, st.error());
    writeSecretJSON(w, 200, body);
  };

  if (p == "/api/v1/vault/offer") {
    auto offer = host->PublicVaultOffer(ctx, epoch);
    if (offer.ok()) writeVaultOfferPublic(body, *offer);
    return answer(offer.ok() ? base::Status() : base::Status(offer.error()));
  }
  if (p == "/api/v1/vault/bind") {
    VaultBindRequest req;
    // A failed decode may leave req partly filled, so it returns before the host sees it.
    if (!decodeJSON(r, [&](StrictReader& j) { return readVaultBindRequest(j, req); })) return writeAPIError(w, 400);
    auto out = host->BindVaultOffer(ctx, req, epoch);
    if (out.ok()) writeVaultBindResponse(body, *out);
    return answer(out.ok() ? base::Status() : base::Status(out.error()));
  }
  if (p == "/api/v1/vault/confirm") {
    VaultConfirmRequest req;
    if (!decodeJSON(r, [&](StrictReader& j) { return readVaultConfirmRequest(j, req); })) {
      return writeAPIError(w, 400);
    }
    auto out = host->ConfirmVaultJoiner(ctx, req, epoch);
    // The proof is needed only for the host call, so it is cleared right after it, on success and
    // failure alike. The branches below treat their secrets the same way.
    req.Proof.Clear();
    if (out.ok()) writeVaultCeremonyStatus(body, *out);
    return answer(out.ok() ? base::Status() : base::Status(out.error()));
  }
  // Both routes take the same request and return the same status record; only the host call
  // differs.
  if (p == "/api/v1/vault/status" || p == "/api/v1/vault/complete") {
    VaultProofRequest req;
    if (!decodeJSON(r, [&](StrictReader& j) { return readVaultProofRequest(j, req); })) {
      return writeAPIError(w, 400);
    }
    auto out = p == "/api/v1/vault/status" ? host->VaultCeremonyStatus(ctx, req, epoch)
                                           : host->ConfirmVaultCompletion(ctx, req, epoch);
    req.Proof.Clear();
    if (out.ok()) writeVaultCeremonyStatus(body, *out);
    return answer(out.ok() ? base::Status() : base::Status(out.error()));
  }
  if (p == "/api/v1/vault/authenticate") {
    VaultAuthenticateHTTP req;
    if (!decodeJSON(r, [&](StrictReader& j) { return readVaultAuthenticateHTTP(j, req); })) {
      return writeAPIError(w, 400);
    }
    // The host gets the password as a view, so it must not be cleared until the call has returned.
    auto out = host->AuthenticateVaultOffer(ctx, req.Request, req.Password.view(), epoch);
    req.Password.Clear();
    if (out.ok()) writeVaultMergeSummary(body, *out);
    return answer(out.ok() ? base::Status() : base::Status(out.error()));
  }
  if (p == "/api/v1/vault/merge") {
    VaultMergeRequest req;
    if (!decodeJSON(r, [&](StrictReader& j) { return readVaultMergeRequest(j, req); })) {
      return writeAPIError(w, 400);
    }
    auto out = host->MergeVaultOffer(ctx, req, epoch);
    req.ProtectedRing.Clear();
    if (out.ok()) {
      writeVaultMergeResponse(body, *out);
      // Cleared only once it has been written into body, which still needs it above.
      out->ProtectedRing.Clear();
    }
    return answer(out.ok() ? base::Status() : base::Status(out.error()));
  }
  writeAPIError(w, 404);
}

}  // namespace zelvane::servermode
