#include "servermode/secret_index.h"

#include "base/random.h"
#include "base/secret.h"
#include "crypto/crypto.h"

namespace zelvane::servermode {

namespace {

const base::SecretArray<32>& processKey() {
  static const base::SecretArray<32> key = [] {
    base::SecretArray<32> k;
    // A failing system source leaves no safe way on: the process stops,
    // as for every identifier it draws.
    if (!base::ReadRandom(nullptr, k.span()).ok()) std::abort();
    return k;
  }();
  return key;
}

}  // namespace

std::string secretIndex(std::string_view secret) {
  const auto digest = crypto::HmacSha256(processKey().view(), base::AsBytes(secret));
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace zelvane::servermode
