/*
 * Generates P-256 keys, issues and parses X.509 certificates, and seals small secrets to a P-256
 * key, all through OpenSSL. Private keys come in as PKCS#8 DER and pass through parseKey, which
 * admits P-256 only; raw public points pass through pointKey, which checks the curve. Sealing and
 * opening meet in derive and boxKey, so both must feed them the same two points in the same order.
 * OpenSSL's per-thread error queue is shared state: it is cleared around the work so that sslError
 * does not report a stale failure.
 */
#include "crypto/x509.h"
#include "crypto/crypto.h"
#include "crypto/sealed_box.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "base/format.h"
#include "base/random.h"

namespace zelvane::crypto {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
// The free function is part of the type, so the deleter carries no state, and unique_ptr skips it
// for null. Early returns can therefore leave at any step without a cleanup path.
template <typename T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, F>>;

using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Group = Owned<EC_GROUP, EC_GROUP_free>;
using Point = Owned<EC_POINT, EC_POINT_free>;
using BigNum = Owned<BIGNUM, BN_clear_free>;
using BnCtx = Owned<BN_CTX, BN_CTX_free>;
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using PKeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using P8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// Frees the names along with the stack, so a name that was pushed must not be freed on its own.
void freeGeneralNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
void freeEKU(EXTENDED_KEY_USAGE* e) { EXTENDED_KEY_USAGE_free(e); }

// Reports the oldest queued error, usually the nearest to the cause, and drops the rest. With an
// empty queue sslError("serial") reads "crypto/x509: serial: failed".
base::Error sslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char text[256] = {};
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  return base::Errorf("crypto/x509: %s: %s", what, e != 0 ? text : "failed");
}

// Decides by the group name OpenSSL gives for the key; a key without a readable name counts as not
// P-256. Errors raised here stay queued for the caller to clear.
bool isP256(EVP_PKEY* pkey) {
  if (EVP_PKEY_is_a(pkey, "EC") != 1) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::strcmp(group, SN_X9_62_prime256v1) == 0;
}

// Tells two failures apart: ErrInvalidPrivateKey for bytes that do not decode to a key,
// ErrUnsupportedPrivateKey for a key that decodes but is not on P-256.
base::Result<PKey> parseKey(ByteView pkcs8) {
  ERR_clear_error();
  const unsigned char* p = pkcs8.data();
  P8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size())));
  // d2i moves p past what it consumed, so p short of the end means trailing bytes, which are
  // refused.
  if (!info || p != pkcs8.data() + pkcs8.size()) {
    ERR_clear_error();
    return ErrInvalidPrivateKey;
  }
  PKey key(EVP_PKCS82PKEY(info.get()));
  ERR_clear_error();
  if (!key) return ErrInvalidPrivateKey;
  if (!isP256(key.get())) return ErrUnsupportedPrivateKey;
  return key;
}

// Given a null pointer, i2d allocates the buffer itself; it is copied and then released with
// OpenSSL's own free. The key stays the caller's.
base::Result<Bytes> spkiOf(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key, &out);
  if (n <= 0) return sslError("encode public key");
  Bytes spki(out, out + n);
  OPENSSL_free(out);
  return spki;
}

// A missing or unreadable time gives 0, the same value as the start of 1970. timegm reads the
// fields as UTC, where mktime would apply the local time zone.
std::int64_t unixOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

