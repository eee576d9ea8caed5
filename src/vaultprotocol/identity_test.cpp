// Accepting a peer's vault identity: each rule of the validation in its
// order, the fingerprint forms, strict SPKI parsing against keys OpenSSL
// makes in other forms (explicit curve, compressed point, P-384, RSA), and
// the terminal-state table.
#include "vaultprotocol/identity.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/sealed_box.h"
#include "crypto/x509.h"
#include "servermode/errors.h"
#include "testsupport/matchers.h"

namespace zelvane::vaultprotocol {
namespace {

using base::ErrorIs;
using base::IsOk;
using base::Bytes;

// With a null output pointer i2d_PUBKEY allocates the buffer itself, so the bytes are copied out
// before OPENSSL_free releases it.
Bytes der(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int n = i2d_PUBKEY(key, &out);
  Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

// The same P-256 key in the encodings a strict reader must refuse.
struct OtherForms {
  Bytes named, explicitCurve, compressed;
};
// The three encodings come from one key, changed in place between exports, so the order of the
// steps matters: the named form is taken before any parameter is touched.
OtherForms p256Forms() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  OtherForms f;
  f.named = der(pkey);
  EVP_PKEY_set_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
  f.compressed = der(pkey);
  // Back to uncompressed first, so that the explicit form departs from the named one in its curve
  // parameters alone.
  EVP_PKEY_set_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
  EVP_PKEY_set_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_ENCODING, "explicit");
  f.explicitCurve = der(pkey);
  EVP_PKEY_free(pkey);
  return f;
}

// The ECDH key and the fingerprint are both derived from the one SPKI, so the three agree. Two
// calls share the device id and name but hold different fresh keys.
VaultPublicIdentity validIdentity() {
  auto pkcs8 = crypto::GenerateP256PKCS8(nullptr);
  auto spki = crypto::P256PublicKeySPKI(pkcs8->view());
  VaultPublicIdentity id;
  id.DeviceID = "0123456789abcdef0123456789abcdef";
  id.FriendlyName = "Living room";
  id.SPKIDER = *spki;
  id.ECDHPublicKey = *crypto::P256PointOfSPKI(*spki);
  id.SPKIFingerprint = vaultFingerprint(*spki);
  return id;
}

TEST(VaultIdentity, ValidationRulesInOrder) {
  const VaultPublicIdentity good = validIdentity();
  // The baseline must pass, or the refusals below would prove nothing about the field each case
  // changes.
  ASSERT_THAT(validateVaultPublicIdentity(good), IsOk());
  const OtherForms forms = p256Forms();
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  const Bytes p384DER = der(p384), rsaDER = der(rsa);
  // The DER copies stand on their own, so the OpenSSL keys can go at once.
  EVP_PKEY_free(p384);
  EVP_PKEY_free(rsa);
  // A second sound identity, the source of values that are well formed but belong to another key.
  const VaultPublicIdentity other = validIdentity();

  struct Case {
    const char* name;
    std::function<void(VaultPublicIdentity&)> change;
    bool ok;
  };
  // Replaces the key and its fingerprint together, so a refusal cannot come from the fingerprint.
  // The ECDH key stays that of the good identity. The bytes are captured by value because the
  // returned function outlives this call.
  auto useSPKI = [](const Bytes& spki) {
    return [spki](VaultPublicIdentity& id) {
      id.SPKIDER = spki;
      id.SPKIFingerprint = vaultFingerprint(spki);
    };
  };
  // Same key and same point with one zero byte after the DER: the length limits, the ECDH key and
  // the fingerprint all still fit, which leaves the strict parse to refuse it.
  Bytes trailing = good.SPKIDER;
  trailing.push_back(0);
  // Each case edits one aspect of the good identity. The id cases sit on both sides of 32 digits,
  // and the "not hex" one keeps the length at 32 so that the digit test decides. Growing the SPKI
  // to 2049 bytes pads it with zeros and goes one past the limit.
  const std::vector<Case> cases = {
      {"upper-case id", [](auto& id) { id.DeviceID = "0123456789ABCDEF0123456789ABCDEF"; }, true},
      {"31 digits", [](auto& id) { id.DeviceID.pop_back(); }, false},
      {"33 digits", [](auto& id) { id.DeviceID += "0"; }, false},
      {"not hex", [](auto& id) { id.DeviceID[0] = 'g'; }, false},
      {"empty name", [](auto& id) { id.FriendlyName.clear(); }, true},
      {"leading space", [](auto& id) { id.FriendlyName = " Den"; }, false},
      {"slash", [](auto& id) { id.FriendlyName = "a/b"; }, false},
      {"empty spki", [](auto& id) { id.SPKIDER.clear(); }, false},
      {"2049-byte spki", [](auto& id) { id.SPKIDER.resize(2049); }, false},
      {"33-byte ecdh key", [](auto& id) { id.ECDHPublicKey.resize(33); }, false},
      {"other point", [&](auto& id) { id.ECDHPublicKey = other.ECDHPublicKey; }, false},
      {"trailing byte", useSPKI(trailing), false},
      {"explicit curve", useSPKI(forms.explicitCurve), false},
      {"compressed point", useSPKI(forms.compressed), false},
      {"P-384", useSPKI(p384DER), false},
      {"RSA", useSPKI(rsaDER), false},
      {"lower-case fingerprint",
       [](auto& id) {
         // The cast to unsigned char matters because std::tolower is undefined for negative
         // values.
         for (char& c : id.SPKIFingerprint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
       },
       true},
      {"padded fingerprint", [](auto& id) { id.SPKIFingerprint = "  " + id.SPKIFingerprint + "\n"; }, true},
      {"no separators",
       [](auto& id) { std::erase(id.SPKIFingerprint, ':'); }, false},
      {"other fingerprint", [&](auto& id) { id.SPKIFingerprint = other.SPKIFingerprint; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    VaultPublicIdentity id = good;
    c.change(id);
    if (c.ok) {
      EXPECT_THAT(validateVaultPublicIdentity(id), IsOk()) << c.name;
    } else {
      // Refusals share a single error, so the case name is what tells a failing row apart.
      EXPECT_THAT(validateVaultPublicIdentity(id), ErrorIs(servermode::ErrInvalidRequest)) << c.name;
    }
  }
  // The explicit-curve form still holds a P-256 point the lenient reader
  // takes: only the strict one refuses it.
  EXPECT_THAT(crypto::P256PointOfSPKI(forms.named), IsOk());
  EXPECT_THAT(crypto::P256StrictPointOfSPKI(forms.named), IsOk());
  // Asked of the parser directly, because in the table these forms carry a different key from the
  // ECDH field and the point comparison would refuse them as well.
  EXPECT_THAT(crypto::P256StrictPointOfSPKI(forms.explicitCurve), ErrorIs(crypto::ErrInvalidPublicKey));
  EXPECT_THAT(crypto::P256StrictPointOfSPKI(forms.compressed), ErrorIs(crypto::ErrInvalidPublicKey));
}

// Three input bytes still give the full 95 characters, since the length depends on the digest and
// not on the input.
TEST(VaultIdentity, FingerprintForm) {
  const std::string fp = vaultFingerprint(Bytes{1, 2, 3});
  ASSERT_EQ(fp.size(), 95u);
  // SHA-256("\x01\x02\x03") begins 03 90 58.
  EXPECT_EQ(fp.substr(0, 9), "03:90:58:");
  EXPECT_TRUE(sameVaultFingerprint(fp, fp));
  // A prefix that lacks just the last digit is refused on length, before any byte is compared.
  EXPECT_FALSE(sameVaultFingerprint(fp, fp.substr(0, 94)));
  EXPECT_FALSE(sameVaultFingerprint("", "x"));
}

// State and reason are checked side by side because they part for "locked": the state reads
// "expired" while the reason stays "locked". An unknown word falls back to "failed" in both.
TEST(VaultIdentity, TerminalStates) {
  struct Case {
    const char* stored;
    const char* state;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{{"expired", "expired", "expired"},
                                         {"locked", "expired", "locked"},
                                         {"cancelled", "cancelled", "cancelled"},
                                         {"completed", "completed", "completed"},
                                         {"declined", "declined", "declined"},
                                         {"mismatched", "mismatch", "mismatch"},
                                         {"mismatch", "mismatch", "mismatch"},
                                         {"failed", "failed", "failed"},
                                         {"something", "failed", "failed"}}) {
    EXPECT_EQ(terminalCeremonyState(c.stored), c.state) << c.stored;
    EXPECT_EQ(terminalReason(c.stored), c.reason) << c.stored;
  }
}

}  // namespace
}  // namespace zelvane::vaultprotocol
