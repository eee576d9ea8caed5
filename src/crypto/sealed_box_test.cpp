// Sealed boxes: ECDH against a published vector, the fixed layout against
// a golden file, a randomized cross-check that OpenSSL's own primitives
// open what we seal, and the refusals.
#include "crypto/sealed_box.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto/x509.h"

namespace zelvane::crypto {
namespace {

// Takes the digits in pairs, so "C88F" gives C8 and 8F; an odd last digit is dropped.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// GenerateP256PKCS8 reads 32 bytes from its source and takes them as the private scalar when they
// lie in [1, n), so a reader holding just the scalar yields that very key.
base::SecretBuffer keyOfScalar(const Bytes& scalar) {
  base::BytesReader r(scalar);
  auto k = GenerateP256PKCS8(&r);
  EXPECT_TRUE(k.ok());
  return std::move(*k);
}

// RFC 5903, section 8.1: the 256-bit random ECP group's exchange.
TEST(SealedBox, ECDHMatchesThePublishedVector) {
  const Bytes i = unhex("C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433");
  const Bytes r = unhex("C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53");
  Bytes gi = unhex("04DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C3772581180"
                   "5271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3");
  Bytes gr = unhex("04D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63"
                   "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB");
  const Bytes girx = unhex("D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE");
  // Each side multiplies its own scalar with the other's point, so both must reach the same point;
  // the expected value is its x coordinate alone, 32 bytes.
  auto fromI = P256SharedSecret(keyOfScalar(i).view(), gr);
  auto fromR = P256SharedSecret(keyOfScalar(r).view(), gi);
  ASSERT_TRUE(fromI.ok()) << fromI.error().Text();
  ASSERT_TRUE(fromR.ok());
  EXPECT_EQ(Bytes(fromI->view().begin(), fromI->view().end()), girx);
  EXPECT_EQ(Bytes(fromR->view().begin(), fromR->view().end()), girx);
  // A point off the curve is refused, never multiplied.
  gr[64] ^= 1;
  // Byte 64 is the last byte of y, so the length and the 04 prefix still pass and it is the curve
  // check that has to refuse the point.
  EXPECT_EQ(P256SharedSecret(keyOfScalar(i).view(), gr).error(), ErrInvalidPublicKey);
}

// The layout never changes once stored: a fixed random source gives these
// exact bytes.
TEST(SealedBox, TheLayoutMatchesTheGoldenFile) {
  Bytes recipientScalar(32, 0x11);
  auto recipient = keyOfScalar(recipientScalar);
  auto spki = P256PublicKeySPKI(recipient.view());
  ASSERT_TRUE(spki.ok());
  // SealToP256 draws the 32-byte ephemeral scalar first and the 12-byte nonce second. The two fill
  // values keep the draws apart, so swapping them would change the box.
  Bytes random(32, 0x22);
  random.insert(random.end(), 12, 0x33);
  base::BytesReader src(random);
  const std::string_view plain = R"({"version":1,"scope":"FULL","authorisation":"AAAA"})";
  auto sealed = SealToP256(*spki, base::AsBytes(plain), &src);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
  // The plaintext has 51 bytes and the overhead is 98, which makes a box of 149 bytes or 298 hex
  // digits.
  ASSERT_EQ(sealed->size(), plain.size() + kSealedBoxOverhead);
  std::string hex = base::HexEncode(*sealed);
  const std::string golden = std::string(ZELVANE_TESTDATA) + "/sealed_box.golden";
  // With the variable set the file is rewritten before it is read, so the comparison below then
  // holds by construction. The temporary stream closes at the end of the statement, which flushes
  // the text in time for the read.
  if (std::getenv("ZELVANE_WRITE_GOLDEN")) std::ofstream(golden) << hex << "\n";
  std::ifstream in(golden);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(hex + "\n", want.str());
  auto opened = OpenSealedToP256(recipient.view(), *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened->view().begin(), opened->view().end()), plain);
}

// Opens a box with OpenSSL's own derive, HKDF and GCM, step by step.
Bytes openWithOpenSSL(const base::SecretBuffer& pkcs8, const Bytes& box) {
  const unsigned char* p = pkcs8.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size()));
  EVP_PKEY* priv = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  // The box does not carry the recipient's point, yet the salt needs it, so it is taken from the
  // private key.
  std::uint8_t recipientPoint[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(priv, OSSL_PKEY_PARAM_PUB_KEY, recipientPoint, 65, &len);

  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY_fromdata_init(pc);
  // The ephemeral point starts at offset 5, after the 4 magic bytes and the version byte.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(box.data() + 5), 65),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* eph = nullptr;
  EVP_PKEY_fromdata(pc, &eph, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(pc);

  EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(priv, nullptr);
  std::uint8_t shared[32];
  std::size_t sl = sizeof shared;
  EVP_PKEY_derive_init(dc);
  EVP_PKEY_derive_set_peer(dc, eph);
  EVP_PKEY_derive(dc, shared, &sl);
  EVP_PKEY_CTX_free(dc);

  // Bytes 5 to 69 are the ephemeral point; with the recipient's point behind it the salt is 130
  // bytes, in the order boxKey uses.
  Bytes salt(box.begin() + 5, box.begin() + 70);
  salt.insert(salt.end(), recipientPoint, recipientPoint + 65);
  std::uint8_t key[32];
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kc = EVP_KDF_CTX_new(kdf);
  // The info length 21 counts the text without its terminating zero; one byte more would derive a
  // different key.
  OSSL_PARAM kp[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                     OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared, sizeof shared),
                     OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
                     OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                       const_cast<char*>("zelvane sealed box v1"), 21),
                     OSSL_PARAM_construct_end()};
  EVP_KDF_derive(kc, key, sizeof key, kp);
  EVP_KDF_CTX_free(kc);
  EVP_KDF_free(kdf);

  // Header, nonce and tag take 98 bytes together, so a box of 99 bytes holds a body of 1.
  const std::size_t body = box.size() - 70 - 12 - 16;
  Bytes out(body);
  EVP_CIPHER_CTX* cc = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(cc, EVP_aes_256_gcm(), nullptr, key, box.data() + 70);
  // A null output marks the input as associated data. It must go in before the ciphertext and
  // covers the 70 bytes up to the nonce.
  EVP_DecryptUpdate(cc, nullptr, &n, box.data(), 70);
  EVP_DecryptUpdate(cc, out.data(), &n, box.data() + 82, static_cast<int>(body));
  EVP_CIPHER_CTX_ctrl(cc, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(box.data() + box.size() - 16));
  // The tag has to be set before this call, which compares it; GCM adds no plaintext here.
  bool ok = EVP_DecryptFinal_ex(cc, out.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(cc);
  EVP_PKEY_free(eph);
  EVP_PKEY_free(priv);
  // An empty result means failure, which the caller can tell apart because its plaintexts have at
  // least one byte.
  return ok ? out : Bytes{};
}

