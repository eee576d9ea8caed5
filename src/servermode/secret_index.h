// Maps keyed by a secret (a session token, a pairing id, a recovery id)
// are keyed by HMAC-SHA-256 of it under a key drawn once per process, so a
// map's hashing and probing never run over the secret itself; the stored
// secret is then compared in constant time.
#pragma once

#include <string>
#include <string_view>

namespace zelvane::servermode {

// The 32-byte index of the secret, as raw bytes.
std::string secretIndex(std::string_view secret);

}  // namespace zelvane::servermode
