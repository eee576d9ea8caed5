/*
 * Runs the profile functions on real Argon2id records and checks results, errors and exact byte
 * offsets. Two styles are used: scripted random sources show which bytes are drawn, in what order
 * and where they land, while tables alter one region of a good record or recovery file and state
 * the outcome wanted. Tests on the ProfileTest fixture share a single record made once for the
 * suite, so they work on copies and leave the original as it is. Results that carry a master key
 * mostly go through expectOutcome, which turns an Outcome into the matching error or a key
 * comparison.
 */
#include "profile/profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/bytes.h"
#include "crypto/crypto.h"
#include "profile/credential.h"
#include "profile/test_random.h"

namespace zelvane::profile {
namespace {

using base::Bytes;
using base::ByteView;
using testing::CountingRandom;
using testing::FixedRandom;
using testing::Repeat;
using testing::ShortRandom;

// The smallest allowed cost keeps the tests fast.
constexpr Params kFast{1, 32768, 1};
// Both passwords lie within the 12 to 1,024 byte limits, so when one of them is refused it is
// because it does not open the record, not because of its length.
const Bytes kPassword = base::ToBytes("correct horse battery");
const Bytes kNewPassword = base::ToBytes("a new password of mine");

// Lets a table row name the result it wants from Unlock or Recover. The password-requirement and
// parameter errors have no entry here: the tests of Create and ChangePassword check those
// directly.
enum class Outcome { Ok, AuthenticationFailed, InvalidRecord, InvalidRecoveryFile };

const char* name(Outcome o) {
  switch (o) {
    case Outcome::Ok: return "Ok";
    case Outcome::AuthenticationFailed: return "ErrAuthenticationFailed";
    case Outcome::InvalidRecord: return "ErrInvalidRecord";
    case Outcome::InvalidRecoveryFile: return "ErrInvalidRecoveryFile";
  }
  // Reached only for a value outside the enumerators; the switch returns for each of the four.
  return "?";
}

// Checks a key result against the expected outcome; Ok also means the key
// is the one expected.
void expectOutcome(const base::Result<MasterKey>& got, Outcome want, const MasterKey& key) {
  // Adds the wanted outcome to failure messages, which would otherwise point only into this
  // helper.
  SCOPED_TRACE(name(want));
  if (want == Outcome::Ok) {
    // A failed ASSERT returns from this helper, not from the test that called it, so the later
    // rows of a table still run. It also keeps the next line from reading a key out of a failed
    // result.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(got->Equal(key));
    return;
  }
  ASSERT_FALSE(got.ok());
  // Whatever is not one of the first two errors falls through to ErrInvalidRecoveryFile, so a new
  // Outcome needs its own branch here as well as in name.
  const base::Error& wantErr = want == Outcome::AuthenticationFailed ? ErrAuthenticationFailed
                               : want == Outcome::InvalidRecord      ? ErrInvalidRecord
                                                                     : ErrInvalidRecoveryFile;
  EXPECT_TRUE(base::Is(got.error(), wantErr)) << got.error().Text();
}

// Copies the file out of its SecretBuffer into ordinary Bytes, which the tests can alter, resize
// and compare.
Bytes recoveryBytes(const Created& c) { return Bytes(c.RecoveryFile.view().begin(), c.RecoveryFile.view().end()); }

class ProfileTest : public ::testing::Test {
protected:
  // Runs once before the suite's first test, so the Argon2id work of Create is not repeated for
  // each test. Created holds a MasterKey, which can be moved but not copied, hence the std::move.
  static void SetUpTestSuite() {
    auto c = Create(kPassword, kFast, nullptr);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    created_ = new Created(std::move(*c));
  }
  static void TearDownTestSuite() {
    delete created_;
    created_ = nullptr;
  }
  static const Bytes& record() { return created_->Record; }
  // Returns a fresh copy on each call, unlike record and key, which refer to the shared object.
  static Bytes recovery() { return recoveryBytes(*created_); }
  static const MasterKey& key() { return created_->Key; }
  static inline Created* created_ = nullptr;
};

// ChangePasswordErrors compares whole error texts, so a change of wording here has to be made
// there too.
TEST(ProfileErrors, Texts) {
  EXPECT_EQ(ErrAuthenticationFailed.Text(), "profile: authentication failed");
  EXPECT_EQ(ErrPasswordRequirements.Text(), "profile: password does not meet requirements");
  EXPECT_EQ(ErrInvalidRecord.Text(), "profile: invalid record");
  EXPECT_EQ(ErrInvalidRecoveryFile.Text(), "profile: invalid recovery file");
  EXPECT_EQ(ErrInvalidParameters.Text(), "profile: invalid Argon2id parameters");
}

TEST(ProfileParams, RangesIncludeBothEnds) {
  struct Case {
    Params params;
    bool ok;
  };
  // The accepted rows are the lowest values, the highest values and one in between. Each refused
  // row puts a single field one step outside its range, such as MemoryKiB 32767 or 262145, so a
  // failure points at one bound.
  const Case cases[] = {
      {{1, 32768, 1}, true},    {{10, 262144, 16}, true}, {{3, 65536, 2}, true},
      {{0, 65536, 2}, false},   {{11, 65536, 2}, false},  {{3, 32767, 2}, false},
      {{3, 262145, 2}, false},  {{3, 65536, 0}, false},   {{3, 65536, 17}, false},
  };
  for (const Case& c : cases) {
    // std::to_string prints Parallelism as a number; streaming the uint8_t itself would print a
    // character.
    SCOPED_TRACE(std::to_string(c.params.Time) + "/" + std::to_string(c.params.MemoryKiB) + "/" +
                 std::to_string(c.params.Parallelism));
    base::Status st = validate(c.params);
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(st.error(), ErrInvalidParameters));
    }
  }
}

