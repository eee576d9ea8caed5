/*
 * These tests replace a library's Main key through StartVaultRekey and through its separate
 * prepare and activate steps, and then read the catalogue back. Every outcome is judged by three
 * things: the role of each stored key, the recorded transaction, and which ring key opens a file
 * that was protected earlier. Refused or blocked calls must leave keys and transactions as they
 * were. The last part kills a child process between the writes of a re-key and lets the parent
 * unlock the same data directory and carry on.
 */
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "cryptofile/reader.h"
#include "cryptofile/test_support.h"
#include "cryptofile/writer.h"
#include "library/family_views.h"
#include "library/test_support.h"
#include "library/vault_rekey.h"
#include "library/vault_rekey_test_access.h"
#include "servermode/errors.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;
using cryptofile::testing::KeyFromByte;

// Gives the form in which key records carry their id, so a raw key can be compared with a
// catalogue entry.
std::string idOf(const cryptofile::Key& k) { return base::HexEncode(cryptofile::DeriveKeyID(k)); }

// Replaces the Controller as the source of this library's identity. The name "Desk" is the one the
// tests expect in the device lists and as the new key's origin.
base::Result<servermode::PublicVaultIdentity> deskIdentity() {
  servermode::PublicVaultIdentity id;
  id.DeviceID = "device-desk";
  id.FriendlyName = "Desk";
  return id;
}

// A whole protected file in memory, wrapped under key.
base::Bytes protect(const cryptofile::Key& key) {
  // A short plaintext is enough, because the tests only ask which key opens the file and never
  // compare its content.
  base::Bytes plain = cryptofile::testing::Pattern(100);
  cryptofile::testing::SourceReader src(plain);
  cryptofile::testing::MemFile out;
  cryptofile::EncryptOptions o;
  o.Key = key.Clone();
  o.Header.OriginalName = "clip.mp4";
  auto r = cryptofile::Encrypt(base::Context(), &src, &out, plain.size(), o);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return out.data;
}

// Starts each test with an unlocked library whose identity is fixed. The helpers read the
// catalogue directly instead of trusting the answer of the call under test.
class VaultRekeyTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // Before the unlock, which records this library's own device.
    rekeyTestAccess::setIdentity(*s, deskIdentity);
    unlocked();
  }
  // Writes a device record straight into the catalogue, so a test can have peers in any state
  // without enrolling them. A failed write ends only this helper, though the test is still marked
  // as failed.
  void addDevice(const std::string& id, const std::string& name, const std::string& state, std::int64_t created) {
    catalogue::VaultDeviceRecord d;
    d.ID = id;
    d.State = state;
    d.CreatedUnixMS = created;
    d.Private.Version = 1;
    d.Private.FriendlyName = name;
    ASSERT_THAT(cat().PutVaultDevice(ctx, d), base::IsOk());
  }
  // Role of each stored key, by id.
  std::map<std::string, std::string> roles() {
    // The listed records hold key material, so only ids and roles are copied out and the records
    // are cleared before returning.
    std::map<std::string, std::string> out;
    auto keys = cat().ListVaultKeys(ctx);
    EXPECT_THAT(keys, base::IsOk());
    if (keys.ok()) {
      for (auto& k : *keys) out[k.ID] = k.Role;
      catalogue::clearVaultKeyRecords(*keys);
    }
    return out;
  }
  // Returns an empty string when no key has the role. With several matches the lowest id wins,
  // since the map is ordered by id; the tests use it for the Main key, of which there is one.
  std::string idWithRole(std::string_view role) {
    for (const auto& [id, r] : roles()) {
      if (r == role) return id;
    }
    return "";
  }
  std::size_t transactions() {
    auto all = cat().ListVaultTransactions(ctx, "vault-rekey");
    EXPECT_THAT(all, base::IsOk());
    return all.ok() ? all->size() : 0;
  }
  // Which ring key opens the file, and how it was found.
  std::pair<std::string, std::string> openedBy(const base::Bytes& file) {
    base::BytesReader r(file);
    auto got = ServiceTestAccess::openWithKeyRing(*s, ctx, &r, static_cast<std::int64_t>(file.size()), "");
    EXPECT_THAT(got, base::IsOk());
    // The empty pair matches no expected key id, so a file that fails to open also fails the
    // caller's comparison.
    if (!got.ok()) return {};
    return {got->keyID, got->source};
  }
};

