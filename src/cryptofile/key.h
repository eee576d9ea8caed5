// Vault keys and the identifier that names them across the system.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/secret.h"

namespace zelvane::cryptofile {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kKeyIDSize = 16;

using Key = base::SecretArray<kKeySize>;
using KeyID = std::array<std::uint8_t, kKeyIDSize>;

// The domain label hashed in front of a key to name it: 30 ASCII characters
// and a trailing zero byte. Stored files and key rings carry ids made with
// it, so it must never change.
inline constexpr std::string_view kKeyIDLabel{"zelvane/cryptofile/vault-keyid\0", 31};
static_assert(kKeyIDLabel.size() == 31);

// The first 16 bytes of SHA-256(label || key).
KeyID DeriveKeyID(const Key& key);

}  // namespace zelvane::cryptofile
