// The loaded vault key ring: every usable media key of the catalogue, the
// current vault key first.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "catalogue/vault_keys.h"
#include "cryptofile/key.h"
#include "library/service.h"

namespace zelvane::library {

struct vaultMediaKey {
  cryptofile::KeyID id{};
  std::string idString;
  std::string role;
  cryptofile::Key key;
};

// Guarded by the Service's vaultMu.
struct vaultKeyRingState {
  std::vector<vaultMediaKey> vaultKeys;
};

struct Service::keyRingPass {
  std::vector<vaultMediaKey> ring;
  std::mutex linksMu;
  std::vector<catalogue::AssetVaultKeyRecord> links;
};

}  // namespace zelvane::library