TEST_F(VaultRekeyTest, ALibraryAloneGetsANewMainKeyAndKeepsOpeningItsFiles) {
  addDevice("device-desk", "Desk", "this_device", 1);
  addDevice("device-old", "Old laptop", "removed", 2);
  // Both the old Main key's id and a file protected under it have to be taken now, because the
  // call below changes which key mediaKey returns.
  const std::string former = idWithRole(catalogue::kVaultRoleVault);
  const base::Bytes before = protect(ServiceTestAccess::mediaKey(*s));

  auto status = s->StartVaultRekey(ctx, kTestPassword);
  ASSERT_THAT(status, base::IsOk());
  EXPECT_EQ(status->State, kRekeyConvertingFiles);
  EXPECT_EQ(status->TransactionID.size(), 32u);
  EXPECT_EQ(status->RetainedDevices, std::vector<std::string>{"Desk"});
  EXPECT_EQ(status->ExcludedDevices, std::vector<std::string>{"Old laptop"});
  EXPECT_TRUE(status->BlockingDevices.empty());
  EXPECT_TRUE(status->RecoveryValid);

  const std::string fresh = idWithRole(catalogue::kVaultRoleVault);
  EXPECT_NE(fresh, former);
  // Comparing the whole map also proves that no pending key is left over and that the former Main
  // key was kept as a legacy key.
  EXPECT_EQ(roles(), (std::map<std::string, std::string>{{fresh, "vault"}, {former, "legacy"}}));
  // The loaded ring has to switch together with the catalogue, without a lock and unlock in
  // between.
  EXPECT_EQ(idOf(ServiceTestAccess::mediaKey(*s)), fresh);
  auto keys = cat().ListVaultKeys(ctx);
  for (auto& k : *keys) {
    if (k.ID != fresh) continue;
    EXPECT_EQ(k.Private.OriginDeviceID, "device-desk");
    EXPECT_EQ(k.Private.OriginName, "Desk");
    // The transaction id marks a key as pending for that re-key. Once activated, the key must no
    // longer carry it.
    EXPECT_TRUE(k.Private.RekeyTransaction.empty());
  }
  catalogue::clearVaultKeyRecords(*keys);

  auto tx = cat().GetVaultTransaction(ctx, status->TransactionID);
  ASSERT_THAT(tx, base::IsOk());
  EXPECT_EQ(tx->Kind, "vault-rekey");
  EXPECT_EQ(tx->State, "activated");
  EXPECT_EQ(tx->Private.Step, "activated");
  // Both sides are parsed, so the order of the members and the spacing of the stored payload do
  // not matter here.
  EXPECT_EQ(nlohmann::json::parse(tx->Private.Payload.data(), tx->Private.Payload.data() + tx->Private.Payload.size()),
            nlohmann::json::parse(R"({"retainedDevices":["Desk"],"excludedDevices":["Old laptop"],"pendingKeyId":")" +
                                  fresh + R"(","prepared":true,"activated":true})"));

  // Files written before still open at the first attempt, by their
  // envelope's key id; new ones name the new key.
  EXPECT_EQ(openedBy(before), (std::pair<std::string, std::string>{former, "marker"}));
  EXPECT_EQ(openedBy(protect(ServiceTestAccess::mediaKey(*s))), (std::pair<std::string, std::string>{fresh, "marker"}));
  // The JSON the page gets.
  nlohmann::ordered_json j = *status;
  // Unlike the payload check above, this one compares text, so member order counts. The empty list
  // of blocking devices must be missing from it.
  EXPECT_EQ(j.dump(), R"({"transactionId":")" + status->TransactionID +
                          R"(","state":"converting_files","retainedDevices":["Desk"],"excludedDevices":["Old laptop"],"recoveryValid":true})");
}

