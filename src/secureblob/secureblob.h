// The sealed blob: the one format in which a small encrypted record is
// stored. A 28-byte self-describing header, then the AES-256-GCM ciphertext
// and tag; the header and the caller's context bytes (not stored) are the
// associated data, so a blob opens only under the same key and context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/secret.h"
#include "crypto/crypto.h"
#include "localisation/localisation.h"

namespace zelvane::secureblob {

// The AES-256 key of a blob. The caller owns it; no copy outlives a call.
using Key = base::SecretArray<32>;
using KeyView = std::span<const std::uint8_t, 32>;

inline constexpr std::size_t kHeaderSize = 28;
// Header plus GCM tag: a blob is exactly the plaintext length + kOverhead.
inline constexpr std::size_t kOverhead = kHeaderSize + 16;
inline constexpr std::size_t kMaxPlaintext = 16 * 1024 * 1024;

// A well-formed blob that did not authenticate under this key and context.
inline const base::Error ErrAuthenticationFailed =
    localisation::Identify(base::NewError("secureblob: authentication failed"),
                           "errors.internal_backend.secureblob_authentication_failed");
// Bytes that are not a well-formed blob of this version, or a plaintext over
// the size limit.
inline const base::Error ErrInvalidFormat = localisation::Identify(
    base::NewError("secureblob: invalid format"), "errors.internal_backend.secureblob_invalid_format");

// Seals plaintext under key with context bound in. random may be null (the
// system's secure source is used then); exactly 12 bytes are read from it.
base::Result<base::Bytes> Seal(base::ByteView plaintext, base::ByteView context, base::Reader* random,
                               const Key& key);
base::Result<base::Bytes> Seal(base::ByteView plaintext, base::ByteView context, base::Reader* random,
                               KeyView key);

// Opens a blob sealed under key with the same context. Nothing is returned on
// any failure.
base::Result<base::SecretBuffer> Open(base::ByteView blob, base::ByteView context, const Key& key);
base::Result<base::SecretBuffer> Open(base::ByteView blob, base::ByteView context, KeyView key);

// Opens many blobs under one key with one cipher, for a long list of small
// records: building the cipher (its context and key schedule) costs about
// as much as opening one record. Each Open is the same as the function
// above. Not for concurrent use: one per thread.
class Opener {
public:
  static base::Result<Opener> New(KeyView key);
  base::Result<base::SecretBuffer> Open(base::ByteView blob, base::ByteView context);

private:
  explicit Opener(crypto::AesGcm cipher) : cipher_(std::move(cipher)) {}
  crypto::AesGcm cipher_;
  base::Bytes aad_;  // reused from one blob to the next; none of it is secret
};

}  // namespace zelvane::secureblob
