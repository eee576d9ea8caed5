// The always-on key: the library's master key with its scope, sealed to the
// service's own P-256 key and kept in "background-service.dpapi". Only the
// service user's private key opens it; the desktop seals only to a public
// key that root owns and nobody else can write.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"
#include "base/secret.h"

namespace zelvane::hostservice {

inline constexpr char kAuthorisationFileName[] = "background-service.dpapi";
inline constexpr char kAuthorisationStoreType[] = "service-sealed-key";

inline const base::Error ErrEmptyProtectedMaterial =
    base::NewError("background service: empty protected material");
inline const base::Error ErrInvalidPersistentAuthorisation =
    base::NewError("background service: invalid persistent authorisation");
inline const base::Error ErrUntrustedSealingKey =
    base::NewError("background service: the service's sealing key is not protected");

struct HostAuthorisation {
  base::SecretArray<32> Key;
  std::string Scope;
};

// Seals to the public key at Places().sealPublicKey, which must be a
// regular root-owned file (not a link) that neither group nor others may
// write, in a folder of the same kind. random: null for the system source.
base::Result<base::Bytes> protectMachine(base::ByteView plain, base::Reader* random = nullptr);
// Opens with the private key at Places().sealPrivateKey: a regular file of
// this process's user, mode 0600, not a link.
base::Result<base::SecretBuffer> unprotectMachine(base::ByteView blob);

base::Status storePersistentAuthorisation(const std::string& dataDir, base::ByteView key, const std::string& scope);
base::Result<HostAuthorisation> loadPersistentAuthorisation(const std::string& dataDir);
void clearPersistentAuthorisation(const std::string& dataDir);

// The record inside the sealed file; exposed for the fuzzer.
base::Result<HostAuthorisation> decodePersistentAuthorisation(std::string_view json);

// Tests see every buffer that held the key, just after it was wiped.
using KeyWipeHook = void (*)(const char* where, base::ByteView wiped);
void SetKeyWipeHookForTesting(KeyWipeHook hook);
void keyWiped(const char* where, base::ByteView wiped);

}  // namespace zelvane::hostservice
