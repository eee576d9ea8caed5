// What both Shared Vault ceremonies (over the LAN and by exchanged files)
// reach the library through alike: the desktop's gate, the password check,
// the ring's readiness for a new device, this server's identity key and
// the ring merge. Each ceremony's adapter derives from this one over its
// own narrow interface and adds what only it needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"
#include "library/errors.h"
#include "library/service.h"
#include "servermode/controller.h"
#include "vaultprotocol/ring.h"

namespace zelvane::library {

template <typename Interface>
class vaultLibraryAdapter : public Interface {
public:
  vaultLibraryAdapter(Service& s, servermode::Controller& remote) : s_(s), remote_(remote) {}

  base::Status DesktopGate(bool requireUnlocked) override {
    if (requireUnlocked && !s_.SessionUnlocked()) return ErrProfileLocked;
    if (s_.SessionUnlocked() && s_.CurrentScope() != kScopeFull) return ErrFullScopeRequired;
    return base::Ok();
  }
  std::uint64_t SecurityEpoch() override { return s_.SecurityEpoch(); }
  base::Result<std::string> AuthenticateLibraryScope(const base::Context& ctx, base::ByteView password,
                                                     std::uint64_t epoch) override {
    auto scope = s_.AuthenticateLibraryScope(ctx, password, epoch);
    if (!scope.ok()) return scope.error();
    return std::string(*scope);
  }
  base::Status CheckRingAcceptsDevice(const base::Context& ctx) override { return s_.vaultRingAcceptsDevice(ctx); }
  base::Result<servermode::PublicVaultIdentity> VaultIdentity() override { return remote_.VaultIdentity(); }
  base::Result<base::SecretBuffer> DeriveVaultSharedSecret(base::ByteView peerPoint) override {
    return remote_.DeriveVaultSharedSecret(peerPoint);
  }
  base::Result<std::string> LocalDeviceID() override { return remote_.LocalDeviceID(); }
  base::Result<vaultprotocol::TransportedRing> MergeRing(const base::Context& ctx, std::string_view localDeviceID,
                                                         bool adopt, const vaultprotocol::TransportedRing& ring) override {
    return s_.mergeTransportedRing(ctx, localDeviceID, adopt, ring);
  }

protected:
  Service& s_;
  servermode::Controller& remote_;
};

}  // namespace zelvane::library