// Argument checks come first and draw nothing from the random source.
TEST(ProfileCreate, RefusesBadArgumentsBeforeDrawing) {
  struct Case {
    const char* what;
    std::size_t passwordLength;
    Params params;
    const base::Error* want;
  };
  // The row with an 11-byte password and all-zero parameters breaks both rules and wants the
  // password error, which fixes the order of the two checks. The parameter rows use 12 bytes, the
  // shortest password accepted, so that the password check passes.
  const Case cases[] = {
      {"empty password", 0, kFast, &ErrPasswordRequirements},
      {"11-byte password", 11, kFast, &ErrPasswordRequirements},
      {"1,025-byte password", 1025, kFast, &ErrPasswordRequirements},
      {"password before parameters", 11, Params{0, 0, 0}, &ErrPasswordRequirements},
      {"Time 0", 12, Params{0, 32768, 1}, &ErrInvalidParameters},
      {"Time 11", 12, Params{11, 32768, 1}, &ErrInvalidParameters},
      {"MemoryKiB 32767", 12, Params{1, 32767, 1}, &ErrInvalidParameters},
      {"MemoryKiB 262145", 12, Params{1, 262145, 1}, &ErrInvalidParameters},
      {"Parallelism 0", 12, Params{1, 32768, 0}, &ErrInvalidParameters},
      {"Parallelism 17", 12, Params{1, 32768, 17}, &ErrInvalidParameters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new source for each row, so that its read count starts at zero.
    CountingRandom random;
    auto got = Create(Repeat('p', c.passwordLength), c.params, &random);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Text();
    EXPECT_EQ(random.reads, 0);
  }
}

TEST(ProfileCreate, PasswordLengthLimitsUnlock) {
  for (std::size_t n : {std::size_t{12}, std::size_t{1024}}) {
    SCOPED_TRACE(n);
    const Bytes password = Repeat('q', n);
    auto c = Create(password, kFast, nullptr);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto k = Unlock(c->Record, password);
    ASSERT_TRUE(k.ok());
    EXPECT_TRUE(k->Equal(c->Key));
  }
}

// The draws come in a fixed order (key, recovery secret, id, salt, password
// nonce, recovery nonce) and land where the layout puts them.
TEST(ProfileCreate, LayoutAndDrawOrder) {
  // This source hands out at most 7 bytes per read, so Create must keep reading until a field is
  // full: the 32-byte key takes at least five reads.
  FixedRandom random(0x21);
  auto c = Create(kPassword, Params{2, 40000, 3}, &random);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // 32 (key) + 32 (recovery secret) + 16 (id) + 16 (salt) + 12 + 12 (nonces) = 120. Drawing more,
  // or in another order, would shift the stream offsets used below.
  EXPECT_EQ(random.consumed(), 120u);
  const Bytes& r = c->Record;
  const Bytes f = recoveryBytes(*c);
  ASSERT_EQ(r.size(), 184u);
  ASSERT_EQ(f.size(), 96u);
  // Does no bounds check; the two size assertions above must hold before it is used.
  auto at = [](const Bytes& b, std::size_t off, std::size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); };

  EXPECT_EQ(Bytes(c->Key.view().begin(), c->Key.view().end()), random.Stream(0, 32));
  EXPECT_EQ(base::AsString(ByteView(r).first(8)), "ZLVPROF1");
  EXPECT_EQ(base::GetLE16(r.data() + 8), 1);
  EXPECT_EQ(base::GetLE16(r.data() + 10), 184);
  EXPECT_EQ(at(r, 12, 4), Bytes(4, 0));
  // The id comes from stream offset 64 because the key and the recovery secret take the first 64
  // bytes, though neither appears in the clear in the record.
  EXPECT_EQ(at(r, 16, 16), random.Stream(64, 16));
  EXPECT_EQ(base::GetLE32(r.data() + 32), 2u);
  EXPECT_EQ(base::GetLE32(r.data() + 36), 40000u);
  EXPECT_EQ(r[40], 3);
  EXPECT_EQ(at(r, 41, 7), Bytes(7, 0));
  EXPECT_EQ(at(r, 48, 16), random.Stream(80, 16));
  EXPECT_EQ(at(r, 64, 12), random.Stream(96, 12));
  EXPECT_EQ(at(r, 76, 12), random.Stream(108, 12));

  EXPECT_EQ(base::AsString(ByteView(f).first(8)), "ZLVREC01");
  EXPECT_EQ(base::GetLE16(f.data() + 8), 1);
  EXPECT_EQ(base::GetLE16(f.data() + 10), 96);
  EXPECT_EQ(at(f, 12, 4), Bytes(4, 0));
  // The file repeats the record's profile id, which lets Recover tell that a file belongs to
  // another profile.
  EXPECT_EQ(at(f, 16, 16), at(r, 16, 16));
  EXPECT_EQ(at(f, 32, 32), random.Stream(32, 32));

  // The recovery wrap opens under the recovery secret itself, with the
  // label, the profile id and the recovery nonce as associated data.
  auto cipher = crypto::AesGcm::New(ByteView(f).subspan(32, 32));
  ASSERT_TRUE(cipher.ok());
  Bytes aad = concat({labelBytes(kRecoveryWrapLabel), ByteView(r).subspan(16, 16), ByteView(r).subspan(76, 12)});
  // 60 bytes are the 32-byte label, the 16-byte id and the 12-byte nonce. Cost, salt and password
  // nonce are not part of it, which is why ChangePassword can replace them and keep this wrap.
  ASSERT_EQ(aad.size(), 60u);
  // The wrap is 48 bytes: the 32-byte key encrypted, then a 16-byte tag.
  auto opened = cipher->Open(ByteView(r).subspan(76, 12), ByteView(r).subspan(136, 48), aad);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(crypto::ConstantTimeEqual(opened->view(), c->Key.view()));
}

