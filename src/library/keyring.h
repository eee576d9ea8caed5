// The loaded vault key ring: every usable media key of the catalogue, the
// current vault key first.
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"
#include "catalogue/vault_keys.h"
#include "cryptofile/key.h"
#include "library/service.h"
#include "storage/storage.h"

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
  // The root held open for the run: each object is then opened beneath it
  // without opening the folder again. Null: opened per object.
  const storage::LocalFileStorage* store = nullptr;
  base::Mutex linksMu;
  std::vector<catalogue::AssetVaultKeyRecord> links GUARDED_BY(linksMu);
};

}  // namespace zelvane::library
