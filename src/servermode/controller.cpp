#include "servermode/controller.h"

#include <utility>

#include "servermode/tls_identity.h"

namespace zelvane::servermode {

Controller::Controller(Authority* authority, std::string statePath)
    : authority_(authority), statePath_(std::move(statePath)) {}

std::unique_ptr<Controller> NewController(Authority* authority, std::string statePath) {
  return std::make_unique<Controller>(authority, std::move(statePath));
}

base::Status Controller::Unlock(const std::string& friendlyName, const base::SecretArray<32>& stateKey) {
  {
    base::MutexLock lock(mu);
    if (unlocked_ || unlocking_) return ErrAlreadyRunning;
    unlocking_ = true;
  }
  // The file is read and, the first time, written outside mu: nothing
  // else reaches the store before it is adopted below.
  auto store = std::make_unique<StateStore>(statePath_, stateKey);
  auto loaded = store->LoadOrCreate(friendlyName);
  base::Result<std::string> fingerprint = loaded.ok() ? stableIdentityFingerprint(loaded->Server)
                                                      : base::Result<std::string>(loaded.error());
  base::MutexLock lock(mu);
  unlocking_ = false;
  if (!fingerprint.ok()) {
    store->ClearKey();
    return fingerprint.error();
  }
  store_ = std::move(store);
  persisted_ = std::move(*loaded);
  identityFingerprint_ = std::move(*fingerprint);
  unlocked_ = true;
  return base::Ok();
}

base::Status Controller::Lock(const base::Context& ctx) {
  // The context will bound stopping the server.
  (void)ctx;
  // Recorded outside mu: the host may take its own locks and call back.
  if (authority_ != nullptr) authority_->RecordRemoteDiagnostic("Server", "Locked", {});
  {
    base::MutexLock lock(mu);
    if (store_) store_->ClearKey();
    store_.reset();
    persisted_ = PersistedState();
    identityFingerprint_.clear();
    epoch_ = 0;
    unlocked_ = false;
  }
  authLimiter_.Reset();
  return base::Ok();
}

void Controller::SetConnectivityProviders(std::vector<std::shared_ptr<ConnectivityProvider>> providers) {
  base::MutexLock lock(mu);
  providers_ = std::move(providers);
}

void Controller::SetRuntimeMode(std::string_view mode) {
  base::MutexLock lock(mu);
  runtimeMode_ = mode == "windows-service" ? "windows-service" : "desktop-gui";
}

base::Result<PublicVaultIdentity> Controller::VaultIdentity() const { return ErrServerRequestUnavailable; }

bool Controller::Unlocked() const {
  base::MutexLock lock(mu);
  return unlocked_;
}

std::string Controller::FriendlyName() const {
  base::MutexLock lock(mu);
  return unlocked_ ? persisted_.Server.FriendlyName : std::string();
}

std::string Controller::IdentityFingerprint() const {
  base::MutexLock lock(mu);
  return identityFingerprint_;
}

std::string Controller::RuntimeMode() const {
  base::MutexLock lock(mu);
  return runtimeMode_;
}

}  // namespace zelvane::servermode