TEST(ProfileCreate, RandomFailureGivesSecretMaterialError) {
  // The limits end the input at different draws: 0 before the key, 31 one byte short of it, 100
  // four bytes into the password nonce (96 to 107), and 119 one byte short of the recovery nonce.
  for (std::size_t limit : {std::size_t{0}, std::size_t{31}, std::size_t{100}, std::size_t{119}}) {
    SCOPED_TRACE(limit);
    ShortRandom random(limit);
    auto c = Create(kPassword, kFast, &random);
    ASSERT_FALSE(c.ok());
    // rfind with position 0 can match only at the start, so this tests for a prefix; the cause
    // follows it in the text.
    EXPECT_EQ(c.error().Text().rfind("profile: generate secret material: ", 0), 0u) << c.error().Text();
    EXPECT_TRUE(base::Is(c.error(), base::ErrEOF) || base::Is(c.error(), base::ErrUnexpectedEOF));
  }
}

TEST_F(ProfileTest, UnlockPasswordChecks) {
  expectOutcome(Unlock(record(), kPassword), Outcome::Ok, key());
  expectOutcome(Unlock(record(), kNewPassword), Outcome::AuthenticationFailed, key());
  // An empty or over-long password fails at once, without parsing the record.
  const Bytes garbage(3, 0);
  expectOutcome(Unlock(garbage, {}), Outcome::AuthenticationFailed, key());
  expectOutcome(Unlock(garbage, Repeat('x', 1025)), Outcome::AuthenticationFailed, key());
  // 1,024 bytes is still an allowed length, so this call gets as far as the three-byte record and
  // reports that instead.
  expectOutcome(Unlock(garbage, Repeat('x', 1024)), Outcome::InvalidRecord, key());
}

