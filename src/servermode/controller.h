// The owner of server mode. There are no listeners, sessions, pairing or
// casting yet: the controller holds the lock state with the server's sealed
// state (loaded at unlock, forgotten at lock), the runtime mode and the
// connectivity providers, so the library can drive its lifecycle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/secret.h"
#include "diagnostics/value.h"
#include "servermode/auth_limiter.h"
#include "servermode/connectivity.h"
#include "servermode/errors.h"
#include "servermode/host.h"
#include "servermode/state.h"

namespace zelvane::servermode {

// This library's public identity in the Shared Vault: its device id and
// friendly name, its certificate's SPKI, its ECDH public key and the SPKI's
// fingerprint.
struct PublicVaultIdentity {
  std::string DeviceID;
  std::string FriendlyName;
  std::vector<std::uint8_t> SPKI;
  std::vector<std::uint8_t> ECDHPublicKey;
  std::string SPKIFingerprint;
};

class Controller {
public:
  Controller(Authority* authority, std::string statePath);

  // Loads the state file with the key (or creates it, with a new identity
  // named friendlyName, when there is none). ErrAlreadyRunning when already
  // unlocked or unlocking; a damaged file, a wrong key or a failed save is
  // returned and leaves it locked. Waits on nothing the library's locks
  // guard, so the library may call it under its own lock.
  base::Status Unlock(const std::string& friendlyName, const base::SecretArray<32>& stateKey);
  // Records "Server"/"Locked", then wipes the store's key and forgets the
  // state, the identity fingerprint and the login failures.
  base::Status Lock(const base::Context& ctx);
  // Replaces the providers used when planning network access.
  void SetConnectivityProviders(std::vector<std::shared_ptr<ConnectivityProvider>> providers);
  // "windows-service" is kept as the system names it; any other value
  // becomes "desktop-gui".
  void SetRuntimeMode(std::string_view mode);

  // The vault identity lands with the Shared Vault endpoints:
  // ErrServerRequestUnavailable until then, as while locked.
  base::Result<PublicVaultIdentity> VaultIdentity() const;

  bool Unlocked() const;
  // The server's name as the state file holds it ("" while locked).
  std::string FriendlyName() const;
  // The SPKI fingerprint of the server's key ("" while locked).
  std::string IdentityFingerprint() const;
  std::string RuntimeMode() const;
  AuthLimiter& authLimiter() { return authLimiter_; }

private:
  Authority* authority_;
  const std::string statePath_;

  mutable base::Mutex mu;
  bool unlocked_ GUARDED_BY(mu) = false;
  bool unlocking_ GUARDED_BY(mu) = false;
  std::unique_ptr<StateStore> store_ GUARDED_BY(mu);
  PersistedState persisted_ GUARDED_BY(mu);
  std::string identityFingerprint_ GUARDED_BY(mu);
  std::uint64_t epoch_ GUARDED_BY(mu) = 0;
  AuthLimiter authLimiter_;
  std::string runtimeMode_ GUARDED_BY(mu) = "desktop-gui";
  std::vector<std::shared_ptr<ConnectivityProvider>> providers_ GUARDED_BY(mu);
};

// A stopped, locked controller for the given host and state file path.
std::unique_ptr<Controller> NewController(Authority* authority, std::string statePath);

}  // namespace zelvane::servermode
