/*
 * Turns a plaintext into a self-describing encrypted blob and back. Seal draws a nonce, writes the
 * 28-byte header around it, then encrypts with header plus context as associated data. Both
 * one-shot Open overloads end in Opener::Open, which checks the framing, rebuilds the associated
 * data and lets the cipher verify the tag. Malformed bytes therefore fail as ErrInvalidFormat
 * before decryption is tried.
 */
#include "secureblob/secureblob.h"

#include <array>
#include <cstring>

#include "base/format.h"
#include "base/random.h"
#include "crypto/crypto.h"

namespace zelvane::secureblob {
namespace {

constexpr std::uint8_t kMagic[8] = {'Z', 'L', 'V', 'B', 'L', 'B', '0', '1'};
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kNonceOffset = 16;

// Concatenates the header and the caller's context: the cipher's associated
// data. Neither part is secret.
void associatedDataInto(base::Bytes& aad, base::ByteView header, base::ByteView context) {
  // An Opener passes the same buffer for every blob; without this the previous header and context
  // would stay in front and the tag check would fail.
  aad.clear();
  aad.reserve(header.size() + context.size());
  aad.insert(aad.end(), header.begin(), header.end());
  aad.insert(aad.end(), context.begin(), context.end());
}

// Both set-up failures are plain errors: with a 32-byte key neither occurs.
base::Error setupError(const base::Error& err) {
  if (base::Is(err, crypto::ErrAESSetup)) return base::Errorf("secureblob: AES setup: %w", err);
  return base::Errorf("secureblob: GCM setup: %w", err);
}

}  // namespace

base::Result<base::Bytes> Seal(base::ByteView plaintext, base::ByteView context, base::Reader* random,
                               KeyView key) {
  // Checked first, so an oversized plaintext consumes no random bytes and the 32-bit length cast
  // below cannot truncate.
  if (plaintext.size() > kMaxPlaintext) return ErrInvalidFormat;

  std::array<std::uint8_t, crypto::kNonceSize> nonce{};
  if (base::Status st = base::ReadRandom(random, nonce); !st.ok()) {
    return localisation::Wrapf("errors.internal_backend.secureblob_generate_nonce_w",
                               "secureblob: generate nonce: %w", st.error());
  }

  auto cipher = crypto::AesGcm::New(key);
  if (!cipher.ok()) return setupError(cipher.error());

  base::Bytes blob(kOverhead + plaintext.size());
  std::memcpy(blob.data(), kMagic, sizeof kMagic);
  base::PutLE16(blob.data() + 8, kVersion);
  base::PutLE16(blob.data() + 10, static_cast<std::uint16_t>(kHeaderSize));
  base::PutLE32(blob.data() + 12, static_cast<std::uint32_t>(plaintext.size()));
  std::memcpy(blob.data() + kNonceOffset, nonce.data(), nonce.size());

  // The header must be complete here, nonce included, since Open feeds these same 28 stored bytes
  // back as associated data.
  base::ByteView header(blob.data(), kHeaderSize);
  base::Bytes aad;
  associatedDataInto(aad, header, context);
  base::MutableByteView sealed(blob.data() + kHeaderSize, plaintext.size() + crypto::kTagSize);
  if (base::Status st = cipher->SealInto(sealed, nonce, plaintext, aad); !st.ok()) return setupError(st.error());
  return blob;
}

base::Result<base::Bytes> Seal(base::ByteView plaintext, base::ByteView context, base::Reader* random,
                               const Key& key) {
  return Seal(plaintext, context, random, key.view());
}

namespace {

// The header's checks: the plaintext length, or ErrInvalidFormat.
base::Result<std::uint32_t> checkedLength(base::ByteView blob) {
  // Has to come first: the reads at fixed offsets below need these 44 bytes to exist.
  if (blob.size() < kOverhead) return ErrInvalidFormat;
  if (std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) return ErrInvalidFormat;
  if (base::GetLE16(blob.data() + 8) != kVersion) return ErrInvalidFormat;
  if (base::GetLE16(blob.data() + 10) != kHeaderSize) return ErrInvalidFormat;
  std::uint32_t length = base::GetLE32(blob.data() + 12);
  if (length > kMaxPlaintext) return ErrInvalidFormat;
  // Exact match, so cut and padded blobs both fail: a stated length of 21 needs 65 bytes, neither
  // 64 nor 66.
  if (blob.size() != std::size_t{length} + kOverhead) return ErrInvalidFormat;
  return length;
}

// Expects a blob that passed checkedLength, with length taken from it; the subspans and the output
// size depend on that.
base::Result<base::SecretBuffer> openWith(crypto::AesGcm& cipher, base::ByteView blob, std::uint32_t length,
                                          base::ByteView aad) {
  base::ByteView header = blob.first(kHeaderSize);
  base::SecretBuffer plaintext(length);
  base::Status st = cipher.OpenInto(plaintext.span(), header.subspan(kNonceOffset, crypto::kNonceSize),
                                    blob.subspan(kHeaderSize), aad);
  if (!st.ok()) {
    // Whatever the cipher wrote before failing is cleared before the error is returned.
    plaintext.Clear();
    if (base::Is(st.error(), crypto::ErrOpenFailed)) return ErrAuthenticationFailed;
    return setupError(st.error());
  }
  return plaintext;
}

}  // namespace

base::Result<base::SecretBuffer> Open(base::ByteView blob, base::ByteView context, KeyView key) {
  auto length = checkedLength(blob);
  if (!length.ok()) return length.error();
  // The blob's own checks come before the cipher is built, as they always have.
  auto opener = Opener::New(key);
  if (!opener.ok()) return opener.error();
  return opener->Open(blob, context);
}

base::Result<Opener> Opener::New(KeyView key) {
  auto cipher = crypto::AesGcm::New(key);
  if (!cipher.ok()) return setupError(cipher.error());
  return Opener(std::move(*cipher));
}

base::Result<base::SecretBuffer> Opener::Open(base::ByteView blob, base::ByteView context) {
  auto length = checkedLength(blob);
  // Repeated after the one-shot Open's own check, because callers holding an Opener arrive here
  // directly.
  if (!length.ok()) return length.error();
  associatedDataInto(aad_, blob.first(kHeaderSize), context);
  return openWith(cipher_, blob, *length, aad_);
}

base::Result<base::SecretBuffer> Open(base::ByteView blob, base::ByteView context, const Key& key) {
  return Open(blob, context, key.view());
}

}  // namespace zelvane::secureblob
