// The server's TLS identity: one P-256 key made with the state file and
// never replaced, which clients pin by the SHA-256 of its
// SubjectPublicKeyInfo, and a self-signed certificate over it that carries
// only the names and private addresses the server is reached under. The
// certificate is reissued when those change or its end draws near; the key,
// and so the pin, stays.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/io.h"
#include "base/result.h"
#include "crypto/x509.h"
#include "httpserver/server.h"
#include "localisation/localisation.h"
#include "servermode/state.h"

namespace zelvane::servermode {

inline const base::Error ErrInvalidTLSPrivateKey = localisation::Identify(
    base::NewError("server mode: invalid TLS private key"), "errors.networking.server_mode_invalid_tls_private_key");
inline const base::Error ErrUnsupportedTLSPrivateKey =
    localisation::Identify(base::NewError("server mode: unsupported TLS private key"),
                           "errors.networking.server_mode_unsupported_tls_private_key");

struct TLSIdentity {
  // The one certificate with the key, TLS 1.2 and later, ALPN "http/1.1".
  std::shared_ptr<const httpserver::TLSConfig> Config;
  std::string SPKIFingerprint;
  std::string CertificateFingerprint;
  base::Bytes CertificateDER;
};

inline constexpr char kCertificateOrganisation[] = "Zelvane local server";

// A new key as PKCS#8 DER; random null means the system source.
base::Result<SecretBytes> generatePrivateKey(base::Reader* random);
// The key's SubjectPublicKeyInfo DER, or ErrInvalidTLSPrivateKey /
// ErrUnsupportedTLSPrivateKey.
base::Result<base::Bytes> parsePrivateKey(base::ByteView pkcs8);

// Reuses the identity's certificate while reusableCertificate accepts it,
// else issues a new one over the same key.
base::Result<TLSIdentity> BuildTLSIdentity(const std::vector<std::string>& names, const std::vector<base::Bytes>& ips,
                                           base::WallTime now, const ServerIdentity& identity, base::Reader* random);
base::Result<TLSIdentity> configuredTLSIdentity(base::ByteView pkcs8, base::ByteView certificateDER);
// names and ips already filtered.
bool reusableCertificate(const crypto::CertificateInfo& cert, base::ByteView spki, const std::vector<std::string>& names,
                         const std::vector<base::Bytes>& ips, base::WallTime now);
// Same length and pairwise equal, a 4-byte and an IPv4-mapped 16-byte form
// of one address counting as equal.
bool sameIPs(const std::vector<base::Bytes>& a, const std::vector<base::Bytes>& b);
base::Result<std::string> stableIdentityFingerprint(const ServerIdentity& identity);

// "localhost" and the names trimmed, without one trailing ".", lower-cased,
// 1 to 253 characters and none of "/", "\", ":", "@", " "; sorted, unique.
std::vector<std::string> safeDNSNames(const std::vector<std::string>& names);
// 127.0.0.1 and the private (10/8, 172.16/12, 192.168/16) and loopback IPv4
// addresses among ips (4 bytes or IPv4-mapped 16), as 4 bytes, ordered by
// their dotted text.
std::vector<base::Bytes> safeCertificateIPs(const std::vector<base::Bytes>& ips);
// Upper-case hex pairs joined by ":".
std::string formatFingerprint(base::ByteView bytes);

}  // namespace zelvane::servermode
