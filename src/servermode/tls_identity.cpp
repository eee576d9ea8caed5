/*
 * Turns the server's private key, host names and addresses into a TLS configuration with two
 * fingerprints. The names and addresses are first brought into a fixed order and form, because a
 * stored certificate is kept only if it matches them as well as the key, the validity period and
 * the usage flags. Otherwise a new self-signed one is issued with the same key. Both paths end in
 * the same assembly step, so the public key fingerprint survives a reissue while the certificate
 * fingerprint changes.
 */
#include "servermode/tls_identity.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/random.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace zelvane::servermode {

namespace {

std::int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Turns the crypto layer's two key errors into this module's own, so callers can tell them apart;
// any other error passes through unchanged.
base::Error mapKeyError(const base::Error& err) {
  if (base::Is(err, crypto::ErrUnsupportedPrivateKey)) return ErrUnsupportedTLSPrivateKey;
  if (base::Is(err, crypto::ErrInvalidPrivateKey)) return ErrInvalidTLSPrivateKey;
  return err;
}

// Needs at least four bytes; the caller passes only non-empty results of ipv4Of.
std::string dotted(const base::Bytes& ip4) {
  return std::to_string(ip4[0]) + "." + std::to_string(ip4[1]) + "." + std::to_string(ip4[2]) + "." +
         std::to_string(ip4[3]);
}

// The 4-byte form of an IPv4 address (plain or IPv4-mapped), else empty.
base::Bytes ipv4Of(const base::Bytes& ip) {
  if (ip.size() == 4) return ip;
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) return base::Bytes(ip.begin() + 12, ip.end());
  return {};
}

}  // namespace

// Upper-case hex pairs joined by colons: the bytes 10 and 255 give 0A:FF, and a 32-byte SHA-256
// digest gives 95 characters.
std::string formatFingerprint(base::ByteView bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

base::Result<SecretBytes> generatePrivateKey(base::Reader* random) {
  auto key = crypto::GenerateP256PKCS8(random);
  if (!key.ok()) {
    return localisation::Wrapf("errors.networking.server_mode_generate_tls_key_w", "server mode: generate TLS key: %w",
                               key.error());
  }
  return SecretBytes(std::move(*key));
}

// Checks the key by deriving its public half, and returns that half in SPKI form, not the private
// key.
base::Result<base::Bytes> parsePrivateKey(base::ByteView pkcs8) {
  auto spki = crypto::P256PublicKeySPKI(pkcs8);
  if (!spki.ok()) return mapKeyError(spki.error());
  return spki;
}

// The result always holds localhost and is sorted without duplicates, the form reusableCertificate
// compares. A name like " NAS.local. " becomes nas.local.
std::vector<std::string> safeDNSNames(const std::vector<std::string>& names) {
  std::vector<std::string> out = {"localhost"};
  for (const auto& raw : names) {
    std::string_view n = raw;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!n.empty() && space(n.front())) n.remove_prefix(1);
    while (!n.empty() && space(n.back())) n.remove_suffix(1);
    if (!n.empty() && n.back() == '.') n.remove_suffix(1);
    std::string name = base::LowerASCII(n);
    // Unusable names are skipped, not repaired: nas:8443 or a URL adds nothing. 253 is the longest
    // DNS name in text form.
    if (name.empty() || name.size() > 253 || name.find_first_of("/\\:@ ") != std::string::npos) continue;
    out.push_back(std::move(name));
  }
  // unique drops only neighbouring duplicates, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<base::Bytes> safeCertificateIPs(const std::vector<base::Bytes>& ips) {
  std::map<std::string, base::Bytes> kept = {{"127.0.0.1", base::Bytes{127, 0, 0, 1}}};
  for (const auto& ip : ips) {
    base::Bytes v4 = ipv4Of(ip);
    if (v4.empty()) continue;
    // The mask covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
    const bool isPrivate = v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xF0) == 16) || (v4[0] == 192 && v4[1] == 168);
    if (!isPrivate && v4[0] != 127) continue;
    kept.emplace(dotted(v4), v4);
  }
  std::vector<base::Bytes> out;
  for (auto& [text, ip] : kept) out.push_back(ip);  // std::map orders the texts bytewise
  return out;
}

