#include "servermode/controller.h"

#include <utility>

namespace zelvane::servermode {

Controller::Controller(Authority* authority, std::string statePath)
    : authority_(authority), statePath_(std::move(statePath)) {}

std::unique_ptr<Controller> NewController(Authority* authority, std::string statePath) {
  return std::make_unique<Controller>(authority, std::move(statePath));
}

base::Status Controller::Unlock(const std::string& friendlyName, const base::SecretArray<32>& stateKey) {
  (void)stateKey;
  base::MutexLock lock(mu);
  if (unlocked_) return ErrAlreadyRunning;
  friendlyName_ = friendlyName;
  unlocked_ = true;
  return base::Ok();
}

base::Status Controller::Lock(const base::Context& ctx) {
  // The context will bound stopping the server.
  (void)ctx;
  // Recorded outside mu: the host may take its own locks and call back.
  if (authority_ != nullptr) authority_->RecordRemoteDiagnostic("Server", "Locked", {});
  base::MutexLock lock(mu);
  unlocked_ = false;
  friendlyName_.clear();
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
  return friendlyName_;
}

std::string Controller::RuntimeMode() const {
  base::MutexLock lock(mu);
  return runtimeMode_;
}

}  // namespace zelvane::servermode