// Every region of a stored profile record, altered, and what Unlock and
// Recover then say.
TEST_F(ProfileTest, RecordTamperTable) {
  using Alter = std::function<void(Bytes&)>;
  // Flipping the lowest bit is sure to change the byte, whatever random value it holds. The offset
  // is captured by value because the returned function outlives this call.
  auto flip = [](std::size_t at) -> Alter { return [at](Bytes& b) { b[at] ^= 0x01; }; };
  auto le32 = [](std::size_t at, std::uint32_t v) -> Alter { return [at, v](Bytes& b) { base::PutLE32(b.data() + at, v); }; };
  auto byte = [](std::size_t at, std::uint8_t v) -> Alter { return [at, v](Bytes& b) { b[at] = v; }; };
  struct Case {
    const char* region;
    Alter alter;
    Outcome unlock;
    Outcome recover;
  };
  // Bad structure or an out-of-range cost gives ErrInvalidRecord from both calls. A well-formed
  // change fails only the wraps that depend on it: salt 48 to 63, password nonce 64 to 75 and
  // password wrap 88 to 135 affect Unlock alone, and the recovery wrap 136 to 183 affects Recover
  // alone. The recovery nonce at 76 fails both, so the password wrap is bound to it too. Time
  // going from 1 to 2 is still allowed, so Unlock fails authentication while Recover, which does
  // not use the cost, succeeds.
  const Case cases[] = {
      {"nothing", [](Bytes&) {}, Outcome::Ok, Outcome::Ok},
      {"magic", flip(0), Outcome::InvalidRecord, Outcome::InvalidRecord},
      {"version", flip(8), Outcome::InvalidRecord, Outcome::InvalidRecord},
      {"record length", flip(10), Outcome::InvalidRecord, Outcome::InvalidRecord},
      {"reserved at 12", flip(15), Outcome::InvalidRecord, Outcome::InvalidRecord},
      {"profile id", flip(20), Outcome::AuthenticationFailed, Outcome::InvalidRecoveryFile},
      {"Time, still allowed", le32(32, 2), Outcome::AuthenticationFailed, Outcome::Ok},
      {"Time 0", le32(32, 0), Outcome::InvalidRecord, Outcome::InvalidRecord},
      {"Time 11", le32(32, 11), Outcome::InvalidRecord, Outcome::InvalidRecord},
      {"MemoryKiB, still allowed", le32(36, 32769), Outcome::AuthenticationFailed, Outcome::Ok},
      {"MemoryKiB 262145", le32(36, 262145), Outcome::InvalidRecord, Outcome::InvalidRecord},
      {"Parallelism, still allowed", byte(40, 2), Outcome::AuthenticationFailed, Outcome::Ok},
      {"Parallelism 17", byte(40, 17), Outcome::InvalidRecord, Outcome::InvalidRecord},
      {"reserved at 41", flip(41), Outcome::InvalidRecord, Outcome::InvalidRecord},
      {"reserved at 47", flip(47), Outcome::InvalidRecord, Outcome::InvalidRecord},
      {"salt", flip(48), Outcome::AuthenticationFailed, Outcome::Ok},
      {"password nonce", flip(64), Outcome::AuthenticationFailed, Outcome::Ok},
      {"recovery nonce", flip(76), Outcome::AuthenticationFailed, Outcome::AuthenticationFailed},
      {"password wrap ciphertext", flip(88), Outcome::AuthenticationFailed, Outcome::Ok},
      {"password wrap tag", flip(135), Outcome::AuthenticationFailed, Outcome::Ok},
      {"recovery wrap ciphertext", flip(136), Outcome::Ok, Outcome::AuthenticationFailed},
      {"recovery wrap tag", flip(183), Outcome::Ok, Outcome::AuthenticationFailed},
      {"one byte short", [](Bytes& b) { b.pop_back(); }, Outcome::InvalidRecord, Outcome::InvalidRecord},
      {"one trailing byte", [](Bytes& b) { b.push_back(0); }, Outcome::InvalidRecord, Outcome::InvalidRecord},
      {"empty", [](Bytes& b) { b.clear(); }, Outcome::InvalidRecord, Outcome::InvalidRecord},
  };
  const Bytes file = recovery();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    Bytes r = record();
    c.alter(r);
    expectOutcome(Unlock(r, kPassword), c.unlock, key());
    expectOutcome(Recover(r, file), c.recover, key());
  }
}

