#include "crypto/crypto.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/core_names.h>

#include <cstring>

#include "base/format.h"

namespace zelvane::crypto {

using base::Error;
using base::Errorf;
using base::NewError;
using base::Ok;
using base::Result;
using base::SecretBuffer;
using base::Status;

namespace {

// Algorithms fetched once for the process. Naming one through the legacy
// getters (EVP_aes_256_gcm, EVP_sha256, a digest name in the HMAC
// parameters) fetches it again at every initialisation, under the provider
// store's lock: for small records that costs more than their cipher work,
// and it serialises records opened on many threads at once. Never freed.
const EVP_CIPHER* aes256GCM() {
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c != nullptr ? c : EVP_aes_256_gcm();
  }();
  return cipher;
}

const EVP_MD* sha256MD() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

// An HMAC-SHA-256 context without a key, copied for every hasher: the copy
// shares the fetched digest.
const EVP_MAC_CTX* hmacTemplate() {
  static const EVP_MAC_CTX* ctx = []() -> const EVP_MAC_CTX* {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return nullptr;
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    if (c == nullptr) return nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      return nullptr;
    }
    return c;
  }();
  return ctx;
}

}  // namespace

// The two directions are set up on first use: most holders only seal or
// only open, and a key schedule is the larger part of a small record's cost.
struct AesGcm::Impl {
  base::SecretArray<kKeySize> key;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  bool ready(bool encrypt) {
    EVP_CIPHER_CTX*& c = encrypt ? enc : dec;
    if (c != nullptr) return true;
    c = EVP_CIPHER_CTX_new();
    if (c == nullptr) return false;
    int rc = encrypt ? EVP_EncryptInit_ex(c, aes256GCM(), nullptr, key.data(), nullptr)
                     : EVP_DecryptInit_ex(c, aes256GCM(), nullptr, key.data(), nullptr);
    if (rc != 1) {
      EVP_CIPHER_CTX_free(c);
      c = nullptr;
      return false;
    }
    return true;
  }
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

AesGcm::AesGcm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

Result<AesGcm> AesGcm::New(ByteView key) {
  if (key.size() != kKeySize) return Errorf("%w %d", ErrAESSetup, key.size());
  auto impl = std::make_unique<Impl>();
  impl->key = base::SecretArray<kKeySize>::CopyOf(key);
  return AesGcm(std::move(impl));
}

Status AesGcm::SealInto(MutableByteView out, ByteView nonce, ByteView plaintext, ByteView aad) {
  if (nonce.size() != kNonceSize || out.size() < plaintext.size() + kTagSize ||
      plaintext.size() > static_cast<std::size_t>(INT32_MAX)) {
    return NewError("crypto: invalid seal arguments");
  }
  if (!impl_->ready(true)) return ErrGCMSetup;
  EVP_CIPHER_CTX* c = impl_->enc;
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return ErrGCMSetup;
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return ErrGCMSetup;
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      return ErrGCMSetup;
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(c, out.data() + written, &len) != 1) return ErrGCMSetup;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out.data() + plaintext.size()) != 1) {
    return ErrGCMSetup;
  }
  return Ok();
}

Status AesGcm::OpenInto(MutableByteView out, ByteView nonce, ByteView sealed, ByteView aad) {
  if (sealed.size() < kTagSize) return ErrOpenFailed;
  const std::size_t ctLen = sealed.size() - kTagSize;
  return OpenDetached(out, nonce, sealed.first(ctLen), sealed.subspan(ctLen), aad);
}

Status AesGcm::OpenDetached(MutableByteView out, ByteView nonce, ByteView ciphertext, ByteView tag, ByteView aad) {
  const std::size_t ctLen = ciphertext.size();
  if (tag.size() != kTagSize || out.size() < ctLen) return ErrOpenFailed;
  // The tag is copied first: in place, the ciphertext (and a tag stored
  // right after it) may be overwritten by the plaintext.
  std::uint8_t expected[kTagSize];
  std::memcpy(expected, tag.data(), kTagSize);
  ZV_TRY(OpenBegin(nonce, aad));
  Status st = OpenUpdate(out, ciphertext);
  if (st.ok()) st = OpenFinish(ByteView(expected, kTagSize));
  if (!st.ok()) base::Wipe(out.data(), ctLen);
  return st;
}

Status AesGcm::OpenBegin(ByteView nonce, ByteView aad) {
  if (nonce.size() != kNonceSize || aad.size() > static_cast<std::size_t>(INT32_MAX)) return ErrOpenFailed;
  if (!impl_->ready(false)) return ErrGCMSetup;
  EVP_CIPHER_CTX* c = impl_->dec;
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return ErrGCMSetup;
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return ErrGCMSetup;
  }
  return Ok();
}