// Draws 32 bytes per attempt from the source, so a fixed source gives a fixed key. How much is
// consumed matters to SealToP256, which reads its nonce from the same source afterwards.
base::Result<base::SecretBuffer> GenerateP256PKCS8(base::Reader* random) {
  ERR_clear_error();
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtx bctx(BN_CTX_secure_new());
  if (!group || !bctx) return sslError("generate key");
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // Keeps the scalar on OpenSSL's secure heap where one is set up; BN_clear_free wipes it on
  // release.
  BigNum d(BN_secure_new());
  if (!d) return sslError("generate key");
  // The chance of a draw outside [1, n) is about 2^-32; a source that keeps
  // giving such draws is broken, not unlucky.
  bool found = false;
  // The bound turns a source that yields only zeros into an error instead of an endless loop.
  for (int attempt = 0; attempt < 64 && !found; ++attempt) {
    base::SecretBuffer draw(32);
    base::Reader& src = random != nullptr ? *random : base::SystemRandom();
    auto rr = base::ReadFull(src, draw.span());
    if (rr.err) return rr.err;
    if (BN_bin2bn(draw.data(), 32, d.get()) == nullptr) return sslError("generate key");
    // A draw outside the range is thrown away whole. Reducing it modulo n instead would make small
    // scalars slightly more likely.
    found = !BN_is_zero(d.get()) && BN_cmp(d.get(), order) < 0;
  }
  if (!found) return base::NewError("crypto/x509: generate key: the random source gives no usable scalar");
  Point pub(EC_POINT_new(group.get()));
  std::uint8_t pubOctets[65];
  // The public point is the scalar times the generator; uncompressed it takes 1 + 32 + 32 = 65
  // bytes, and any other length counts as failure.
  if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, bctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pubOctets, sizeof pubOctets,
                         bctx.get()) != sizeof pubOctets) {
    return sslError("generate key");
  }
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pubOctets, sizeof pubOctets) != 1) {
    return sslError("generate key");
  }
  // Until this call the builder only refers to d and pubOctets, so both must still be alive here.
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx kctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !kctx || EVP_PKEY_fromdata_init(kctx.get()) != 1 ||
      EVP_PKEY_fromdata(kctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return sslError("generate key");
  }
  PKey key(raw);
  P8 info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return sslError("encode key");
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (n <= 0) return sslError("encode key");
  auto der = base::SecretBuffer::CopyOf(ByteView(out, static_cast<std::size_t>(n)));
  // The DER contains the private scalar, so OpenSSL's buffer is wiped as well as freed once the
  // SecretBuffer has its copy.
  OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  return der;
}

base::Result<Bytes> P256PublicKeySPKI(ByteView pkcs8) {
  auto key = parseKey(pkcs8);
  if (!key.ok()) return key.error();
  return spkiOf(key->get());
}

// The key signs its own certificate, with the subject's name as issuer too. Each field and
// extension has to be in place before X509_sign, since the signature covers them.
base::Result<Bytes> IssueSelfSignedCertificate(ByteView pkcs8, const CertificateRequest& request) {
  auto key = parseKey(pkcs8);
  if (!key.ok()) return key.error();
  ERR_clear_error();
  Cert x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return sslError("create certificate");

  BigNum serial(BN_bin2bn(request.Serial.data(), static_cast<int>(request.Serial.size()), nullptr));
  if (!serial) return sslError("create certificate");
  // A certificate serial must be positive, so an all-zero one becomes 1. The bytes are read as an
  // unsigned big-endian number, so a high first bit does not make it negative.
  if (BN_is_zero(serial.get())) BN_one(serial.get());
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) return sslError("serial");

  // The name belongs to the certificate: entries added to it land in the subject directly, and it
  // must not be freed here.
  X509_NAME* name = X509_get_subject_name(x.get());
  // An empty value counts as success and adds no entry, so a request may leave out either name.
  auto addEntry = [&](const char* field, const std::string& value) {
    return value.empty() ||
           X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // The issuer is set by copying the name, so it has to follow both entries.
  if (!addEntry("O", request.Organisation) || !addEntry("CN", request.CommonName) ||
      X509_set_issuer_name(x.get(), name) != 1) {
    return sslError("certificate name");
  }
  // ASN1_TIME_set picks the encoding by date: UTCTime through 2049, GeneralizedTime from 2050 on.
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(request.NotBeforeUnix)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(request.NotAfterUnix)) == nullptr) {
    return sslError("certificate validity");
  }
  if (X509_set_pubkey(x.get(), key->get()) != 1) return sslError("certificate key");

  // Key usage: digital signature only.
  Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> usage(ASN1_BIT_STRING_new());
  // Bit 0 is digitalSignature in the key usage string, and the 1 before the flags marks the
  // extension critical.
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||
      X509_add1_ext_i2d(x.get(), NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return sslError("key usage");
  }
  Owned<EXTENDED_KEY_USAGE, freeEKU> eku(sk_ASN1_OBJECT_new_null());
  // The push returns the new count, or 0 on failure. The identifier comes from OpenSSL's built-in
  // table, so nothing leaks if the push fails.
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0 ||
      X509_add1_ext_i2d(x.get(), NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return sslError("extended key usage");
  }
  Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(BASIC_CONSTRAINTS_new());
  if (!bc) return sslError("basic constraints");
  // False is the default and DER leaves defaults out, so the extension is an empty sequence.
  // ParseCertificate still reports it as present, with IsCA false.
  bc->ca = 0;
  if (X509_add1_ext_i2d(x.get(), NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return sslError("basic constraints");
  }
  // The standard does not allow an empty list of names, so without any the extension is omitted.
  if (!request.DNSNames.empty() || !request.IPAddresses.empty()) {
    Owned<GENERAL_NAMES, freeGeneralNames> names(sk_GENERAL_NAME_new_null());
    if (!names) return sslError("subject alternative names");
    for (const auto& dns : request.DNSNames) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      // Either allocation may have failed; both free functions accept null, so one branch covers
      // each case.
      if (g == nullptr || s == nullptr || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1) {
        GENERAL_NAME_free(g);
        ASN1_IA5STRING_free(s);
        return sslError("subject alternative names");
      }
      // From here g owns s, so the failure path below frees g alone. After a successful push the
      // stack owns g.
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      if (sk_GENERAL_NAME_push(names.get(), g) <= 0) {
        GENERAL_NAME_free(g);
        return sslError("subject alternative names");
      }
    }
    for (const auto& ip : request.IPAddresses) {
      // The entry holds raw address bytes, 4 for IPv4 and 16 for IPv6, not text. Returning here
      // releases the names gathered so far through their owner.
      if (ip.size() != 4 && ip.size() != 16) return base::NewError("crypto/x509: an IP address is 4 or 16 bytes");
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      if (g == nullptr || s == nullptr || ASN1_OCTET_STRING_set(s, ip.data(), static_cast<int>(ip.size())) != 1) {
        GENERAL_NAME_free(g);
        ASN1_OCTET_STRING_free(s);
        return sslError("subject alternative names");
      }
      GENERAL_NAME_set0_value(g, GEN_IPADD, s);
      if (sk_GENERAL_NAME_push(names.get(), g) <= 0) {
        GENERAL_NAME_free(g);
        return sslError("subject alternative names");
      }
    }
    if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
      return sslError("subject alternative names");
    }
  }
  // Returns the signature's length, so zero or less is the failure. Any later change to the
  // certificate would invalidate the signature.
  if (X509_sign(x.get(), key->get(), EVP_sha256()) <= 0) return sslError("sign certificate");
  unsigned char* out = nullptr;
  int n = i2d_X509(x.get(), &out);
  if (n <= 0) return sslError("encode certificate");
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

