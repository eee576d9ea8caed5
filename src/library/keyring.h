// The loaded vault key ring: every usable media key of the catalogue, the
// current vault key first.
#pragma once

#include <string>
#include <vector>

#include "cryptofile/key.h"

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

}  // namespace zelvane::library
