// Sealing a small secret to the holder of a P-256 key: an ephemeral key
// agrees a secret with the recipient's public key (ECDH), HKDF-SHA-256
// turns it into an AES-256-GCM key, and only the recipient's private key
// opens the result. The layout is fixed once; stored files depend on it:
//
//   "ZVSB" | version 1 | ephemeral public point (65 bytes, uncompressed)
//   | nonce (12) | ciphertext | tag (16)
//
// key = HKDF-SHA-256(ikm = the shared x coordinate, salt = ephemeral point
// || recipient point, info = "zelvane sealed box v1", 32 bytes); the
// associated data is the header up to the nonce.
#pragma once

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"
#include "base/secret.h"

namespace zelvane::crypto {

inline constexpr std::size_t kSealedBoxOverhead = 4 + 1 + 65 + 12 + 16;
inline const base::Error ErrInvalidSealedBox = base::NewError("crypto: invalid sealed box");
inline const base::Error ErrInvalidPublicKey = base::NewError("crypto/x509: invalid P-256 public key");

// The uncompressed point (65 bytes) of a SubjectPublicKeyInfo DER.
base::Result<base::Bytes> P256PointOfSPKI(base::ByteView spki);
// The same for a peer's identity, read strictly: the DER is consumed
// exactly, the algorithm is id-ecPublicKey naming prime256v1 by its OID
// (explicit curve parameters are refused even where they describe P-256),
// the key is stored as an uncompressed point (a compressed one is refused)
// and the point lies on the curve. ErrInvalidPublicKey otherwise.
base::Result<base::Bytes> P256StrictPointOfSPKI(base::ByteView spki);
// ECDH on P-256: the x coordinate of the private scalar times the peer's
// point (65 bytes, uncompressed).
base::Result<base::SecretBuffer> P256SharedSecret(base::ByteView pkcs8, base::ByteView peerPoint);

// Seals to the recipient's SPKI; the ephemeral key and nonce are drawn
// from random (null: the system source).
base::Result<base::Bytes> SealToP256(base::ByteView recipientSPKI, base::ByteView plaintext, base::Reader* random);
// ErrInvalidSealedBox for a malformed box, ErrOpenFailed (wrapped) for one
// that does not open with this key.
base::Result<base::SecretBuffer> OpenSealedToP256(base::ByteView recipientPKCS8, base::ByteView sealed);

}  // namespace zelvane::crypto