// Refuses only what does not decode, has trailing bytes or carries invalid extensions. The other
// properties, a failed self-signature included, are reported in the result for the caller to
// judge.
base::Result<CertificateInfo> ParseCertificate(ByteView der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  Cert x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x || p != der.data() + der.size()) {
    ERR_clear_error();
    return ErrInvalidCertificate;
  }
  CertificateInfo info;
  // The encoding stores the version less one: version 3 is stored as 2.
  info.Version = static_cast<int>(X509_get_version(x.get())) + 1;
  // Borrowed from the certificate, and null when OpenSSL cannot decode the key; the key fields
  // then keep their initial values.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  if (pub != nullptr) {
    auto spki = spkiOf(pub);
    if (spki.ok()) info.SPKI = std::move(*spki);
    info.P256 = isP256(pub);
    // Checks the signature against the certificate's own key and nothing else: neither the names
    // nor the dates take part.
    info.SelfSignatureValid = X509_verify(x.get(), pub) == 1;
  }
  ERR_clear_error();
  info.NotBeforeUnix = unixOf(X509_get0_notBefore(x.get()));
  info.NotAfterUnix = unixOf(X509_get0_notAfter(x.get()));
  // This call makes OpenSSL parse and cache the extensions; the flags tell which of them were
  // found.
  const std::uint32_t flags = X509_get_extension_flags(x.get());
  if ((flags & EXFLAG_INVALID) != 0) {
    ERR_clear_error();
    return ErrInvalidCertificate;
  }
  info.KeyUsagePresent = (flags & EXFLAG_KUSAGE) != 0;
  // For an absent extension OpenSSL returns a mask with all bits set, so the presence flag must be
  // tested first. The same goes for ServerAuth below.
  info.DigitalSignature = info.KeyUsagePresent && (X509_get_key_usage(x.get()) & KU_DIGITAL_SIGNATURE) != 0;
  info.BasicConstraintsPresent = (flags & EXFLAG_BCONS) != 0;
  info.IsCA = (flags & EXFLAG_CA) != 0;
  info.ServerAuth = (flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(x.get()) & XKU_SSL_SERVER) != 0;
  // The decoded list is a new object that we own. It is null when the extension is absent, and the
  // name lists then gain nothing.
  Owned<GENERAL_NAMES, freeGeneralNames> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
      // Names of other kinds, such as e-mail addresses and URIs, are passed over.
      if (g->type == GEN_DNS) {
        const ASN1_STRING* s = g->d.dNSName;
        // The length comes from the encoding, so a zero byte inside a name is kept and does not
        // cut it short.
        info.DNSNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                   static_cast<std::size_t>(ASN1_STRING_length(s)));
      } else if (g->type == GEN_IPADD) {
        const ASN1_STRING* s = g->d.iPAddress;
        const auto* b = ASN1_STRING_get0_data(s);
        info.IPAddresses.emplace_back(b, b + ASN1_STRING_length(s));
      }
    }
  }
  ERR_clear_error();
  return info;
}

