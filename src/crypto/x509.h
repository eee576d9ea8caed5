// P-256 keys and self-signed server certificates: the only X.509 and
// PKCS#8 code of the program. Callers see DER bytes and plain records,
// never an OpenSSL type.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/secret.h"

namespace zelvane::crypto {

using base::ByteView;
using base::Bytes;

// Bytes that do not parse as a PKCS#8 private key.
inline const base::Error ErrInvalidPrivateKey = base::NewError("crypto/x509: invalid PKCS#8 private key");
// A PKCS#8 key that parses but is not ECDSA on P-256.
inline const base::Error ErrUnsupportedPrivateKey = base::NewError("crypto/x509: key is not ECDSA P-256");
// Bytes that do not parse as an X.509 certificate.
inline const base::Error ErrInvalidCertificate = base::NewError("crypto/x509: invalid certificate");

// A new P-256 key as PKCS#8 DER. The private scalar is drawn from random
// (null: the system source) by rejection sampling 32 bytes at a time, so a
// fixed source gives a fixed key. A failed read returns its error.
base::Result<base::SecretBuffer> GenerateP256PKCS8(base::Reader* random);

// The SubjectPublicKeyInfo DER of a PKCS#8 P-256 key; ErrInvalidPrivateKey
// or ErrUnsupportedPrivateKey for other bytes.
base::Result<Bytes> P256PublicKeySPKI(ByteView pkcs8);

struct CertificateRequest {
  std::string CommonName;
  std::string Organisation;
  // 16 bytes, big-endian; all zero is replaced by 1.
  std::array<std::uint8_t, 16> Serial{};
  std::int64_t NotBeforeUnix = 0;
  std::int64_t NotAfterUnix = 0;
  std::vector<std::string> DNSNames;
  // 4 or 16 bytes each.
  std::vector<Bytes> IPAddresses;
};

// A version 3 certificate, self-signed with the key (ECDSA with SHA-256):
// key usage digital signature (critical), extended key usage server
// authentication, basic constraints present and not a CA (critical), and
// the names and addresses as subject alternative names.
base::Result<Bytes> IssueSelfSignedCertificate(ByteView pkcs8, const CertificateRequest& request);

// What a certificate holds, as the reuse and validation rules read it.
struct CertificateInfo {
  int Version = 0;  // 3 for X.509 v3
  Bytes SPKI;       // SubjectPublicKeyInfo DER
  bool P256 = false;
  bool SelfSignatureValid = false;  // the signature verifies under its own key
  std::int64_t NotBeforeUnix = 0;
  std::int64_t NotAfterUnix = 0;
  bool KeyUsagePresent = false;
  bool DigitalSignature = false;
  bool BasicConstraintsPresent = false;
  bool IsCA = false;
  bool ServerAuth = false;  // in the extended key usage
  std::vector<std::string> DNSNames;
  std::vector<Bytes> IPAddresses;  // as stored, 4 or 16 bytes
};

// ErrInvalidCertificate for bytes that are not one whole DER certificate.
base::Result<CertificateInfo> ParseCertificate(ByteView der);

}  // namespace zelvane::crypto