// Every region of a recovery file, altered, and what Recover then says. A
// damaged file is ErrInvalidRecoveryFile; a sound one that does not open
// the wrap is ErrAuthenticationFailed.
TEST_F(ProfileTest, RecoveryFileTamperTable) {
  // Recomputes the checksum, SHA-256 over the label and the first 64 bytes, and stores it in bytes
  // 64 to 95. An altered file then passes the checksum, and the row shows what the later checks
  // say. The file must still be 96 bytes long.
  auto reseal = [](Bytes& f) {
    crypto::Sha256Hasher h;
    h.Update(labelBytes(kRecoveryFileLabel));
    h.Update(ByteView(f).first(64));
    crypto::Digest d = h.Final();
    std::copy(d.begin(), d.end(), f.begin() + 64);
  };
  using Alter = std::function<void(Bytes&)>;
  auto flip = [](std::size_t at) -> Alter { return [at](Bytes& f) { f[at] ^= 0x01; }; };
  struct Case {
    const char* region;
    Alter alter;
    Outcome recover;
  };
  // With the checksum recomputed, a reserved byte or a foreign profile id is still
  // ErrInvalidRecoveryFile, so these have checks of their own. A changed secret (byte 63 is its
  // last) passes them and fails only when the wrap is opened, hence ErrAuthenticationFailed.
  const Case cases[] = {
      {"nothing", [](Bytes&) {}, Outcome::Ok},
      {"magic", flip(0), Outcome::InvalidRecoveryFile},
      {"version", flip(8), Outcome::InvalidRecoveryFile},
      {"file length", flip(10), Outcome::InvalidRecoveryFile},
      {"reserved", flip(12), Outcome::InvalidRecoveryFile},
      {"reserved, checksum recomputed", [&](Bytes& f) { f[13] ^= 1; reseal(f); }, Outcome::InvalidRecoveryFile},
      {"profile id", flip(16), Outcome::InvalidRecoveryFile},
      {"profile id, checksum recomputed", [&](Bytes& f) { f[16] ^= 1; reseal(f); }, Outcome::InvalidRecoveryFile},
      {"recovery secret", flip(32), Outcome::InvalidRecoveryFile},
      {"recovery secret, checksum recomputed", [&](Bytes& f) { f[63] ^= 1; reseal(f); },
       Outcome::AuthenticationFailed},
      {"checksum first byte", flip(64), Outcome::InvalidRecoveryFile},
      {"checksum last byte", flip(95), Outcome::InvalidRecoveryFile},
      {"one byte short", [](Bytes& f) { f.pop_back(); }, Outcome::InvalidRecoveryFile},
      {"one trailing byte", [](Bytes& f) { f.push_back(0); }, Outcome::InvalidRecoveryFile},
      {"empty", [](Bytes& f) { f.clear(); }, Outcome::InvalidRecoveryFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    Bytes f = recovery();
    c.alter(f);
    expectOutcome(Recover(record(), f), c.recover, key());
  }
}

TEST_F(ProfileTest, RecoverChecksRecordFirstAndRefusesAnotherProfilesFile) {
  Bytes damaged = record();
  damaged[0] ^= 1;
  // The five-byte file is invalid too, so getting ErrInvalidRecord shows that the record is
  // checked first.
  expectOutcome(Recover(damaged, Bytes(5, 0)), Outcome::InvalidRecord, key());

  // Same password and cost, but a newly drawn profile id. The mismatch of ids is reported as a
  // wrong file, before the wrap could fail authentication.
  auto other = Create(kPassword, kFast, nullptr);
  ASSERT_TRUE(other.ok());
  expectOutcome(Recover(record(), recoveryBytes(*other)), Outcome::InvalidRecoveryFile, key());
}

TEST_F(ProfileTest, ChangePasswordKeepsRecovery) {
  FixedRandom random(0x77);
  const Params newParams{2, 33000, 2};
  auto changed = ChangePassword(record(), kPassword, kNewPassword, newParams, &random);
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  const Bytes& r = *changed;
  ASSERT_EQ(r.size(), 184u);
  // A 16-byte salt and a 12-byte password nonce; the key, the id and the recovery fields are not
  // drawn again.
  EXPECT_EQ(random.consumed(), 28u);
  EXPECT_EQ(Bytes(r.begin() + 48, r.begin() + 64), random.Stream(0, 16));
  EXPECT_EQ(Bytes(r.begin() + 64, r.begin() + 76), random.Stream(16, 12));
  EXPECT_EQ(base::GetLE32(r.data() + 32), 2u);
  EXPECT_EQ(base::GetLE32(r.data() + 36), 33000u);
  EXPECT_EQ(r[40], 2);
  // Header, profile id, recovery nonce and recovery wrap byte for byte.
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 32), Bytes(record().begin(), record().begin() + 32));
  // The recovery nonce must stay, since the recovery wrap is opened with it and also authenticates
  // it.
  EXPECT_EQ(Bytes(r.begin() + 76, r.begin() + 88), Bytes(record().begin() + 76, record().begin() + 88));
  EXPECT_EQ(Bytes(r.begin() + 136, r.end()), Bytes(record().begin() + 136, record().end()));

  expectOutcome(Unlock(r, kPassword), Outcome::AuthenticationFailed, key());
  expectOutcome(Unlock(r, kNewPassword), Outcome::Ok, key());
  expectOutcome(Recover(r, recovery()), Outcome::Ok, key());
}