// Plaintexts run from 1 to 1 + 19 * 13 = 248 bytes, on and off block boundaries, and each round
// uses a new recipient.
TEST(SealedBox, OpenSSLsOwnPrimitivesOpenWhatWeSeal) {
  for (int round = 0; round < 20; ++round) {
    auto recipient = GenerateP256PKCS8(nullptr);
    auto spki = P256PublicKeySPKI(recipient->view());
    Bytes plain(static_cast<std::size_t>(1 + round * 13));
    for (std::size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<std::uint8_t>(k * 31 + round);
    auto sealed = SealToP256(*spki, plain, nullptr);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(openWithOpenSSL(*recipient, *sealed), plain) << "round " << round;
  }
}

TEST(SealedBox, OnlyTheRecipientOpensAnIntactBox) {
  auto recipient = GenerateP256PKCS8(nullptr);
  auto other = GenerateP256PKCS8(nullptr);
  auto sealed = SealToP256(*P256PublicKeySPKI(recipient->view()), base::AsBytes(std::string_view("secret")), nullptr);
  ASSERT_TRUE(sealed.ok());
  // A different private key agrees a different secret, so the box is well formed and the failure
  // shows only at the tag.
  EXPECT_TRUE(base::Is(OpenSealedToP256(other->view(), *sealed).error(), ErrOpenFailed));
  // The positions hit the point's prefix, its y coordinate, the nonce and the tag. The first is
  // refused as a malformed box and the last by the tag check, so the test asks only for a failure.
  for (std::size_t at : {std::size_t{5}, std::size_t{40}, std::size_t{75}, sealed->size() - 1}) {
    Bytes flipped = *sealed;
    flipped[at] ^= 0x01;
    EXPECT_FALSE(OpenSealedToP256(recipient->view(), flipped).ok()) << at;
  }
  Bytes magic = *sealed;
  magic[0] = 'X';
  EXPECT_EQ(OpenSealedToP256(recipient->view(), magic).error(), ErrInvalidSealedBox);
  // 50 bytes is less than the 98 of an empty box, so the size check refuses it before the offsets
  // are used.
  EXPECT_EQ(OpenSealedToP256(recipient->view(), Bytes(sealed->begin(), sealed->begin() + 50)).error(),
            ErrInvalidSealedBox);
  EXPECT_EQ(SealToP256(Bytes{1, 2, 3}, base::AsBytes(std::string_view("x")), nullptr).error(), ErrInvalidPublicKey);
}

}  // namespace
}  // namespace zelvane::crypto