// ---- Sealed boxes (sealed_box.h) ----

namespace {
constexpr std::uint8_t kBoxMagic[4] = {'Z', 'V', 'S', 'B'};
constexpr std::uint8_t kBoxVersion = 1;
// Goes into the key derivation, so changing a single character would make stored boxes impossible
// to open.
constexpr char kBoxInfo[] = "zelvane sealed box v1";

// Builds a public key from 65 raw bytes, where a leading 4 marks the uncompressed form. An empty
// view fails the length test before its first byte is read.
base::Result<PKey> pointKey(ByteView point) {
  if (point.size() != 65 || point[0] != 4) return ErrInvalidPublicKey;
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return sslError("public key");
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx kctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !kctx || EVP_PKEY_fromdata_init(kctx.get()) != 1 ||
      EVP_PKEY_fromdata(kctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return ErrInvalidPublicKey;
  }
  // fromdata does not check that the point lies on the curve.
  PKey key(raw);
  // The check also refuses coordinates out of range, so derive gets only real P-256 points from
  // here.
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return ErrInvalidPublicKey;
  }
  return key;
}

// Both sides of a box salt with this form, so any length but 65, such as the 33 of a compressed
// point, is an error.
base::Result<Bytes> pointOf(EVP_PKEY* key) {
  std::uint8_t out[65];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out, sizeof out, &len) != 1 || len != 65) {
    return sslError("public key");
  }
  return Bytes(out, out + 65);
}

// The first EVP_PKEY_derive call only asks for the length, the second writes. The result is the
// bare x coordinate, not yet fit as a key; boxKey puts it through HKDF.
base::Result<base::SecretBuffer> derive(EVP_PKEY* priv, EVP_PKEY* peer) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len != 32) {
    return sslError("ecdh");
  }
  base::SecretBuffer secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != 32) return sslError("ecdh");
  return secret;
}

// The salt ties the key to both points, 65 + 65 = 130 bytes with the ephemeral one first. Swapping
// them on one side would make the tag check fail.
base::Result<base::SecretBuffer> boxKey(ByteView shared, ByteView ephemeral, ByteView recipient) {
  Bytes salt(ephemeral.begin(), ephemeral.end());
  salt.insert(salt.end(), recipient.begin(), recipient.end());
  return HkdfSha256(shared, salt, base::AsBytes(std::string_view(kBoxInfo)), 32);
}
}  // namespace

base::Result<Bytes> P256PointOfSPKI(ByteView spki) {
  ERR_clear_error();
  const unsigned char* p = spki.data();
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key || p != spki.data() + spki.size() || !isP256(key.get())) {
    ERR_clear_error();
    return ErrInvalidPublicKey;
  }
  return pointOf(key.get());
}

// Looks at the fields of the encoding before a key is built from them, because a decoded key no
// longer shows how its curve was written.
base::Result<Bytes> P256StrictPointOfSPKI(ByteView spki) {
  ERR_clear_error();
  const unsigned char* p = spki.data();
  Owned<X509_PUBKEY, X509_PUBKEY_free> pub(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!pub || p != spki.data() + spki.size()) {
    ERR_clear_error();
    return ErrInvalidPublicKey;
  }
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* point = nullptr;
  int pointLen = 0;
  X509_ALGOR* alg = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, &point, &pointLen, &alg, pub.get()) != 1 ||
      OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey || alg == nullptr) {
    ERR_clear_error();
    return ErrInvalidPublicKey;
  }
  int paramType = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(nullptr, &paramType, &param, alg);
  // A named curve appears as an object identifier, explicit parameters as a sequence, so the type
  // settles it. The length is tested before the first byte of the point is read.
  if (paramType != V_ASN1_OBJECT ||
      OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param)) != NID_X9_62_prime256v1 || pointLen != 65 ||
      point[0] != 4) {
    ERR_clear_error();
    return ErrInvalidPublicKey;
  }
  // point refers to memory inside pub, so the bytes are copied to outlive it.
  Bytes out(point, point + 65);
  // The same bytes through the point check ECDH uses: on the curve.
  auto key = pointKey(out);
  if (!key.ok()) return key.error();
  return out;
}

