/*
 * Turns a password into a 32-byte key, and seals or opens a master key under such a key with
 * AES-256-GCM. wrapKey and unwrapKey both get their cipher from newCipher, and a wrap opens only
 * with the key, nonce and associated data it was sealed with. Parameters have to pass validate
 * before derivePasswordKey sees them, since it checks no range itself.
 */
#include "profile/credential.h"

#include "base/format.h"

namespace zelvane::profile {

base::Status validate(const Params& params) {
  if (params.Time < 1 || params.Time > 10) return ErrInvalidParameters;
  if (params.MemoryKiB < 32768 || params.MemoryKiB > 262144) return ErrInvalidParameters;
  if (params.Parallelism < 1 || params.Parallelism > 16) return ErrInvalidParameters;
  return base::Ok();
}

base::Result<base::SecretBuffer> derivePasswordKey(base::ByteView password, base::ByteView salt,
                                                   const Params& params) {
  crypto::Argon2Params cost{params.Time, params.MemoryKiB, params.Parallelism};
  auto key = crypto::Argon2id(password, salt, cost, MasterKey::kSize);
  // Within the allowed ranges only a failed allocation can get here.
  if (!key.ok()) return base::Errorf("profile: derive password key: %w", key.error());
  return key;
}

base::Result<crypto::AesGcm> newCipher(base::ByteView key) {
  if (key.size() != crypto::kKeySize) return ErrInvalidRecord;
  auto cipher = crypto::AesGcm::New(key);
  if (!cipher.ok()) {
    if (base::Is(cipher.error(), crypto::ErrAESSetup)) return base::Errorf("profile: AES setup: %w", cipher.error());
    return base::Errorf("profile: GCM setup: %w", cipher.error());
  }
  return cipher;
}

base::Status wrapKey(base::ByteView key, base::ByteView nonce, base::ByteView aad, const MasterKey& master,
                     base::MutableByteView out) {
  auto cipher = newCipher(key);
  if (!cipher.ok()) return cipher.error();
  // GCM adds a 16-byte tag, so the 32 key bytes fill 48 bytes of out. On failure out is wiped so
  // that no partly written wrap stays behind.
  base::Status st = cipher->SealInto(out, nonce, master.view(), aad);
  if (!st.ok()) {
    base::Wipe(out);
    return base::Errorf("profile: GCM setup: %w", st.error());
  }
  return base::Ok();
}

base::Result<MasterKey> unwrapKey(base::ByteView key, base::ByteView nonce, base::ByteView aad,
                                  base::ByteView wrap) {
  auto cipher = newCipher(key);
  if (!cipher.ok()) return cipher.error();
  auto plaintext = cipher->Open(nonce, wrap, aad);  // wiped when it goes out of scope
  if (!plaintext.ok()) {
    // Only a failed authentication is reported as such; other errors keep their own text.
    if (base::Is(plaintext.error(), crypto::ErrOpenFailed)) return ErrAuthenticationFailed;
    return base::Errorf("profile: GCM setup: %w", plaintext.error());
  }
  if (plaintext->size() != MasterKey::kSize) return ErrAuthenticationFailed;
  return MasterKey::CopyOf(plaintext->view());
}

// Nothing marks where one part ends, so callers pass a zero-terminated label followed by parts of
// fixed size, such as 39 + 56 = 95 bytes.
base::Bytes concat(std::initializer_list<base::ByteView> parts) {
  std::size_t n = 0;
  for (base::ByteView p : parts) n += p.size();
  base::Bytes out;
  out.reserve(n);
  for (base::ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zelvane::profile
