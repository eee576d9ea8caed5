/*
 * Exercises P-256 key generation, public-key derivation and self-signed certificates against known
 * values, OpenSSL itself and damaged input. Keys come from GenerateP256PKCS8, fed either by a
 * scripted reader, which makes the outcome predictable, or by the system source. The resulting DER
 * goes on to P256PublicKeySPKI or IssueSelfSignedCertificate, and an issued certificate returns
 * through ParseCertificate so its fields can be compared with the request. The tests share no
 * state, and each makes the keys it needs.
 */
#include "crypto/x509.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/bytes.h"

namespace zelvane::crypto {
namespace {

// Hands out the given bytes, then fails.
class FixedReader : public base::Reader {
public:
  explicit FixedReader(Bytes b) : b_(std::move(b)) {}
  base::IOResult Read(base::MutableByteView buf) override {
    // The end is reported on the read after the last byte, with a count of 0. With 64 bytes and
    // reads of 32, two reads succeed in full and the third gets ErrEOF.
    if (off_ >= b_.size()) return {0, base::ErrEOF};
    // A request that crosses the end is cut to what is left and returned as a short count without
    // an error.
    std::size_t n = std::min(buf.size(), b_.size() - off_);
    std::memcpy(buf.data(), b_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }

private:
  Bytes b_;
  std::size_t off_ = 0;
};

Bytes hex(std::string_view h) {
  Bytes out;
  // Takes two digits per byte, so 130 digits give 65 bytes; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(X509, ScalarOneGivesTheGeneratorAndOutOfRangeDrawsAreSkipped) {
  // A first draw of n (the group order) is out of range and drawn again;
  // the second draw, 1, makes the public key the curve's generator.
  Bytes draws = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  Bytes one(32, 0);
  // The scalar is read big-endian, so the value 1 sits in the last byte.
  one[31] = 1;
  // Both draws travel in one 64-byte source; the second is reached only if the first is refused.
  draws.insert(draws.end(), one.begin(), one.end());
  FixedReader r(draws);
  auto key = GenerateP256PKCS8(&r);
  ASSERT_TRUE(key.ok()) << key.error().Text();
  auto spki = P256PublicKeySPKI(key->view());
  ASSERT_TRUE(spki.ok());
  // The generator as an uncompressed point: the byte 04, then X and Y of 32 bytes each, 65 in all.
  const Bytes g = hex(
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  ASSERT_GE(spki->size(), g.size());
  // The point is the last element of a SubjectPublicKeyInfo, so comparing the tail leaves the
  // algorithm header out of the test.
  EXPECT_EQ(Bytes(spki->end() - static_cast<std::ptrdiff_t>(g.size()), spki->end()), g);

  // With no bytes at all the first draw fails, and that must end generation instead of yielding a
  // key.
  FixedReader empty(Bytes{});
  EXPECT_FALSE(GenerateP256PKCS8(&empty).ok());
}

// Cross-check against OpenSSL's own arithmetic: a signature made with the
// private key verifies under the public key we derived, for random keys.
TEST(X509, RandomKeysSignAndVerifyThroughOpenSSL) {
  for (int i = 0; i < 8; ++i) {
    auto key = GenerateP256PKCS8(nullptr);
    ASSERT_TRUE(key.ok());
    auto spki = P256PublicKeySPKI(key->view());
    ASSERT_TRUE(spki.ok());
    // The d2i functions advance the pointer they are given, so they work on the copies p and q.
    const unsigned char* p = key->data();
    EVP_PKEY* priv = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key->size()));
    const unsigned char* q = spki->data();
    // The verifying key is built from the SPKI alone; a wrong derivation cannot be hidden by the
    // private key.
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &q, static_cast<long>(spki->size()));
    ASSERT_NE(priv, nullptr);
    ASSERT_NE(pub, nullptr);
    const char msg[] = "zelvane";
    unsigned char sig[128];
    // Goes in as the capacity and comes out as the real length. A DER-encoded P-256 signature
    // takes at most 72 bytes, so 128 is enough.
    std::size_t sigLen = sizeof sig;
    EVP_MD_CTX* s = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(s, nullptr, EVP_sha256(), nullptr, priv), 1);
    ASSERT_EQ(EVP_DigestSign(s, sig, &sigLen, reinterpret_cast<const unsigned char*>(msg), sizeof msg), 1);
    EVP_MD_CTX* v = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, pub), 1);
    EXPECT_EQ(EVP_DigestVerify(v, sig, sigLen, reinterpret_cast<const unsigned char*>(msg), sizeof msg), 1);
    EVP_MD_CTX_free(s);
    EVP_MD_CTX_free(v);
    EVP_PKEY_free(priv);
    EVP_PKEY_free(pub);
  }
}