base::Result<base::SecretBuffer> P256SharedSecret(ByteView pkcs8, ByteView peerPoint) {
  auto priv = parseKey(pkcs8);
  if (!priv.ok()) return priv.error();
  auto peer = pointKey(peerPoint);
  if (!peer.ok()) return peer.error();
  return derive(priv->get(), peer->get());
}

// Each box gets its own ephemeral key, whose private half is dropped on return; the recipient
// rebuilds the secret from the public point in the header.
base::Result<Bytes> SealToP256(ByteView recipientSPKI, ByteView plaintext, base::Reader* random) {
  auto recipient = P256PointOfSPKI(recipientSPKI);
  if (!recipient.ok()) return recipient.error();
  auto ephemeral = GenerateP256PKCS8(random);
  if (!ephemeral.ok()) return ephemeral.error();
  auto eph = parseKey(ephemeral->view());
  if (!eph.ok()) return eph.error();
  auto ephPoint = pointOf(eph->get());
  if (!ephPoint.ok()) return ephPoint.error();
  auto peer = pointKey(*recipient);
  if (!peer.ok()) return peer.error();
  auto shared = derive(eph->get(), peer->get());
  if (!shared.ok()) return shared.error();
  auto key = boxKey(shared->view(), *ephPoint, *recipient);
  if (!key.ok()) return key.error();

  Bytes out(kBoxMagic, kBoxMagic + 4);
  out.push_back(kBoxVersion);
  out.insert(out.end(), ephPoint->begin(), ephPoint->end());
  std::uint8_t nonce[kNonceSize];
  base::Reader& src = random != nullptr ? *random : base::SystemRandom();
  // The nonce is drawn after the ephemeral scalar; a fixed source gives the stored golden bytes
  // only in this order.
  if (auto r = base::ReadFull(src, nonce); r.err) return r.err;
  // Taken before the nonce is appended, so the associated data ends at 4 + 1 + 65 = 70 bytes.
  const std::size_t headerSize = out.size();
  out.insert(out.end(), nonce, nonce + kNonceSize);
  auto gcm = AesGcm::New(key->view());
  if (!gcm.ok()) return gcm.error();
  const std::size_t at = out.size();
  // Growing the vector may move it, so the views into it are made only afterwards. For 51 bytes of
  // plaintext it grows from 82 to 149; output and header do not overlap.
  out.resize(at + plaintext.size() + kTagSize);
  ZV_TRY(gcm->SealInto(base::MutableByteView(out.data() + at, plaintext.size() + kTagSize), nonce, plaintext,
                       ByteView(out.data(), headerSize)));
  return out;
}

base::Result<base::SecretBuffer> OpenSealedToP256(ByteView recipientPKCS8, ByteView sealed) {
  // The size test comes first and keeps the reads below in bounds; 98 bytes is a box with an empty
  // plaintext.
  if (sealed.size() < kSealedBoxOverhead || std::memcmp(sealed.data(), kBoxMagic, 4) != 0 ||
      sealed[4] != kBoxVersion) {
    return ErrInvalidSealedBox;
  }
  ByteView ephPoint = sealed.subspan(5, 65);
  ByteView nonce = sealed.subspan(70, kNonceSize);
  ByteView body = sealed.subspan(70 + kNonceSize);
  auto priv = parseKey(recipientPKCS8);
  // A bad private key keeps its own error, which tells the caller that the key is at fault and not
  // the box.
  if (!priv.ok()) return priv.error();
  auto recipient = pointOf(priv->get());
  if (!recipient.ok()) return recipient.error();
  auto peer = pointKey(ephPoint);
  // Here the point came from the box, so a bad one is reported as an invalid box, not as an
  // invalid public key.
  if (!peer.ok()) return ErrInvalidSealedBox;
  auto shared = derive(priv->get(), peer->get());
  if (!shared.ok()) return shared.error();
  auto key = boxKey(shared->view(), ephPoint, *recipient);
  if (!key.ok()) return key.error();
  auto gcm = AesGcm::New(key->view());
  if (!gcm.ok()) return gcm.error();
  // body is the ciphertext with the 16-byte tag at its end, and the first 70 bytes are the
  // associated data sealed with it. A change to the version or the point thus fails even apart
  // from the checks above.
  return gcm->Open(nonce, body, sealed.first(70));
}

}  // namespace zelvane::crypto
