// The SHA-256 block interface that HMAC below is built on is marked
// deprecated in OpenSSL 3 in favour of EVP, which has no copyable state.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/crypto.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/core_names.h>
#include <openssl/sha.h>

#include <algorithm>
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
const EVP_CIPHER* fetchCipher(const char* name, const EVP_CIPHER* (*legacy)()) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c != nullptr ? c : legacy();
}

const EVP_CIPHER* aes256GCM() {
  static const EVP_CIPHER* cipher = fetchCipher("AES-256-GCM", EVP_aes_256_gcm);
  return cipher;
}

const EVP_CIPHER* aes256CTR() {
  static const EVP_CIPHER* cipher = fetchCipher("AES-256-CTR", EVP_aes_256_ctr);
  return cipher;
}

const EVP_CIPHER* aes256ECB() {
  static const EVP_CIPHER* cipher = fetchCipher("AES-256-ECB", EVP_aes_256_ecb);
  return cipher;
}

const EVP_MD* sha256MD() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

// EVP takes lengths as int: longer inputs go in pieces. A null out feeds
// associated data.
bool updateInPieces(EVP_CIPHER_CTX* c, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  while (n > 0) {
    const int piece = static_cast<int>(std::min(n, kMaxPiece));
    int len = 0;
    if (EVP_EncryptUpdate(c, out, &len, in, piece) != 1 || (out != nullptr && len != piece)) return false;
    if (out != nullptr) out += piece;
    in += piece;
    n -= static_cast<std::size_t>(piece);
  }
  return true;
}

