// The always-on key file: sealed to the service's key, opened only with its
// private half, checked strictly, and who may own the keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include "base/fs.h"
#include "crypto/crypto.h"
#include "crypto/sealed_box.h"
#include "hostservice/authorisation.h"
#include "hostservice/test_support.h"

namespace zelvane::hostservice {
namespace {

using testing::TempDir;

TEST(PersistentAuthorisation, StoredSealedAndLoaded) {
  TempDir dir;
  testing::usePlacesIn(dir);
  base::Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_TRUE(storePersistentAuthorisation(dir.path, key, "FAMILY").ok());
  // Only the sealed blob is on disk: no key bytes, no JSON, no temporary.
  const std::string blob = testing::readText(dir.sub("background-service.dpapi"));
  EXPECT_EQ(blob.find("authorisation"), std::string::npos);
  EXPECT_EQ(blob.find(std::string(key.begin(), key.end())), std::string::npos);
  EXPECT_TRUE(blob.starts_with("ZVSB"));
  auto names = base::ListDir(dir.path);
  EXPECT_THAT(*names, ::testing::UnorderedElementsAre("background-service.dpapi", "run", "etc", "lib"));
  auto back = loadPersistentAuthorisation(dir.path);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Scope, "FAMILY");
  EXPECT_TRUE(std::equal(key.begin(), key.end(), back->Key.view().begin()));
  clearPersistentAuthorisation(dir.path);
  clearPersistentAuthorisation(dir.path);  // nothing left: silent
  EXPECT_TRUE(base::Is(loadPersistentAuthorisation(dir.path).error(), base::ErrNotExist));
}

TEST(PersistentAuthorisation, AFileSealedToAnotherKeyFailsToOpenNotAsARecord) {
  TempDir a, b;
  testing::usePlacesIn(a);
  ASSERT_TRUE(storePersistentAuthorisation(a.path, base::Bytes(32, 7), "FULL").ok());
  testing::usePlacesIn(b);  // another machine's key pair
  auto err = loadPersistentAuthorisation(a.path).error();
  EXPECT_TRUE(base::Is(err, crypto::ErrOpenFailed)) << err.Text();
  EXPECT_NE(err, ErrInvalidPersistentAuthorisation);
}

TEST(PersistentAuthorisation, TheRecordIsReadStrictly) {
  const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // 32 bytes
  struct Case {
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"version":1,"scope":"FULL","authorisation":")" + key + "\"}", true},
      {R"({"version":2,"scope":"FULL","authorisation":")" + key + "\"}", false},
      {R"({"version":1,"scope":"Full","authorisation":")" + key + "\"}", false},
      {R"({"version":1,"scope":"FULL","authorisation":"AAECAwQFBgcICQoLDA0ODw=="})", false},  // 16 bytes
      {R"({"version":1,"scope":"FULL","authorisation":")" + key + R"(","extra":1})", false},
      {R"({"version":1,"scope":"FULL","authorisation":")" + key + "\"}{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = decodePersistentAuthorisation(c.json);
    EXPECT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error(), ErrInvalidPersistentAuthorisation);
    }
  }
}

TEST(PersistentAuthorisation, TheKeysMustBeProtected) {
  TempDir dir;
  testing::usePlacesIn(dir);
  EXPECT_EQ(protectMachine({}).error(), ErrEmptyProtectedMaterial);
  EXPECT_EQ(unprotectMachine({}).error(), ErrEmptyProtectedMaterial);
  const HostPlaces p = Places();
  // A public key others may write could have been replaced by anyone.
  ASSERT_EQ(::chmod(p.sealPublicKey.c_str(), 0666), 0);
  EXPECT_EQ(storePersistentAuthorisation(dir.path, base::Bytes(32, 1), "FULL").error(), ErrUntrustedSealingKey);
  ASSERT_EQ(::chmod(p.sealPublicKey.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.sub("etc").c_str(), 0777), 0);
  EXPECT_EQ(storePersistentAuthorisation(dir.path, base::Bytes(32, 1), "FULL").error(), ErrUntrustedSealingKey);
  ASSERT_EQ(::chmod(dir.sub("etc").c_str(), 0755), 0);
  ASSERT_TRUE(storePersistentAuthorisation(dir.path, base::Bytes(32, 1), "FULL").ok());
  // A private key others can read is no secret.
  ASSERT_EQ(::chmod(p.sealPrivateKey.c_str(), 0640), 0);
  EXPECT_EQ(loadPersistentAuthorisation(dir.path).error(), ErrUntrustedSealingKey);
  ASSERT_EQ(::chmod(p.sealPrivateKey.c_str(), 0600), 0);
  // A link in place of a key is never followed.
  ASSERT_EQ(::rename(p.sealPrivateKey.c_str(), (p.sealPrivateKey + ".real").c_str()), 0);
  ASSERT_EQ(::symlink((p.sealPrivateKey + ".real").c_str(), p.sealPrivateKey.c_str()), 0);
  EXPECT_FALSE(loadPersistentAuthorisation(dir.path).ok());
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(p.sealPublicKey.c_str(), 65534, 65534), 0);
    EXPECT_EQ(storePersistentAuthorisation(dir.path, base::Bytes(32, 1), "FULL").error(), ErrUntrustedSealingKey);
  }
}

}  // namespace
}  // namespace zelvane::hostservice
