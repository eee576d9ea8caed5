// The package's test helpers: fixed and random inputs, and HKDF-SHA256
// straight from OpenSSL's KDF for the cross-checks of our derivations.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace zelvane::vaultprotocol {

// n bytes counting up from start.
inline base::Bytes pattern(std::size_t n, std::uint8_t start) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

inline base::Bytes randomBytes(std::size_t n) {
  base::Bytes b(n);
  if (n > 0) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// HKDF-SHA256 with OpenSSL's KDF directly.
inline base::Bytes openSSLHKDF(base::ByteView ikm, base::ByteView salt, base::ByteView info, std::size_t n = 32) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kc = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  base::Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(kc, out.data(), n, params), 1);
  EVP_KDF_CTX_free(kc);
  EVP_KDF_free(kdf);
  return out;
}

}  // namespace zelvane::vaultprotocol