std::uint64_t getBE64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void putBE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// out = x * y in GF(2^128) in GCM's bit order (NIST SP 800-38D, Algorithm 1):
// bit 0 of a block is the most significant bit of its first byte, and a
// bit shifted out at the end is reduced with R = 0xE1 || 0^120. x is public;
// y is the hash key, so nothing branches on y or indexes memory by it.
void gfMul(const std::uint8_t x[16], const std::uint8_t y[16], std::uint8_t out[16]) {
  std::uint64_t v[2] = {getBE64(y), getBE64(y + 8)};
  std::uint64_t z[2] = {0, 0};
  for (int i = 0; i < 128; ++i) {
    const std::uint64_t take = 0 - static_cast<std::uint64_t>((x[i / 8] >> (7 - i % 8)) & 1);
    z[0] ^= v[0] & take;
    z[1] ^= v[1] & take;
    const std::uint64_t reduce = 0 - (v[1] & 1);
    v[1] = (v[1] >> 1) | (v[0] << 63);
    v[0] = (v[0] >> 1) ^ ((std::uint64_t{0xE1} << 56) & reduce);
  }
  putBE64(out, z[0]);
  putBE64(out + 8, z[1]);
  OPENSSL_cleanse(v, sizeof v);
  OPENSSL_cleanse(z, sizeof z);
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
  // For checking tags without decrypting (VerifyBegin) and decrypting spans
  // (DecryptSpan), also set up on first use: the hash key H = E_K(0^128),
  // as secret as the key, and a CTR context under the key.
  std::unique_ptr<base::SecretArray<16>> hashKey;
  EVP_CIPHER_CTX* ctr = nullptr;
  // The message being verified: its lengths, or none.
  bool verifying = false;
  std::uint64_t aadLength = 0;
  std::uint64_t ciphertextLength = 0;

  bool hashKeyReady() {
    if (hashKey) return true;
    auto h = std::make_unique<base::SecretArray<16>>();
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    static const std::uint8_t zero[16] = {};
    int len = 0;
    const bool ok = c != nullptr && EVP_EncryptInit_ex(c, aes256ECB(), nullptr, key.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_EncryptUpdate(c, h->data(), &len, zero, 16) == 1 &&
                    len == 16;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return false;
    hashKey = std::move(h);
    return true;
  }
  bool ctrReady() {
    if (ctr != nullptr) return true;
    ctr = EVP_CIPHER_CTX_new();
    if (ctr == nullptr) return false;
    if (EVP_EncryptInit_ex(ctr, aes256CTR(), nullptr, key.data(), nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctr);
      ctr = nullptr;
      return false;
    }
    return true;
  }
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_CTX_free(ctr);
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

// GCM's tag is T = E_K(J0) xor GHASH_H(A || pad || C || pad || L), with
// L = [8 len(A)]64 || [8 len(C)]64 and J0 = nonce || 0x00000001. Feeding A,
// zeros up to a block boundary, then C to an encrypting GCM context, all as
// associated data (which is only hashed), hashes the same blocks, but ends
// with the lengths block L' = [8 (padded len(A) + len(C))]64 || [0]64 and
// gives T' = E_K(J0) xor ((X xor L') * H), where T = E_K(J0) xor
// ((X xor L) * H) over the same X. Multiplication by H is linear, so
// T = T' xor ((L xor L') * H): one multiplication mends the tag. T' and that
// product together give away H, so neither outlives the check.
Status AesGcm::VerifyBegin(ByteView nonce, ByteView aad) {
  impl_->verifying = false;
  if (nonce.size() != kNonceSize) return ErrOpenFailed;
  if (!impl_->ready(true) || !impl_->hashKeyReady()) return ErrGCMSetup;
  EVP_CIPHER_CTX* c = impl_->enc;
  static const std::uint8_t zeros[16] = {};
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      !updateInPieces(c, nullptr, aad.data(), aad.size()) ||
      !updateInPieces(c, nullptr, zeros, (16 - aad.size() % 16) % 16)) {
    return ErrGCMSetup;
  }
  impl_->verifying = true;
  impl_->aadLength = aad.size();
  impl_->ciphertextLength = 0;
  return Ok();
}

Status AesGcm::VerifyUpdate(ByteView ciphertext) {
  if (!impl_->verifying) return ErrGCMSetup;
  if (!updateInPieces(impl_->enc, nullptr, ciphertext.data(), ciphertext.size())) {
    impl_->verifying = false;
    return ErrGCMSetup;
  }
  impl_->ciphertextLength += ciphertext.size();
  return Ok();
}

Status AesGcm::VerifyFinish(ByteView tag) {
  if (!impl_->verifying) return ErrGCMSetup;
  impl_->verifying = false;
  if (tag.size() != kTagSize) return ErrOpenFailed;
  EVP_CIPHER_CTX* c = impl_->enc;
  std::uint8_t t[kTagSize] = {};  // T', then T
  std::uint8_t none[16];
  int len = 0;
  const bool built = EVP_EncryptFinal_ex(c, none, &len) == 1 &&
                     EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), t) == 1;
  const std::uint64_t aad = impl_->aadLength, ct = impl_->ciphertextLength;
  const std::uint64_t hashedAAD = (aad + 15) / 16 * 16 + ct;
  std::uint8_t lengths[16];  // L xor L'
  putBE64(lengths, (8 * aad) ^ (8 * hashedAAD));
  putBE64(lengths + 8, 8 * ct);
  std::uint8_t mend[16];
  gfMul(lengths, impl_->hashKey->data(), mend);
  for (std::size_t i = 0; i < kTagSize; ++i) t[i] ^= mend[i];
  const bool ok = CRYPTO_memcmp(t, tag.data(), kTagSize) == 0;
  OPENSSL_cleanse(t, sizeof t);
  OPENSSL_cleanse(mend, sizeof mend);
  if (!built) return ErrGCMSetup;
  return ok ? Ok() : ErrOpenFailed;
}

// Plaintext block j (from 0) of a GCM message is C_j xor E_K(nonce || [j + 2]32):
// plain CTR from the counter block of the span's first byte. CTR carries its
// increment into the nonce where GCM wraps the 32-bit counter; the two agree
// while the counter does not wrap, which the length check ensures.
Status AesGcm::DecryptSpan(MutableByteView out, ByteView nonce, ByteView ciphertext, std::size_t from) {
  if (from > ciphertext.size() || out.size() > ciphertext.size() - from) return ErrOpenFailed;
  return decryptSpan(out, ciphertext.data() + from, nonce, ciphertext.size(), from);
}