TEST(X509, KeyParseErrors) {
  EXPECT_EQ(P256PublicKeySPKI(base::AsBytes("not a key")).error(), ErrInvalidPrivateKey);
  // A valid PKCS#8 key of another kind.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(ed);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output itself, hence the OPENSSL_free after the check.
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  EXPECT_EQ(P256PublicKeySPKI(ByteView(der, static_cast<std::size_t>(n))).error(), ErrUnsupportedPrivateKey);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(ed);
  // Trailing bytes after a valid key.
  auto key = GenerateP256PKCS8(nullptr);
  ASSERT_TRUE(key.ok());
  Bytes longer(key->data(), key->data() + key->size());
  longer.push_back(0);
  EXPECT_EQ(P256PublicKeySPKI(longer).error(), ErrInvalidPrivateKey);
}

TEST(X509, IssuedCertificateReadsBack) {
  auto key = GenerateP256PKCS8(nullptr);
  ASSERT_TRUE(key.ok());
  CertificateRequest req;
  req.CommonName = "Desk";
  req.Organisation = "Zelvane local server";
  req.NotBeforeUnix = 1700000000;
  // 825 days are 71,280,000 seconds, which makes the end 1771280000.
  req.NotAfterUnix = 1700000000 + 825LL * 86400;
  req.DNSNames = {"desk", "localhost"};
  req.IPAddresses = {Bytes{127, 0, 0, 1}, Bytes{192, 168, 1, 9}};
  auto der = IssueSelfSignedCertificate(key->view(), req);
  ASSERT_TRUE(der.ok()) << der.error().Text();
  auto info = ParseCertificate(*der);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Version, 3);
  // The certificate must embed the very bytes P256PublicKeySPKI derives, since both sides are
  // compared as DER.
  EXPECT_EQ(info->SPKI, *P256PublicKeySPKI(key->view()));
  EXPECT_TRUE(info->P256);
  EXPECT_TRUE(info->SelfSignatureValid);
  EXPECT_EQ(info->NotBeforeUnix, req.NotBeforeUnix);
  EXPECT_EQ(info->NotAfterUnix, req.NotAfterUnix);
  EXPECT_TRUE(info->KeyUsagePresent && info->DigitalSignature);
  EXPECT_TRUE(info->BasicConstraintsPresent);
  EXPECT_FALSE(info->IsCA);
  EXPECT_TRUE(info->ServerAuth);
  EXPECT_EQ(info->DNSNames, req.DNSNames);
  EXPECT_EQ(info->IPAddresses, req.IPAddresses);

  // A flipped byte in the signature leaves a certificate that parses but
  // does not verify; a cut one does not parse.
  Bytes bad = *der;
  // The signature value comes last in a certificate, so the third byte from the end lies in its
  // second integer.
  bad[bad.size() - 3] ^= 1;
  auto badInfo = ParseCertificate(bad);
  if (badInfo.ok()) {
    EXPECT_FALSE(badInfo->SelfSignatureValid);
  }
  // One byte less leaves the outer DER length pointing past the data.
  EXPECT_EQ(ParseCertificate(ByteView(der->data(), der->size() - 1)).error(), ErrInvalidCertificate);
}

}  // namespace
}  // namespace zelvane::crypto
