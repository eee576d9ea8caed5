/*
 * Turns a key into its 16-byte name by hashing label, then key, and cutting the digest short.
 */
#include "cryptofile/key.h"

#include <algorithm>

#include "crypto/crypto.h"

namespace zelvane::cryptofile {

KeyID DeriveKeyID(const Key& key) {
  crypto::Sha256Hasher h;
  h.Update(base::AsBytes(kKeyIDLabel));
  h.Update(key.view());
  crypto::Digest d = h.Final();
  KeyID id{};
  std::copy_n(d.begin(), id.size(), id.begin());
  return id;
}

}  // namespace zelvane::cryptofile