Status AesGcm::DecryptSpanInPlace(MutableByteView span, ByteView nonce, std::size_t messageSize, std::size_t from) {
  if (from > messageSize || span.size() > messageSize - from) return ErrOpenFailed;
  return decryptSpan(span, span.data(), nonce, messageSize, from);
}

// out.size() bytes of ciphertext at in, from byte from of a message of
// messageSize bytes, into out (which may be in).
Status AesGcm::decryptSpan(MutableByteView out, const std::uint8_t* in, ByteView nonce, std::size_t messageSize,
                           std::size_t from) {
  constexpr std::uint64_t kMaxBlocks = (std::uint64_t{1} << 32) - 2;
  if (nonce.size() != kNonceSize || (static_cast<std::uint64_t>(messageSize) + 15) / 16 >= kMaxBlocks) {
    return ErrOpenFailed;
  }
  if (out.empty()) return Ok();
  if (!impl_->ctrReady()) return ErrGCMSetup;
  EVP_CIPHER_CTX* c = impl_->ctr;
  std::uint8_t counter[16];
  std::memcpy(counter, nonce.data(), kNonceSize);
  const std::uint32_t block = static_cast<std::uint32_t>(from / 16) + 2;
  for (int i = 0; i < 4; ++i) counter[12 + i] = static_cast<std::uint8_t>(block >> (24 - 8 * i));
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, counter) != 1) return ErrGCMSetup;
  // The key stream of the bytes before the span in its first block.
  std::uint8_t skipped[16] = {};
  const bool ok = updateInPieces(c, skipped, skipped, from % 16) && updateInPieces(c, out.data(), in, out.size());
  OPENSSL_cleanse(skipped, sizeof skipped);
  if (!ok) {
    base::Wipe(out);
    return ErrGCMSetup;
  }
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

// HMAC (RFC 2104) over OpenSSL's SHA-256 block function: the states after
// the key's inner and outer pad blocks are worked out once, and each
// message starts from a copy of them. Through EVP every message would copy
// two provider contexts, each a heap allocation, which for short messages
// costs more than the hash itself.
struct HmacSha256Hasher::Impl {
  SHA256_CTX inner{};    // after the key XOR ipad
  SHA256_CTX outer{};    // after the key XOR opad
  SHA256_CTX running{};  // the message so far
  bool finished = false;
  explicit Impl(ByteView key) {
    constexpr std::size_t kBlock = SHA256_CBLOCK;
    std::uint8_t padded[kBlock] = {};
    if (key.size() > kBlock) {
      SHA256(key.data(), key.size(), padded);
    } else if (!key.empty()) {
      std::memcpy(padded, key.data(), key.size());
    }
    std::uint8_t pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = padded[i] ^ 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = padded[i] ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, kBlock);
    OPENSSL_cleanse(padded, sizeof padded);
    OPENSSL_cleanse(pad, sizeof pad);
    running = inner;
  }
  ~Impl() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&running, sizeof running);
  }
  void restartIfFinished() {
    if (!finished) return;
    running = inner;
    finished = false;
  }
};

HmacSha256Hasher::HmacSha256Hasher(ByteView key) : impl_(std::make_unique<Impl>(key)) {}
HmacSha256Hasher::~HmacSha256Hasher() = default;
HmacSha256Hasher::HmacSha256Hasher(HmacSha256Hasher&&) noexcept = default;
HmacSha256Hasher& HmacSha256Hasher::operator=(HmacSha256Hasher&&) noexcept = default;
void HmacSha256Hasher::Update(ByteView data) {
  impl_->restartIfFinished();
  if (!data.empty()) SHA256_Update(&impl_->running, data.data(), data.size());
}
Digest HmacSha256Hasher::Final() {
  impl_->restartIfFinished();
  std::uint8_t innerHash[SHA256_DIGEST_LENGTH];
  SHA256_Final(innerHash, &impl_->running);
  SHA256_CTX outer = impl_->outer;
  SHA256_Update(&outer, innerHash, sizeof innerHash);
  Digest d{};
  SHA256_Final(d.data(), &outer);
  OPENSSL_cleanse(innerHash, sizeof innerHash);
  OPENSSL_cleanse(&outer, sizeof outer);
  impl_->finished = true;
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