// Both an enrolled device and one still awaiting confirmation block the re-key. They are listed as
// retained as well as blocking, while this library's own device is only retained.
TEST_F(VaultRekeyTest, APeerThatStillSharesTheVaultBlocksAndNothingChanges) {
  addDevice("device-desk", "Desk", "this_device", 1);
  addDevice("device-tv", "Living room", "enrolled", 2);
  addDevice("device-phone", "Phone", "awaiting_confirmation", 3);
  const auto before = roles();
  auto status = s->StartVaultRekey(ctx, kTestPassword);
  ASSERT_THAT(status, base::IsOk());
  EXPECT_EQ(status->State, kRekeyWaitingForDevice);
  // No transaction was created, so there is no id for the page to follow.
  EXPECT_TRUE(status->TransactionID.empty());
  // This library's own device was recorded at the unlock, after the others.
  EXPECT_THAT(status->RetainedDevices, ::testing::UnorderedElementsAre("Desk", "Living room", "Phone"));
  EXPECT_EQ(status->BlockingDevices, (std::vector<std::string>{"Living room", "Phone"}));
  EXPECT_EQ(roles(), before);
  EXPECT_EQ(transactions(), 0u);
}

// The cases share one library and their effects add up: the family password stays set, the family
// scope stays in force, and the lock comes last because it closes the library. Keep that order
// when adding a case.
TEST_F(VaultRekeyTest, RefusalsChangeNothing) {
  const auto before = roles();
  struct refusal {
    const char* name;
    std::function<void()> arrange;
    std::string password;
    base::Error want;
  };
  const std::vector<refusal> cases = {
      {"wrong password", [] {}, "not the password", servermode::ErrAuthenticationFailed},
      {"family password",
       [&] { ASSERT_THAT(s->SetFamilyPassword(kTestFamilyPassword), base::IsOk()); },
       std::string(kTestFamilyPassword), servermode::ErrAuthenticationFailed},
      {"family session", [&] { ServiceTestAccess::setScope(*s, std::string(kScopeFamily)); },
       std::string(kTestPassword), ErrFullScopeRequired},
      {"locked", [&] { s->Lock(); }, std::string(kTestPassword), servermode::ErrAuthenticationFailed},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto status = s->StartVaultRekey(ctx, c.password);
    EXPECT_EQ(status.error(), c.want) << c.name;
  }
  // The last case left the library locked, so it is unlocked again before the catalogue is read.
  ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
  EXPECT_EQ(roles(), before);
  EXPECT_EQ(transactions(), 0u);
}

TEST_F(VaultRekeyTest, WithoutTheServersIdentityThePrepareStepFailsBeforeWriting) {
  // The unlock in SetUp already succeeded with the desk identity, so this failure reaches only the
  // re-key, which must hand the same error back.
  rekeyTestAccess::setIdentity(*s, [] {
    return base::Result<servermode::PublicVaultIdentity>(servermode::ErrServerRequestUnavailable);
  });
  const auto before = roles();
  EXPECT_EQ(s->StartVaultRekey(ctx, kTestPassword).error(), servermode::ErrServerRequestUnavailable);
  EXPECT_EQ(roles(), before);
  EXPECT_EQ(transactions(), 0u);
}

