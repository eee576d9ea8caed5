// Reaches the re-key's steps and seams and the policy snapshot from tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "library/remote_visibility.h"
#include "library/service.h"
#include "servermode/controller.h"

namespace zelvane::library {

// Forwards to the service's internals without adding checks, so a test can run prepare and
// activate apart from StartVaultRekey, which otherwise drives them.
struct rekeyTestAccess {
  static void setIdentity(Service& s, std::function<base::Result<servermode::PublicVaultIdentity>()> f) {
    // Once set, this source is asked instead of the Controller, also when the unlock records the
    // local device.
    s.vaultIdentitySource = std::move(f);
  }
  // The callback receives the name of the point reached, such as "prepare_keys_written".
  static void setStep(Service& s, std::function<void(std::string_view)> f) { s.rekeyStep = std::move(f); }
  static base::Status prepare(Service& s, const base::Context& ctx, std::string_view tx,
                              const std::vector<std::string>& retained, const cryptofile::Key& key,
                              const std::vector<std::string>& excluded) {
    return s.prepareVaultRekey(ctx, tx, retained, key, excluded);
  }
  static base::Status activate(Service& s, const base::Context& ctx, std::string_view tx) {
    return s.activateVaultRekey(ctx, tx);
  }
  static base::Result<remoteVisibilityPolicy> policy(Service& s, const base::Context& ctx) {
    // The method called below expects mu to be held already.
    base::MutexLock held(s.mu);
    return s.remoteVisibilityPolicyLocked(ctx);
  }
};

}  // namespace zelvane::library
