// The project's only door to OpenSSL's EVP interface and libargon2.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"

namespace zelvane::crypto {

using base::ByteView;
using base::Bytes;
using base::MutableByteView;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Failures of building the cipher: the block cipher (a key that is not 32
// bytes) and the GCM mode. Callers wrap them with their own prefixes.
inline const base::Error ErrAESSetup = base::NewError("crypto/aes: invalid key size");
inline const base::Error ErrGCMSetup = base::NewError("crypto/cipher: GCM setup failed");
// A sealed message that did not authenticate.
inline const base::Error ErrOpenFailed = base::NewError("cipher: message authentication failed");

// AES-256-GCM with the standard 12-byte nonce and 16-byte tag. One instance
// holds one key schedule; it is not safe for concurrent use (make one per
// thread, they are cheap).
class AesGcm {
public:
  // ErrAESSetup (wrapped) for a key that is not 32 bytes, ErrGCMSetup when
  // the cipher cannot be built.
  static base::Result<AesGcm> New(ByteView key);
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  // out must hold plaintext.size() + 16 bytes; out may equal the plaintext.
  base::Status SealInto(MutableByteView out, ByteView nonce, ByteView plaintext, ByteView aad);
  // out must hold sealed.size() - 16 bytes. ErrOpenFailed when the tag does
  // not match; out is wiped then.
  base::Status OpenInto(MutableByteView out, ByteView nonce, ByteView sealed, ByteView aad);
  // The same for a tag stored apart from its ciphertext; out may be the
  // ciphertext itself, which is then decrypted in place.
  base::Status OpenDetached(MutableByteView out, ByteView nonce, ByteView ciphertext, ByteView tag, ByteView aad);

  // Opening one message whose ciphertext arrives piece by piece: OpenBegin,
  // OpenUpdate over the consecutive pieces (each may be decrypted in place),
  // then OpenFinish with the tag. Nothing written may be used before
  // OpenFinish succeeds; on any failure the caller wipes everything written.
  base::Status OpenBegin(ByteView nonce, ByteView aad);
  base::Status OpenUpdate(MutableByteView out, ByteView ciphertext);
  base::Status OpenFinish(ByteView tag);

  // Checking a message's tag without decrypting it: VerifyBegin, VerifyUpdate
  // over the consecutive pieces of its ciphertext, then VerifyFinish with the
  // tag, which fails with ErrOpenFailed when it does not match. Cheaper than
  // opening when only part of the message is wanted (DecryptSpan then).
  base::Status VerifyBegin(ByteView nonce, ByteView aad);
  base::Status VerifyUpdate(ByteView ciphertext);
  base::Status VerifyFinish(ByteView tag);
  // Decrypts ciphertext[from, from + out.size()) of one message into out
  // (not in place). Only for a message whose tag has been checked, and whose
  // ciphertext has not been read again since.
  base::Status DecryptSpan(MutableByteView out, ByteView nonce, ByteView ciphertext, std::size_t from);
  // The same in place: span holds ciphertext[from, from + span.size()) of
  // a message of messageSize bytes and is decrypted where it is.
  base::Status DecryptSpanInPlace(MutableByteView span, ByteView nonce, std::size_t messageSize, std::size_t from);

  base::Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView aad);
  // Opens into a wiping buffer.
  base::Result<base::SecretBuffer> Open(ByteView nonce, ByteView sealed, ByteView aad);

private:
  struct Impl;
  explicit AesGcm(std::unique_ptr<Impl> impl);
  base::Status decryptSpan(MutableByteView out, const std::uint8_t* in, ByteView nonce, std::size_t messageSize,
                           std::size_t from);
  std::unique_ptr<Impl> impl_;
};

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(ByteView data);
std::array<std::uint8_t, 20> Sha1(ByteView data);

// Incremental SHA-256.
class Sha256Hasher {
public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  void Update(ByteView data);
  Digest Final();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest HmacSha256(ByteView key, ByteView data);

// Incremental HMAC-SHA256. After Final the hasher takes a new message
// under the same key, which it does not set up again: one hasher serves a
// loop over many messages at the cost of the messages alone.
class HmacSha256Hasher {
public:
  explicit HmacSha256Hasher(ByteView key);
  ~HmacSha256Hasher();
  HmacSha256Hasher(HmacSha256Hasher&&) noexcept;
  HmacSha256Hasher& operator=(HmacSha256Hasher&&) noexcept;
  void Update(ByteView data);
  Digest Final();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HKDF-SHA256 (RFC 5869) into a wiping buffer of the requested length.
base::Result<base::SecretBuffer> HkdfSha256(ByteView secret, ByteView salt, ByteView info, std::size_t length);

struct Argon2Params {
  std::uint32_t time = 3;
  std::uint32_t memoryKiB = 65536;
  std::uint32_t parallelism = 2;
};

// Argon2id version 1.3 (RFC 9106). The optional secret and associated data
// exist for the published test vectors; the system passes neither.
base::Result<base::SecretBuffer> Argon2id(ByteView password, ByteView salt, const Argon2Params& params,
                                          std::size_t length, ByteView secret = {}, ByteView ad = {});

bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace zelvane::crypto