// Walks through one re-key step by step, then fills the ring. The keys made from bytes 7, 8, 9 and
// 20 upwards are kept apart so that no two records share an id.
TEST_F(VaultRekeyTest, PrepareIsRepeatableRefusesAnotherAndCountsRetiredKeysAgainstTheLimit) {
  const std::string tx = catalogue::NewID();
  const cryptofile::Key key = KeyFromByte(7);
  // A malformed transaction id and an empty key are each refused before anything is prepared, so
  // the valid call below starts from a clean ring.
  EXPECT_EQ(rekeyTestAccess::prepare(*s, ctx, "short", {}, key, {}).error(), catalogue::ErrInvalidRecord);
  EXPECT_EQ(rekeyTestAccess::prepare(*s, ctx, tx, {}, cryptofile::Key(), {}).error(), catalogue::ErrInvalidRecord);

  ASSERT_THAT(rekeyTestAccess::prepare(*s, ctx, tx, {"Desk"}, key, {}), base::IsOk());
  EXPECT_EQ(ServiceTestAccess::ringRoles(*s), (std::vector<std::string>{"vault", "pending"}));
  // The second prepare uses the same id and key. An unchanged update time shows that it succeeded
  // without writing the transaction again.
  const auto updated = cat().GetVaultTransaction(ctx, tx)->UpdatedUnixMS;
  ASSERT_THAT(rekeyTestAccess::prepare(*s, ctx, tx, {"Desk"}, key, {}), base::IsOk());
  EXPECT_EQ(cat().GetVaultTransaction(ctx, tx)->UpdatedUnixMS, updated);
  // A different transaction is refused while one is pending, and activating an unknown id must not
  // touch the pending one, which is activated next.
  EXPECT_EQ(rekeyTestAccess::prepare(*s, ctx, catalogue::NewID(), {}, KeyFromByte(8), {}).error(), ErrRekeyAlreadyPrepared);
  EXPECT_EQ(rekeyTestAccess::activate(*s, ctx, catalogue::NewID()).error(), catalogue::ErrNotFound);
  ASSERT_THAT(rekeyTestAccess::activate(*s, ctx, tx), base::IsOk());
  // Once more: activated before, nothing switched.
  ASSERT_THAT(rekeyTestAccess::activate(*s, ctx, tx), base::IsOk());
  EXPECT_EQ(idWithRole("vault"), idOf(key));

  // Fill the ring to 32 records, three of them retired.
  std::vector<catalogue::VaultKeyRecord> ring;
  {
    auto keys = cat().ListVaultKeys(ctx);
    for (auto& k : *keys) ring.push_back(std::move(k));
  }
  // Two keys exist at this point, the former Main key and the one just activated, so the loop adds
  // 30 legacy keys from bytes 20 to 49.
  for (std::uint8_t b = 20; ring.size() < catalogue::kMaxVaultKeys; ++b) {
    catalogue::VaultKeyRecord r;
    r.Private.Key = KeyFromByte(b);
    r.ID = idOf(r.Private.Key);
    r.Role = std::string(catalogue::kVaultRoleLegacy);
    r.Private.Version = 1;
    ring.push_back(std::move(r));
  }
  ASSERT_THAT(cat().ReplaceVaultKeys(ctx, ring), base::IsOk());
  // Retiring happens after the whole-ring write, which would not keep retired records. It leaves
  // 29 live and 3 retired keys.
  for (std::uint8_t b = 20; b < 23; ++b) ASSERT_THAT(cat().RetireVaultKey(ctx, idOf(KeyFromByte(b))), base::IsOk());
  catalogue::clearVaultKeyRecords(ring);
  // Only 29 of the 32 records are live, yet the ring counts as full, because the retired ones take
  // up room until they are removed.
  EXPECT_EQ(rekeyTestAccess::prepare(*s, ctx, catalogue::NewID(), {}, KeyFromByte(9), {}).error(), ErrKeyRingFull);

  // Below the limit a retired key does not stand in the way: the ring's
  // whole-ring write takes the live keys, and the retired records go.
  ASSERT_THAT(cat().RemoveRetiredVaultKey(ctx, idOf(KeyFromByte(20))), base::IsOk());
  auto status = s->StartVaultRekey(ctx, kTestPassword);
  ASSERT_THAT(status, base::IsOk());
  EXPECT_EQ(status->State, kRekeyConvertingFiles);
  // After one removal there were 29 live and 2 retired keys. The re-key adds one and drops the
  // retired records: 29 + 1 = 30.
  EXPECT_EQ(roles().size(), 30u);
}

// ---- Interrupted re-keys ----

