// Stored profiles, recovery files and family credentials must open for the
// life of the program: these files, made once with a fixed random source,
// fail the moment a label, a field or the layout changes. Set
// ZELVANE_UPDATE_GOLDEN to rewrite them (only ever for a new format).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/bytes.h"
#include "crypto/crypto.h"
#include "profile/credential.h"
#include "profile/profile.h"
#include "profile/test_random.h"

namespace zelvane::profile {
namespace {

using base::Bytes;
using base::ByteView;
using testing::FixedRandom;

constexpr Params kFast{1, 32768, 1};
const Bytes kPassword = base::ToBytes("golden profile password");
const Bytes kFamilyPassword = base::ToBytes("golden family password");

std::string goldenPath(const std::string& name) { return std::string(ZELVANE_TESTDATA) + "/" + name; }

Bytes readGolden(const std::string& name) {
  std::ifstream in(goldenPath(name));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  auto b = base::HexDecode(s);
  EXPECT_TRUE(b.ok()) << name;
  return b.ok() ? *b : Bytes{};
}

void checkGolden(const std::string& name, ByteView made) {
  if (std::getenv("ZELVANE_UPDATE_GOLDEN") != nullptr) std::ofstream(goldenPath(name)) << base::HexEncode(made) << "\n";
  EXPECT_EQ(base::HexEncode(made), base::HexEncode(readGolden(name))) << name;
}

TEST(Golden, ProfileAndRecoveryFile) {
  FixedRandom random(0x5E);
  auto created = Create(kPassword, kFast, &random);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  checkGolden("profile.hex", created->Record);
  checkGolden("recovery.hex", created->RecoveryFile.view());

  const Bytes record = readGolden("profile.hex");
  const Bytes recovery = readGolden("recovery.hex");
  ASSERT_EQ(record.size(), 184u);
  ASSERT_EQ(recovery.size(), 96u);
  const MasterKey want = MasterKey::CopyOf(random.Stream(0, 32));

  auto unlocked = Unlock(record, kPassword);
  ASSERT_TRUE(unlocked.ok()) << unlocked.error().Text();
  EXPECT_TRUE(unlocked->Equal(want));
  auto recovered = Recover(record, recovery);
  ASSERT_TRUE(recovered.ok()) << recovered.error().Text();
  EXPECT_TRUE(recovered->Equal(want));

  // The same bytes by hand: the password wrap under Argon2id of the password
  // with the label and the public part as associated data, and the checksum
  // over the label and the first 64 bytes of the recovery file.
  auto derived = crypto::Argon2id(kPassword, ByteView(record).subspan(48, 16), crypto::Argon2Params{1, 32768, 1}, 32);
  ASSERT_TRUE(derived.ok());
  auto cipher = crypto::AesGcm::New(derived->view());
  ASSERT_TRUE(cipher.ok());
  Bytes aad = concat({labelBytes(kPasswordWrapLabel), ByteView(record).first(88)});
  ASSERT_EQ(aad.size(), 120u);
  auto opened = cipher->Open(ByteView(record).subspan(64, 12), ByteView(record).subspan(88, 48), aad);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(crypto::ConstantTimeEqual(opened->view(), want.view()));
  // The recovery wrap under the recovery secret, with the label, the profile
  // id and the recovery nonce (60 bytes) as associated data.
  auto recoveryCipher = crypto::AesGcm::New(ByteView(recovery).subspan(32, 32));
  ASSERT_TRUE(recoveryCipher.ok());
  Bytes recoveryAad = concat({labelBytes(kRecoveryWrapLabel), ByteView(record).subspan(16, 16), ByteView(record).subspan(76, 12)});
  ASSERT_EQ(recoveryAad.size(), 60u);
  auto recoveryOpened = recoveryCipher->Open(ByteView(record).subspan(76, 12), ByteView(record).subspan(136, 48), recoveryAad);
  ASSERT_TRUE(recoveryOpened.ok());
  EXPECT_TRUE(crypto::ConstantTimeEqual(recoveryOpened->view(), want.view()));
  crypto::Sha256Hasher h;
  h.Update(labelBytes(kRecoveryFileLabel));
  h.Update(ByteView(recovery).first(64));
  crypto::Digest sum = h.Final();
  EXPECT_TRUE(crypto::ConstantTimeEqual(sum, ByteView(recovery).subspan(64, 32)));
}

TEST(Golden, FamilyCredential) {
  const MasterKey key = MasterKey::CopyOf(FixedRandom(0x5E).Stream(0, 32));
  FixedRandom random(0x6F);
  auto cred = CreateFamilyCredential(kFamilyPassword, kFast, &random, key);
  ASSERT_TRUE(cred.ok()) << cred.error().Text();
  checkGolden("family.hex", *cred);

  const Bytes stored = readGolden("family.hex");
  ASSERT_EQ(stored.size(), 104u);
  auto unlocked = UnlockFamily(stored, kFamilyPassword);
  ASSERT_TRUE(unlocked.ok()) << unlocked.error().Text();
  EXPECT_TRUE(unlocked->Equal(key));

  auto derived = crypto::Argon2id(kFamilyPassword, ByteView(stored).subspan(28, 16), crypto::Argon2Params{1, 32768, 1}, 32);
  ASSERT_TRUE(derived.ok());
  auto cipher = crypto::AesGcm::New(derived->view());
  ASSERT_TRUE(cipher.ok());
  Bytes aad = concat({labelBytes(kFamilyWrapLabel), ByteView(stored).first(56)});
  ASSERT_EQ(aad.size(), 95u);
  auto opened = cipher->Open(ByteView(stored).subspan(44, 12), ByteView(stored).subspan(56, 48), aad);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(crypto::ConstantTimeEqual(opened->view(), key.view()));
}

// The four labels are distinct, and each is printable ASCII ending in one
// zero byte.
TEST(Golden, LabelsAreDistinctAndTerminated) {
  const ByteView labels[] = {labelBytes(kPasswordWrapLabel), labelBytes(kRecoveryWrapLabel),
                             labelBytes(kRecoveryFileLabel), labelBytes(kFamilyWrapLabel)};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(labels[i].back(), 0);
    for (std::size_t j = 0; j + 1 < labels[i].size(); ++j) {
      EXPECT_GE(labels[i][j], 0x20);
      EXPECT_LT(labels[i][j], 0x7F);
    }
    for (std::size_t j = i + 1; j < 4; ++j) EXPECT_NE(base::AsString(labels[i]), base::AsString(labels[j]));
  }
}

}  // namespace
}  // namespace zelvane::profile
