// Media identities of many items under one set-up of the catalogue key: a
// loop over a whole library (the search's join) makes one per thread and
// asks it item after item. The answers and errors are MediaIdentity's.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/crypto.h"
#include "secureblob/secureblob.h"

namespace zelvane::catalogue {

class Catalogue;

class MediaIdentityHasher {
public:
  base::Result<std::string> MediaIdentity(std::string_view rootID, std::string_view relativePath);

private:
  friend class Catalogue;
  // Holds its own copy of the key inside the MAC state, wiped when freed.
  explicit MediaIdentityHasher(const secureblob::Key& key);
  crypto::HmacSha256Hasher mac;
};

}  // namespace zelvane::catalogue