// The child's side: opens the library, re-keys and is killed by SIGKILL at
// the step ZELVANE_REKEY_CHILD_POINT names.
TEST(VaultRekeyChild, Run) {
  // Without both variables this is an ordinary run of the test binary, so the test skips itself.
  const char* data = std::getenv("ZELVANE_REKEY_CHILD_DATA");
  const char* point = std::getenv("ZELVANE_REKEY_CHILD_POINT");
  if (!data || !point) GTEST_SKIP() << "runs only as the child of a crash test";
  auto made = New(data, testServiceOptions());
  // Each way of ending has its own exit code: 10 for opening, 11 for unlocking, 3 for a point that
  // was not reached. The parent accepts only death by SIGKILL, so any of them fails its test and
  // shows in the message.
  if (!made.ok()) ::_exit(10);
  Service& s = **made;
  if (!s.Unlock(kTestPassword).ok()) ::_exit(11);
  rekeyTestAccess::setIdentity(s, deskIdentity);
  const std::string at = point;
  // SIGKILL cannot be caught, so no destructor or cleanup runs and the data directory stays
  // exactly as the last write left it.
  rekeyTestAccess::setStep(s, [at](std::string_view p) {
    if (p == at) ::kill(::getpid(), SIGKILL);
  });
  (void)s.StartVaultRekey(base::Context(), kTestPassword);
  ::_exit(3);  // the point was never reached
}

// For each write of a re-key, a child process dies right after it and the parent then unlocks and
// re-keys again. Whatever the point, the old file must keep opening and the library must end with
// one Main key and no pending key.
TEST_F(VaultRekeyTest, AReKeyKilledAtAnyWriteFinishesOrStartsAgainAtTheNextUnlock) {
  struct point {
    const char* name;
    // Two keys mean the interrupted attempt was dropped or completed. Three mean it had already
    // taken effect, so the next re-key added another key on top of it.
    std::size_t keysAfterNextRekey;  // the former Main key and the re-keys' keys
    bool interruptedOneActivated;
  };
  const std::vector<point> points = {
      {"prepare_keys_written", 2, false},          // the pending key is removed, a fresh re-key runs
      {"prepare_transaction_written", 2, true},    // the prepared re-key is activated
      {"activate_keys_written", 3, false},         // in effect already: the next one is a new re-key
      {"activate_transaction_written", 3, false},
  };
  for (const point& p : points) {
    SCOPED_TRACE(p.name);
    // A fresh library per point.
    (void)s->Shutdown(ctx);
    // The service has to be gone before its data directory is deleted beneath it.
    s.reset();
    fs::remove_all(dir.file("data"));
    fs::remove(dir.file("recovery.zlvrecovery"));
    open();
    unlocked();
    rekeyTestAccess::setIdentity(*s, deskIdentity);
    const std::string original = idWithRole("vault");
    const base::Bytes file = protect(ServiceTestAccess::mediaKey(*s));
    // The child opens the same data directory, so the parent locks its own library first and
    // unlocks it only after the child has died.
    s->Lock();

    const int status = runChildTest("VaultRekeyChild.Run",
                                  {"ZELVANE_REKEY_CHILD_DATA=" + dir.file("data"),
                                   std::string("ZELVANE_REKEY_CHILD_POINT=") + p.name});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
    EXPECT_EQ(openedBy(file).first, original);

    // Stays empty when no pending key is left after the unlock, which is the case once the child
    // had activated its key.
    std::string interrupted;
    {
      auto keys = cat().ListVaultKeys(ctx);
      for (auto& k : *keys) {
        if (k.Role == "pending") interrupted = k.Private.RekeyTransaction;
      }
      catalogue::clearVaultKeyRecords(*keys);
    }
    auto again = s->StartVaultRekey(ctx, kTestPassword);
    ASSERT_THAT(again, base::IsOk());
    EXPECT_EQ(again->State, kRekeyConvertingFiles);
    // Equal ids mean the call finished the prepared re-key instead of starting one. An empty id
    // never matches, since a new re-key has its own.
    EXPECT_EQ(again->TransactionID == interrupted, p.interruptedOneActivated);
    const auto now = roles();
    EXPECT_EQ(now.size(), p.keysAfterNextRekey);
    std::size_t vaults = 0;
    for (const auto& [id, role] : now) {
      EXPECT_NE(role, "pending");
      if (role == "vault") ++vaults;
    }
    EXPECT_EQ(vaults, 1u);
    // The original key is legacy after every point, and at() throws if it is gone, which would
    // mean that older files can no longer be opened.
    EXPECT_EQ(now.at(original), "legacy");
    EXPECT_EQ(openedBy(file).first, original);
    EXPECT_EQ(cat().GetVaultTransaction(ctx, again->TransactionID)->State, "activated");
  }
}

}  // namespace
}  // namespace zelvane::library