TEST_F(ProfileTest, ChangePasswordErrors) {
  struct Case {
    const char* what;
    Bytes oldPassword;
    Bytes newPassword;
    Params params;
    std::size_t randomBytes;
    std::string wantText;
  };
  // The first row has both a short new password and a wrong old one and wants the length error, so
  // the new password is checked before the record is unlocked. The last four rows cut the 28 bytes
  // that are drawn: 0 and 16 end exactly before the salt and the nonce and give EOF, while 5 and
  // 27 end inside them and give unexpected EOF.
  const Case cases[] = {
      {"new password too short, old one wrong", kNewPassword, Repeat('n', 11), kFast, 100,
       "profile: password does not meet requirements"},
      {"new password too long", kPassword, Repeat('n', 1025), kFast, 100,
       "profile: password does not meet requirements"},
      {"new parameters out of range", kPassword, kNewPassword, Params{1, 32768, 17}, 100,
       "profile: invalid Argon2id parameters"},
      {"old password wrong", kNewPassword, kNewPassword, kFast, 100, "profile: authentication failed"},
      {"old password empty", {}, kNewPassword, kFast, 100, "profile: authentication failed"},
      {"no salt", kPassword, kNewPassword, kFast, 0, "profile: generate password salt: EOF"},
      {"salt cut short", kPassword, kNewPassword, kFast, 5, "profile: generate password salt: unexpected EOF"},
      {"no nonce", kPassword, kNewPassword, kFast, 16, "profile: generate password nonce: EOF"},
      {"nonce cut short", kPassword, kNewPassword, kFast, 27, "profile: generate password nonce: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShortRandom random(c.randomBytes);
    auto got = ChangePassword(record(), c.oldPassword, c.newPassword, c.params, &random);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.wantText);
  }
  // A damaged record is refused by the unlock inside, unchanged.
  Bytes damaged = record();
  // Byte 41 is the first of the seven reserved bytes, which must be zero.
  damaged[41] = 1;
  auto got = ChangePassword(damaged, kPassword, kNewPassword, kFast, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidRecord));
}

TEST(MasterKeyType, ClearZeroesAllBytes) {
  MasterKey k = MasterKey::CopyOf(Repeat('k', 32));
  EXPECT_FALSE(k.IsZero());
  MasterKey copy = k.Clone();
  EXPECT_TRUE(copy.Equal(k));
  k.Clear();
  EXPECT_TRUE(k.IsZero());
  // The clone owns its own bytes: clearing the original leaves it unchanged.
  EXPECT_FALSE(copy.Equal(k));
}

}  // namespace
}  // namespace zelvane::profile
