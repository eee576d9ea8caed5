// The owner of server mode. There is no LAN server (state file, listeners,
// sessions, pairing, casting): the controller keeps only its lock state, the friendly name given at unlock, the runtime mode
// and the connectivity providers, so the library can drive its lifecycle.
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
#include "servermode/connectivity.h"
#include "servermode/errors.h"

namespace zelvane::servermode {

// The host the server works for (the library). The server never touches
// the library directly; every capability it needs comes through here. Only
// the diagnostics hook exists so far.
class Authority {
public:
  virtual ~Authority() = default;
  // Never fails; the host decides which categories it keeps.
  virtual void RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                                      const diagnostics::Fields& fields) = 0;
};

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

  // Fails with ErrAlreadyRunning when already unlocked. The key is not
  // kept, as there is no state file for it to open.
  base::Status Unlock(const std::string& friendlyName, const base::SecretArray<32>& stateKey);
  // Records "Server"/"Locked" and forgets what Unlock took. There is no
  // server to stop yet, so it always succeeds.
  base::Status Lock(const base::Context& ctx);
  // Replaces the providers used when planning network access.
  void SetConnectivityProviders(std::vector<std::shared_ptr<ConnectivityProvider>> providers);
  // "windows-service" is kept as the system names it; any other value
  // becomes "desktop-gui".
  void SetRuntimeMode(std::string_view mode);

  // The identity lives in the server's state file, which does not exist
  // yet: ErrServerRequestUnavailable until it does, as while locked.
  base::Result<PublicVaultIdentity> VaultIdentity() const;

  bool Unlocked() const;
  // The friendly name Unlock took ("" while locked).
  std::string FriendlyName() const;
  std::string RuntimeMode() const;

private:
  Authority* authority_;
  const std::string statePath_;

  mutable base::Mutex mu;
  bool unlocked_ GUARDED_BY(mu) = false;
  std::string friendlyName_ GUARDED_BY(mu);
  std::string runtimeMode_ GUARDED_BY(mu) = "desktop-gui";
  std::vector<std::shared_ptr<ConnectivityProvider>> providers_ GUARDED_BY(mu);
};

// A stopped, locked controller for the given host and state file path.
std::unique_ptr<Controller> NewController(Authority* authority, std::string statePath);

}  // namespace zelvane::servermode
