/*
 * Checks the family credential from both ends: its exact layout and round trip, its independence
 * from the profile record, and the errors for bad input to creation and unlocking. Where exact
 * bytes or a failing source matter, the tests pass a scripted random source; elsewhere they pass
 * null. CreateErrors and TamperTable each run one loop over named cases, with SCOPED_TRACE putting
 * the case name into a failure message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/bytes.h"
#include "profile/profile.h"
#include "profile/test_random.h"

namespace zelvane::profile {
namespace {

using base::Bytes;
using testing::CountingRandom;
using testing::FixedRandom;
using testing::Repeat;
using testing::ShortRandom;

// The lowest values validate accepts: one pass, 32 MiB, one lane.
constexpr Params kFast{1, 32768, 1};
const Bytes kFamilyPassword = base::ToBytes("family evenings only");

MasterKey testKey() { return MasterKey::CopyOf(Repeat('M', 32)); }

// The three cost values differ from one another, so fields written in each other's place would
// show. Offsets are given as plain numbers, not taken from the code under test, so a shifted
// constant fails here.
TEST(FamilyCredential, CreateAndUnlock) {
  const MasterKey key = testKey();
  FixedRandom random(0x33);
  auto cred = CreateFamilyCredential(kFamilyPassword, Params{2, 40000, 3}, &random, key);
  ASSERT_TRUE(cred.ok()) << cred.error().Text();
  const Bytes& c = *cred;
  ASSERT_EQ(c.size(), 104u);
  // 16 salt bytes plus 12 nonce bytes; the Stream checks below also fix that the salt is drawn
  // first.
  EXPECT_EQ(random.consumed(), 28u);
  EXPECT_EQ(base::AsString(base::ByteView(c).first(8)), "ZLVFAM01");
  EXPECT_EQ(base::GetLE16(c.data() + 8), 1);
  EXPECT_EQ(base::GetLE16(c.data() + 10), 104);
  EXPECT_EQ(base::GetLE32(c.data() + 12), 2u);
  EXPECT_EQ(base::GetLE32(c.data() + 16), 40000u);
  EXPECT_EQ(c[20], 3);
  EXPECT_EQ(Bytes(c.begin() + 21, c.begin() + 28), Bytes(7, 0));
  EXPECT_EQ(Bytes(c.begin() + 28, c.begin() + 44), random.Stream(0, 16));
  EXPECT_EQ(Bytes(c.begin() + 44, c.begin() + 56), random.Stream(16, 12));

  auto k = UnlockFamily(c, kFamilyPassword);
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_TRUE(k->Equal(key));
}

TEST(FamilyCredential, FreshSaltAndNonceEachTime) {
  const MasterKey key = testKey();
  auto a = CreateFamilyCredential(kFamilyPassword, kFast, nullptr, key);
  auto b = CreateFamilyCredential(kFamilyPassword, kFast, nullptr, key);
  ASSERT_TRUE(a.ok() && b.ok());
  // Both calls have the same password, cost and key, so a difference can only come from the random
  // salt and nonce.
  EXPECT_NE(*a, *b);
  for (const Bytes* c : {&*a, &*b}) {
    auto k = UnlockFamily(*c, kFamilyPassword);
    ASSERT_TRUE(k.ok());
    EXPECT_TRUE(k->Equal(key));
  }
}

// The credential does not depend on the profile record: changing the
// profile password leaves it opening the same key.
TEST(FamilyCredential, SurvivesProfilePasswordChange) {
  const Bytes password = base::ToBytes("profile password one");
  auto created = Create(password, kFast, nullptr);
  ASSERT_TRUE(created.ok());
  // The credential wraps the master key itself. ChangePassword reseals that same key under the new
  // password, so created->Key stays the value to compare with.
  auto cred = CreateFamilyCredential(kFamilyPassword, kFast, nullptr, created->Key);
  ASSERT_TRUE(cred.ok());
  auto changed = ChangePassword(created->Record, password, base::ToBytes("profile password two"), kFast, nullptr);
  ASSERT_TRUE(changed.ok());
  auto k = UnlockFamily(*cred, kFamilyPassword);
  ASSERT_TRUE(k.ok());
  EXPECT_TRUE(k->Equal(created->Key));
}

// Pins the exact error text. The third case has a bad password and bad parameters at once, which
// fixes the order of those checks.
TEST(FamilyCredential, CreateErrors) {
  struct Case {
    const char* what;
    std::size_t passwordLength;
    Params params;
    std::size_t randomBytes;  // SIZE_MAX: a source that counts reads
    std::string wantText;
  };
  const std::string pwReq = "profile: password does not meet requirements";
  const std::string badParams = "profile: invalid Argon2id parameters";
  // The random sizes are chosen around the 16-byte salt: 15 ends inside it, 16 leaves nothing for
  // the nonce, and 20 leaves 4 of its 12 bytes. A source that ends before the first byte gives
  // EOF, one that ends partway gives unexpected EOF.
  const Case cases[] = {
      {"11-byte password", 11, kFast, SIZE_MAX, pwReq},
      {"1,025-byte password", 1025, kFast, SIZE_MAX, pwReq},
      {"password before parameters", 0, Params{0, 0, 0}, SIZE_MAX, pwReq},
      {"Time 11", 12, Params{11, 32768, 1}, SIZE_MAX, badParams},
      {"MemoryKiB 32767", 12, Params{1, 32767, 1}, SIZE_MAX, badParams},
      {"Parallelism 0", 12, Params{1, 32768, 0}, SIZE_MAX, badParams},
      {"no salt", 12, kFast, 0, "profile: generate family salt: EOF"},
      {"salt cut short", 12, kFast, 15, "profile: generate family salt: unexpected EOF"},
      {"no nonce", 12, kFast, 16, "profile: generate family nonce: EOF"},
      {"nonce cut short", 12, kFast, 20, "profile: generate family nonce: unexpected EOF"},
  };
  const MasterKey key = testKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingRandom counting;
    ShortRandom shortRandom(c.randomBytes == SIZE_MAX ? 0 : c.randomBytes);
    base::Reader* random = c.randomBytes == SIZE_MAX ? static_cast<base::Reader*>(&counting) : &shortRandom;
    auto got = CreateFamilyCredential(Repeat('f', c.passwordLength), c.params, random, key);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.wantText);
    // Bad passwords and parameters must be refused before any random byte is read. In the
    // ShortRandom cases this counter is not in use and stays at 0.
    EXPECT_EQ(counting.reads, 0);
  }
  // 12 and 1,024 bytes are accepted.
  for (std::size_t n : {std::size_t{12}, std::size_t{1024}}) {
    auto cred = CreateFamilyCredential(Repeat('f', n), kFast, nullptr, key);
    ASSERT_TRUE(cred.ok());
    EXPECT_TRUE(UnlockFamily(*cred, Repeat('f', n)).ok());
  }
}

// Every region of a stored family credential, altered, and what
// UnlockFamily then says. Unlike the profile record, a wrong length and a
// non-zero reserved byte are ErrAuthenticationFailed here.
TEST(FamilyCredential, TamperTable) {
  enum class Outcome { Ok, AuthenticationFailed, InvalidRecord };
  using Alter = std::function<void(Bytes& cred, Bytes& password)>;
  // The helpers capture offset and value by copy, because the returned lambda runs later, in the
  // loop. Flipping the lowest bit turns version 1 into 0 and length 104 into 105.
  auto flip = [](std::size_t at) -> Alter { return [at](Bytes& c, Bytes&) { c[at] ^= 0x01; }; };
  auto le32 = [](std::size_t at, std::uint32_t v) -> Alter {
    return [at, v](Bytes& c, Bytes&) { base::PutLE32(c.data() + at, v); };
  };
  auto byte = [](std::size_t at, std::uint8_t v) -> Alter { return [at, v](Bytes& c, Bytes&) { c[at] = v; }; };
  struct Case {
    const char* region;
    Alter alter;
    Outcome want;
  };
  // Damage caught by a field check gives InvalidRecord, while a value still in range reaches
  // decryption and fails there: MemoryKiB 262145 is one above the limit, 32769 is inside it.
  // Flipping a reserved byte changes neither key nor nonce, only the associated data. The two
  // cases that add a bad magic to a short credential or an empty password show that length and
  // password are judged first.
  const Case cases[] = {
      {"nothing", [](Bytes&, Bytes&) {}, Outcome::Ok},
      {"magic", flip(0), Outcome::InvalidRecord},
      {"version", flip(8), Outcome::InvalidRecord},
      {"credential length", flip(10), Outcome::InvalidRecord},
      {"Time 0", le32(12, 0), Outcome::InvalidRecord},
      {"Time, still allowed", le32(12, 2), Outcome::AuthenticationFailed},
      {"MemoryKiB 262145", le32(16, 262145), Outcome::InvalidRecord},
      {"MemoryKiB, still allowed", le32(16, 32769), Outcome::AuthenticationFailed},
      {"Parallelism 17", byte(20, 17), Outcome::InvalidRecord},
      {"Parallelism, still allowed", byte(20, 2), Outcome::AuthenticationFailed},
      {"reserved first byte", flip(21), Outcome::AuthenticationFailed},
      {"reserved last byte", flip(27), Outcome::AuthenticationFailed},
      {"salt", flip(28), Outcome::AuthenticationFailed},
      {"nonce", flip(44), Outcome::AuthenticationFailed},
      {"wrap ciphertext", flip(56), Outcome::AuthenticationFailed},
      {"wrap tag", flip(103), Outcome::AuthenticationFailed},
      {"one byte short", [](Bytes& c, Bytes&) { c.pop_back(); }, Outcome::AuthenticationFailed},
      {"one trailing byte", [](Bytes& c, Bytes&) { c.push_back(0); }, Outcome::AuthenticationFailed},
      {"short and bad magic", [](Bytes& c, Bytes&) { c.pop_back(); c[0] ^= 1; }, Outcome::AuthenticationFailed},
      {"wrong password", [](Bytes&, Bytes& p) { p.back() ^= 1; }, Outcome::AuthenticationFailed},
      {"empty password, bad magic", [](Bytes& c, Bytes& p) { p.clear(); c[0] ^= 1; }, Outcome::AuthenticationFailed},
      {"1,025-byte password", [](Bytes&, Bytes& p) { p.assign(1025, 'f'); }, Outcome::AuthenticationFailed},
  };
  const MasterKey key = testKey();
  // Made once; each case alters its own copies, so no change carries over to the next.
  auto made = CreateFamilyCredential(kFamilyPassword, kFast, nullptr, key);
  ASSERT_TRUE(made.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    Bytes cred = *made;
    Bytes password = kFamilyPassword;
    c.alter(cred, password);
    auto got = UnlockFamily(cred, password);
    // The unaltered case shows that the starting point opens, so the failures come from the
    // alterations.
    if (c.want == Outcome::Ok) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE(got->Equal(key));
      continue;
    }
    ASSERT_FALSE(got.ok());
    const base::Error& want = c.want == Outcome::InvalidRecord ? ErrInvalidRecord : ErrAuthenticationFailed;
    EXPECT_TRUE(base::Is(got.error(), want)) << got.error().Text();
  }
}

}  // namespace
}  // namespace zelvane::profile