Status AesGcm::OpenUpdate(MutableByteView out, ByteView ciphertext) {
  if (out.size() < ciphertext.size() || ciphertext.size() > static_cast<std::size_t>(INT32_MAX)) {
    return ErrOpenFailed;
  }
  if (impl_->dec == nullptr) return ErrGCMSetup;
  if (ciphertext.empty()) return Ok();
  int len = 0;
  if (EVP_DecryptUpdate(impl_->dec, out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      static_cast<std::size_t>(len) != ciphertext.size()) {
    return ErrOpenFailed;
  }
  return Ok();
}

Status AesGcm::OpenFinish(ByteView tag) {
  if (tag.size() != kTagSize) return ErrOpenFailed;
  if (impl_->dec == nullptr) return ErrGCMSetup;
  EVP_CIPHER_CTX* c = impl_->dec;
  std::uint8_t expected[kTagSize];
  std::memcpy(expected, tag.data(), kTagSize);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), expected) != 1) return ErrGCMSetup;
  // GCM holds back no bytes: every piece was written by its update, so the
  // final call only checks the tag.
  std::uint8_t none[16];
  int len = 0;
  if (EVP_DecryptFinal_ex(c, none, &len) != 1) return ErrOpenFailed;
  return Ok();
}

Result<Bytes> AesGcm::Seal(ByteView nonce, ByteView plaintext, ByteView aad) {
  Bytes out(plaintext.size() + kTagSize);
  ZV_TRY(SealInto(out, nonce, plaintext, aad));
  return out;
}

Result<SecretBuffer> AesGcm::Open(ByteView nonce, ByteView sealed, ByteView aad) {
  if (sealed.size() < kTagSize) return ErrOpenFailed;
  SecretBuffer out(sealed.size() - kTagSize);
  ZV_TRY(OpenInto(out.span(), nonce, sealed, aad));
  return out;
}

Digest Sha256(ByteView data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, sha256MD(), nullptr);
  return d;
}

std::array<std::uint8_t, 20> Sha1(ByteView data) {
  std::array<std::uint8_t, 20> d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha1(), nullptr);
  return d;
}

struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Impl() { EVP_DigestInit_ex(ctx, sha256MD(), nullptr); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
void Sha256Hasher::Update(ByteView data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }
Digest Sha256Hasher::Final() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
  EVP_DigestInit_ex(impl_->ctx, sha256MD(), nullptr);
  return d;
}

struct HmacSha256Hasher::Impl {
  EVP_MAC_CTX* ctx = nullptr;
  ~Impl() { EVP_MAC_CTX_free(ctx); }
};

HmacSha256Hasher::HmacSha256Hasher(ByteView key) : impl_(std::make_unique<Impl>()) {
  if (const EVP_MAC_CTX* t = hmacTemplate()) impl_->ctx = EVP_MAC_CTX_dup(t);
  static const std::uint8_t empty = 0;
  EVP_MAC_init(impl_->ctx, key.empty() ? &empty : key.data(), key.size(), nullptr);
}
HmacSha256Hasher::~HmacSha256Hasher() = default;
HmacSha256Hasher::HmacSha256Hasher(HmacSha256Hasher&&) noexcept = default;
HmacSha256Hasher& HmacSha256Hasher::operator=(HmacSha256Hasher&&) noexcept = default;
void HmacSha256Hasher::Update(ByteView data) {
  if (!data.empty()) EVP_MAC_update(impl_->ctx, data.data(), data.size());
}
Digest HmacSha256Hasher::Final() {
  Digest d{};
  std::size_t len = 0;
  EVP_MAC_final(impl_->ctx, d.data(), &len, d.size());
  return d;
}

Digest HmacSha256(ByteView key, ByteView data) {
  HmacSha256Hasher h(key);
  h.Update(data);
  return h.Final();
}

Result<SecretBuffer> HkdfSha256(ByteView secret, ByteView salt, ByteView info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return NewError("crypto: HKDF unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return NewError("crypto: HKDF unavailable");
  char digest[] = "SHA256";
  static std::uint8_t empty = 0;
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, secret.empty() ? &empty : const_cast<std::uint8_t*>(secret.data()), secret.size());
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  params[i++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, info.empty() ? &empty : const_cast<std::uint8_t*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  SecretBuffer out(length);
  int rc = EVP_KDF_derive(ctx, out.data(), length, params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return NewError("crypto: HKDF derivation failed");
  return out;
}

Result<SecretBuffer> Argon2id(ByteView password, ByteView salt, const Argon2Params& params, std::size_t length,
                              ByteView secret, ByteView ad) {
  constexpr std::size_t kMax = UINT32_MAX;
  if (length > kMax || password.size() > kMax || salt.size() > kMax || secret.size() > kMax || ad.size() > kMax) {
    return NewError("crypto: argon2id: input too long");
  }
  SecretBuffer out(length);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(length);
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = ad.empty() ? nullptr : const_cast<std::uint8_t*>(ad.data());
  ctx.adlen = static_cast<uint32_t>(ad.size());
  ctx.t_cost = params.time;
  ctx.m_cost = params.memoryKiB;
  ctx.lanes = params.parallelism;
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return Errorf("crypto: argon2id: %s", argon2_error_message(rc));
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zelvane::crypto