// Compares position by position, so both lists must be in the same order; a 4-byte address equals
// its 16-byte mapped form.
bool sameIPs(const std::vector<base::Bytes>& a, const std::vector<base::Bytes>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const base::Bytes x = ipv4Of(a[i]), y = ipv4Of(b[i]);
    // Without the empty check, two different IPv6 addresses would both convert to nothing and
    // count as equal.
    if (x.empty() || x != y) return false;
  }
  return true;
}

bool reusableCertificate(const crypto::CertificateInfo& cert, base::ByteView spki, const std::vector<std::string>& names,
                         const std::vector<base::Bytes>& ips, base::WallTime now) {
  if (!cert.P256 || !std::equal(cert.SPKI.begin(), cert.SPKI.end(), spki.begin(), spki.end())) return false;
  if (!cert.SelfSignatureValid) return false;
  const std::int64_t t = unixSeconds(now);
  // Replaced once 30 days or less remain: a certificate issued here for 825 days is reused until
  // day 795. One that is not yet valid, as after the clock was set back, is replaced too.
  if (t < cert.NotBeforeUnix || t + 30LL * 86400 >= cert.NotAfterUnix) return false;
  if (!cert.DigitalSignature || cert.IsCA || !cert.BasicConstraintsPresent) return false;
  if (!cert.ServerAuth) return false;
  // Any added, removed or changed name or address forces a new certificate.
  return cert.DNSNames == names && sameIPs(cert.IPAddresses, ips);
}

base::Result<TLSIdentity> configuredTLSIdentity(base::ByteView pkcs8, base::ByteView certificateDER) {
  auto spki = crypto::P256PublicKeySPKI(pkcs8);
  if (!spki.ok()) return base::Errorf("server mode: encode public key: %w", spki.error());
  TLSIdentity id;
  id.SPKIFingerprint = formatFingerprint(crypto::Sha256(*spki));
  id.CertificateFingerprint = formatFingerprint(crypto::Sha256(certificateDER));
  // The argument is only a view, so the identity takes its own copy of the bytes.
  id.CertificateDER.assign(certificateDER.begin(), certificateDER.end());
  auto config = httpserver::TLSConfig::New(certificateDER, pkcs8);
  if (!config.ok()) return config.error();
  id.Config = std::move(*config);
  return id;
}

base::Result<TLSIdentity> BuildTLSIdentity(const std::vector<std::string>& names, const std::vector<base::Bytes>& ips,
                                           base::WallTime now, const ServerIdentity& identity, base::Reader* random) {
  const base::ByteView key = identity.PrivateKeyPKCS8.view();
  auto spki = parsePrivateKey(key);
  if (!spki.ok()) return spki.error();
  const auto dns = safeDNSNames(names);
  const auto addresses = safeCertificateIPs(ips);
  if (!identity.CertificateDER.empty()) {
    auto stored = crypto::ParseCertificate(identity.CertificateDER);
    // A stored certificate that does not parse is simply replaced.
    if (stored.ok() && reusableCertificate(*stored, *spki, dns, addresses, now)) {
      // Reuse keeps the certificate fingerprint unchanged from one build to the next.
      return configuredTLSIdentity(key, identity.CertificateDER);
    }
  }
  crypto::CertificateRequest req;
  base::Reader& src = random != nullptr ? *random : base::SystemRandom();
  // The serial must be filled completely; a failing source stops the issue.
  if (auto rr = base::ReadFull(src, req.Serial); rr.err) {
    return base::Errorf("server mode: generate certificate serial: %w", rr.err);
  }
  req.CommonName = identity.FriendlyName;
  req.Organisation = kCertificateOrganisation;
  // Backdated by five minutes so that a client whose clock runs slightly behind still finds the
  // certificate valid.
  req.NotBeforeUnix = unixSeconds(now) - 5 * 60;
  req.NotAfterUnix = unixSeconds(now) + 825LL * 86400;
  req.DNSNames = dns;
  req.IPAddresses = addresses;
  auto der = crypto::IssueSelfSignedCertificate(key, req);
  if (!der.ok()) return base::Errorf("server mode: create TLS certificate: %w", der.error());
  return configuredTLSIdentity(key, *der);
}

// Gives the same value as SPKIFingerprint of a built identity, but needs only the key, so it holds
// whichever certificate is in use.
base::Result<std::string> stableIdentityFingerprint(const ServerIdentity& identity) {
  auto spki = parsePrivateKey(identity.PrivateKeyPKCS8.view());
  if (!spki.ok()) return spki.error();
  return formatFingerprint(crypto::Sha256(*spki));
}

}  // namespace zelvane::servermode
