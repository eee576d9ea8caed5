// Key ring transport: the merge's refusals as one table (each leaving keys
// and devices exactly as they were), the roles after a merge, the limit of
// 32 keys, the device rules, this library's own device record, removal,
// and a merge killed before and after its commit.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>

#include "base/bytes.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "cryptofile/test_support.h"
#include "library/errors.h"
#include "library/test_support.h"
#include "library/vault_rekey.h"
#include "library/vault_transport.h"
#include "library/vault_transport_test_access.h"
#include "servermode/controller.h"
#include "servermode/errors.h"
#include "testsupport/matchers.h"
#include "vaultprotocol/ring.h"

namespace zelvane::library {

namespace {

namespace fs = std::filesystem;
using base::ErrorIs;
using base::IsOk;
using cryptofile::testing::KeyFromByte;
using vaultprotocol::TransportedDevice;
using vaultprotocol::TransportedKey;
using vaultprotocol::TransportedRing;

// The tests hand kLocal to the merge as the local device ID instead of asking the service for its
// own. Both values are 32 characters long, the length the entries kept in DeviceRules have.
constexpr char kSender[] = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
constexpr char kLocal[] = "10ca110ca110ca110ca110ca110ca110";

// The hex form of the ID derived from the key itself. The merge refuses a ring whose stated ID
// differs from this, and the tests find stored keys by it.
std::string idOf(const cryptofile::Key& k) { return base::HexEncode(cryptofile::DeriveKeyID(k)); }

// Names a test key by one byte: the same b gives the same key and ID wherever it is used, so
// tkey(1, "vault") can later be looked up as idOf(KeyFromByte(1)). The bytes are copied because k
// ends with this function.
TransportedKey tkey(std::uint8_t b, std::string role, std::int64_t created = 100) {
  const cryptofile::Key k = KeyFromByte(b);
  TransportedKey t;
  t.ID = idOf(k);
  t.Role = std::move(role);
  t.Key = base::SecretBuffer::CopyOf(k.view());
  t.CreatedUnixMs = created;
  t.OriginDeviceID = kSender;
  t.OriginName = "Sender";
  return t;
}

// Checks nothing, so the refusal table can use it for broken rings too. Version 1 is the value the
// merge accepts; the "version 2" case overwrites it.
TransportedRing ringOf(std::vector<TransportedKey> keys, std::vector<TransportedDevice> devices = {}) {
  TransportedRing r;
  r.Version = 1;
  r.SenderID = kSender;
  r.Keys = std::move(keys);
  r.Devices = std::move(devices);
  return r;
}

class VaultTransportTest : public ServiceFixture {
protected:
  // The merge works on an unlocked profile, so the base fixture is followed by unlocked(). Each
  // test then starts with a ring of one key, the library's own Main key.
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
  }
  // id -> role and key bytes, as stored.
  std::map<std::string, std::pair<std::string, base::Bytes>> stored() {
    std::map<std::string, std::pair<std::string, base::Bytes>> out;
    auto keys = cat().ListVaultKeys(ctx);
    EXPECT_THAT(keys, IsOk());
    for (auto& k : *keys) {
      out[k.ID] = {k.Role, base::Bytes(k.Private.Key.view().begin(), k.Private.Key.view().end())};
    }
    // Must come after the loop, which copies the key bytes out of these records. The copies in the
    // map are what the tests compare before and after a merge.
    catalogue::clearVaultKeyRecords(*keys);
    return out;
  }
  // A failed listing is reported but does not end the test; the caller then gets an empty list.
  std::vector<catalogue::VaultDeviceRecord> devices() {
    auto d = cat().ListVaultDevices(ctx);
    EXPECT_THAT(d, IsOk());
    return d.ok() ? *d : std::vector<catalogue::VaultDeviceRecord>{};
  }
  // The ID of the key whose role is "vault", or an empty string when no stored key has that role.
  std::string localMain() {
    for (const auto& [id, v] : stored()) {
      if (v.first == "vault") return id;
    }
    return "";
  }
  // Adds legacy keys made from the given bytes to the stored ring.
  void addLocalLegacy(std::uint8_t first, int count) {
    auto keys = cat().ListVaultKeys(ctx);
    ASSERT_THAT(keys, IsOk());
    // Uses consecutive byte values: first 100 and count 19 make the keys of bytes 100 to 118.
    // Callers must keep these clear of the bytes used in the rings they send.
    for (int i = 0; i < count; ++i) {
      catalogue::VaultKeyRecord r;
      r.Private.Key = KeyFromByte(static_cast<std::uint8_t>(first + i));
      r.ID = idOf(r.Private.Key);
      r.Role = "legacy";
      r.Private.Version = 1;
      keys->push_back(std::move(r));
    }
    // The list replaces the stored ring as a whole, so it has to be the keys read above plus the
    // new ones. Passing the new ones alone would lose the Main key.
    ASSERT_THAT(cat().ReplaceVaultKeys(ctx, *keys), IsOk());
    catalogue::clearVaultKeyRecords(*keys);
  }
};

TEST_F(VaultTransportTest, RefusedRingsChangeNothing) {
  const std::string main = localMain();
  TransportedKey wrongID = tkey(7, "legacy");
  wrongID.ID = idOf(KeyFromByte(8));
  TransportedKey shortKey = tkey(7, "legacy");
  shortKey.Key = base::SecretBuffer(31);
  // One Main key and 32 legacy keys, made from bytes 40 to 71, give 33 different keys: one more
  // than the limit of 32.
  auto many = [] {
    std::vector<TransportedKey> v;
    v.push_back(tkey(1, "vault"));
    for (int i = 0; i < 32; ++i) v.push_back(tkey(static_cast<std::uint8_t>(40 + i), "legacy"));
    return v;
  };
  // Holds a function rather than a ring, so each ring is built at the moment it is handed to the
  // merge, which takes it over.
  struct Case {
    const char* name;
    std::function<TransportedRing()> ring;
    base::Error want;
  };
  std::vector<Case> cases;
  cases.push_back({"version 2", [] {
                     auto r = ringOf({});
                     r.Keys.push_back(tkey(1, "vault"));
                     r.Version = 2;
                     return r;
                   },
                   servermode::ErrInvalidRequest});
  cases.push_back({"no keys", [] { return ringOf({}); }, servermode::ErrInvalidRequest});
  cases.push_back({"33 keys", [&] { return ringOf(many()); }, servermode::ErrInvalidRequest});
  // Two different keys claim the Main role here. The same Main key listed twice is a different
  // matter and is accepted, as the next test shows.
  cases.push_back({"two Main keys", [] {
                     std::vector<TransportedKey> v;
                     v.push_back(tkey(1, "vault"));
                     v.push_back(tkey(2, "vault"));
                     return ringOf(std::move(v));
                   },
                   servermode::ErrInvalidRequest});
  cases.push_back({"no Main key", [] {
                     std::vector<TransportedKey> v;
                     v.push_back(tkey(1, "legacy"));
                     return ringOf(std::move(v));
                   },
                   servermode::ErrInvalidRequest});
  // The ring is otherwise valid, with one Main key, so the refusal comes from the role "pending"
  // alone.
  cases.push_back({"pending role", [] {
                     std::vector<TransportedKey> v;
                     v.push_back(tkey(1, "vault"));
                     v.push_back(tkey(2, "pending"));
                     return ringOf(std::move(v));
                   },
                   servermode::ErrInvalidRequest});
  // The key is made from byte 7 but carries the ID of byte 8, so the ID does not follow from the
  // key bytes.
  cases.push_back({"id not of its key", [&] {
                     std::vector<TransportedKey> v;
                     v.push_back(tkey(1, "vault"));
                     TransportedKey w = tkey(7, "legacy");
                     w.ID = idOf(KeyFromByte(8));
                     v.push_back(std::move(w));
                     return ringOf(std::move(v));
                   },
                   servermode::ErrInvalidRequest});
  // The ID stays that of the full key from byte 7, while the buffer sent with it is 31 bytes long.
  cases.push_back({"31-byte key", [&] {
                     std::vector<TransportedKey> v;
                     v.push_back(tkey(1, "vault"));
                     TransportedKey w = tkey(7, "legacy");
                     w.Key = base::SecretBuffer(31);
                     v.push_back(std::move(w));
                     return ringOf(std::move(v));
                   },
                   servermode::ErrInvalidRequest});
  // One snapshot serves the whole table. The cases run against the same service, so a change that
  // slipped through in one case would also show in those after it.
  const auto before = stored();
  const auto devicesBefore = devices();
  for (const Case& c : cases) {
    EXPECT_THAT(s->mergeTransportedRing(ctx, kLocal, true, c.ring()), ErrorIs(c.want)) << c.name;
    EXPECT_EQ(stored(), before) << c.name;
    EXPECT_EQ(devices(), devicesBefore) << c.name;
  }
  (void)main;
  (void)wrongID;
  (void)shortKey;
}

TEST_F(VaultTransportTest, RolesFollowTheAdoptFlagAndKnownKeysAddNothing) {
  const std::string main = localMain();
  auto mainBytes = stored().at(main).second;
  // The sender already holds this library's Main key as an Older key.
  auto ringWith = [&] {
    std::vector<TransportedKey> v;
    v.push_back(tkey(1, "vault"));
    v.push_back(tkey(1, "vault"));  // the same Main key twice is accepted
    TransportedKey mine;
    mine.ID = main;
    mine.Role = "legacy";
    mine.Key = base::SecretBuffer::CopyOf(mainBytes);
    v.push_back(std::move(mine));
    return ringOf(std::move(v));
  };
  // With the adopt flag false the local Main key keeps its role and the sender's Main key joins as
  // legacy.
  auto kept = s->mergeTransportedRing(ctx, kLocal, false, ringWith());
  ASSERT_THAT(kept, IsOk());
  auto now = stored();
  // The ring sent has three entries, but two are the same key and the third is already held here.
  // One key is new, so 1 + 1 = 2.
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now.at(main).first, "vault");
  EXPECT_EQ(now.at(main).second, mainBytes);
  EXPECT_EQ(now.at(idOf(KeyFromByte(1))).first, "legacy");
  // The merge answers with this library's own ring, so its sender is the local ID and no longer
  // kSender.
  EXPECT_EQ(kept->SenderID, kLocal);
  EXPECT_EQ(kept->Keys.size(), 2u);

  // The same keys again, now with the adopt flag true: no key is added, the two roles change
  // places and the old Main key keeps its bytes.
  auto adopted = s->mergeTransportedRing(ctx, kLocal, true, ringWith());
  ASSERT_THAT(adopted, IsOk());
  now = stored();
  EXPECT_EQ(now.at(idOf(KeyFromByte(1))).first, "vault");
  EXPECT_EQ(now.at(main).first, "legacy");
  EXPECT_EQ(now.at(main).second, mainBytes);
  // New Secure Mode files are now made under the sender's Main key.
  EXPECT_TRUE(ServiceTestAccess::mediaKey(*s).Equal(KeyFromByte(1)));
}

TEST_F(VaultTransportTest, TheMergedRingIsBoundedAndDropsRetiredKeys) {
  addLocalLegacy(100, 19);  // 20 usable keys
  // Makes n keys: a Main key from byte 1 and n - 1 legacy keys from byte 201 upwards. For 13 that
  // is bytes 201 to 212, clear of the local 100 to 118, so each one is new to this library.
  auto thirteen = [](int n) {
    std::vector<TransportedKey> v;
    v.push_back(tkey(1, "vault"));
    for (int i = 1; i < n; ++i) v.push_back(tkey(static_cast<std::uint8_t>(200 + i), "legacy"));
    return ringOf(std::move(v));
  };
  const auto before = stored();
  // 20 usable keys and 13 new ones would make 33, so the merge is refused as a whole and does not
  // store a part of the ring.
  EXPECT_THAT(s->mergeTransportedRing(ctx, kLocal, false, thirteen(13)), ErrorIs(ErrMergedRingTooLarge));
  EXPECT_EQ(stored(), before);

  const std::string retired = idOf(KeyFromByte(100));
  ASSERT_THAT(cat().RetireVaultKey(ctx, retired), IsOk());
  // 19 usable keys now: 13 more make 32.
  ASSERT_THAT(s->mergeTransportedRing(ctx, kLocal, false, thirteen(13)), IsOk());
  const auto after = stored();
  // 19 + 13 = 32, so a ring exactly at the limit is accepted. The retired key neither counts
  // towards it nor survives the merge.
  EXPECT_EQ(after.size(), 32u);
  EXPECT_EQ(after.count(retired), 0u);
}

TEST_F(VaultTransportTest, APendingReKeyRefusesTheMergeBeforeAnyWrite) {
  auto keys = cat().ListVaultKeys(ctx);
  ASSERT_THAT(keys, IsOk());
  catalogue::VaultKeyRecord pending;
  pending.Private.Key = KeyFromByte(90);
  pending.ID = idOf(pending.Private.Key);
  pending.Role = "pending";
  pending.Private.Version = 1;
  // The pending key is appended to the keys just read, because the replace below stores the whole
  // list.
  keys->push_back(std::move(pending));
  ASSERT_THAT(cat().ReplaceVaultKeys(ctx, *keys), IsOk());
  catalogue::clearVaultKeyRecords(*keys);
  const auto before = stored();
  std::vector<TransportedKey> v;
  v.push_back(tkey(1, "vault"));
  // The ring sent is valid by itself, so this refusal comes from the state of the local ring.
  EXPECT_THAT(s->mergeTransportedRing(ctx, kLocal, true, ringOf(std::move(v))), ErrorIs(ErrPendingRekey));
  EXPECT_EQ(stored(), before);
  // The ring sent to another library never carries the pending key.
  auto ring = s->currentTransportedRing(ctx);
  ASSERT_THAT(ring, IsOk());
  // Two keys are stored at this point, Main and pending, and the ring for sending holds just the
  // Main key.
  ASSERT_EQ(ring->Keys.size(), 1u);
  EXPECT_EQ(ring->Keys[0].Role, "vault");
}

TEST_F(VaultTransportTest, DeviceRules) {
  // Stores a local device record directly in the catalogue. A removal time other than 0 also sets
  // the state to "removed", so state and time agree in each record made here.
  auto put = [&](const std::string& id, const std::string& name, std::int64_t enrolled, std::int64_t seen,
                 std::int64_t removed) {
    catalogue::VaultDeviceRecord d;
    d.ID = id;
    d.State = removed ? "removed" : "enrolled";
    d.Private.Version = 1;
    d.Private.FriendlyName = name;
    d.Private.SPKIFingerprint = "FP";
    d.Private.EnrolledUnixMS = enrolled;
    d.Private.LastSeenUnixMS = seen;
    d.Private.RemovedUnixMS = removed;
    ASSERT_THAT(cat().PutVaultDevice(ctx, d), IsOk());
  };
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), r(32, 'd'), e(32, 'e');
  put(a, "A", 1000, 50, 0);
  put(b, "B", 1000, 50, 0);
  put(c, "C", 0, 50, 0);
  put(r, "Removed", 10, 10, 77);
  put(e, "Enrolled", 10, 10, 0);
  // The numbers in each row are enrolled, last seen and removed time, in that order. The first
  // five rows meet a local record made above; the others are new to this library.
  std::vector<TransportedDevice> sent = {
      {a, "A", "FP", 500, 40, 0},        // earlier enrolment wins, last seen keeps the later
      {b, "B", "FP", 0, 60, 0},          // 0 keeps 1000; later last seen wins
      {c, "C", "FP", 500, 10, 0},        // local 0 takes 500
      {r, "Removed", "FP", 1, 99, 0},    // removed here stays removed and unchanged
      {e, "Enrolled", "FP", 10, 10, 5},  // enrolled here stays enrolled
      {std::string(31, 'f'), "Short", "FP", 1, 1, 0},
      {std::string(32, '1'), "Empty fingerprint", "", 1, 1, 0},
      {std::string(32, '2'), "a/b", "FP", 1, 1, 0},
      {std::string(32, '3'), "New", "FP", 3, 4, 0},
      {std::string(32, '4'), "New removed", "FP", 3, 4, 8},
      {kLocal, "Me", "FP", 3, 4, 0},
  };
  std::vector<TransportedKey> v;
  v.push_back(tkey(1, "vault"));
  // The merge succeeds although three device entries are malformed. Bad devices are left out one
  // by one, whereas a bad key refuses the whole ring.
  ASSERT_THAT(s->mergeTransportedRing(ctx, kLocal, false, ringOf(std::move(v), sent)), IsOk());
  std::map<std::string, catalogue::VaultDeviceRecord> by;
  for (auto& d : devices()) by[d.ID] = d;
  // Enrolment takes the earlier of 1000 and 500, and last seen takes the later of 50 and 40.
  EXPECT_EQ(by.at(a).Private.EnrolledUnixMS, 500);
  EXPECT_EQ(by.at(a).Private.LastSeenUnixMS, 50);
  // An enrolment time of 0 means none is known, so it does not win as the earliest. The same holds
  // the other way round for C, whose local 0 gives way to 500.
  EXPECT_EQ(by.at(b).Private.EnrolledUnixMS, 1000);
  EXPECT_EQ(by.at(b).Private.LastSeenUnixMS, 60);
  EXPECT_EQ(by.at(c).Private.EnrolledUnixMS, 500);
  // The sender still lists this device as enrolled and seen at 99. A local removal must not be
  // undone by a merge, so the state and the last seen time of 10 both stay.
  EXPECT_EQ(by.at(r).State, "removed");
  EXPECT_EQ(by.at(r).Private.LastSeenUnixMS, 10);
  // The sender's removal at time 5 does not carry over to a device that is enrolled here.
  EXPECT_EQ(by.at(e).State, "enrolled");
  EXPECT_EQ(by.at(e).Private.RemovedUnixMS, 0);
  // Dropped in turn for a 31-character ID, an empty fingerprint and a name with a slash.
  EXPECT_EQ(by.count(std::string(31, 'f')), 0u);
  EXPECT_EQ(by.count(std::string(32, '1')), 0u);
  EXPECT_EQ(by.count(std::string(32, '2')), 0u);
  EXPECT_EQ(by.at(std::string(32, '3')).State, "enrolled");
  // A device unknown here takes the sender's removal with it: its removed time of 8 makes it
  // "removed" from the start.
  EXPECT_EQ(by.at(std::string(32, '4')).State, "removed");
  // The entry under the local ID is stored as this library's own device, not as an enrolled peer.
  EXPECT_EQ(by.at(kLocal).State, "this_device");
}

TEST_F(VaultTransportTest, OwnDeviceRemovalAndCounts) {
  auto localID = ServiceTestAccess::remote(*s).LocalDeviceID();
  ASSERT_THAT(localID, IsOk());
  // Every unlock keeps this library's own record.
  auto listed = s->ListVaultDevices(ctx);
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, *localID);
  EXPECT_EQ((*listed)[0].State, "this_device");
  EXPECT_FALSE((*listed)[0].SPKIFingerprint.empty());

  // The library's own record cannot be removed, which is a different refusal from that for an
  // unknown ID.
  EXPECT_THAT(s->RemoveVaultDevice(ctx, *localID), ErrorIs(catalogue::ErrInvalidRecord));
  EXPECT_THAT(s->RemoveVaultDevice(ctx, std::string(32, '9')), ErrorIs(catalogue::ErrNotFound));
  std::vector<TransportedKey> v;
  v.push_back(tkey(1, "vault"));
  // Merges under the real local ID, so the checks on this library's own record further down still
  // apply after a merge.
  ASSERT_THAT(s->mergeTransportedRing(ctx, *localID, false,
                                      ringOf(std::move(v), {{std::string(32, '3'), "Peer", "FP", 3, 4, 0}})),
              IsOk());
  ASSERT_THAT(s->RemoveVaultDevice(ctx, std::string(32, '3')), IsOk());
  auto afterRemoval = s->ListVaultDevices(ctx);
  ASSERT_THAT(afterRemoval, IsOk());
  // A removed peer that is still listed must show as "removed", and the library's own record must
  // have kept its state through merge and removal.
  for (const auto& d : *afterRemoval) {
    if (d.ID == std::string(32, '3')) {
      EXPECT_EQ(d.State, "removed");
    }
    if (d.ID == *localID) {
      EXPECT_EQ(d.State, "this_device");
    }
  }
  auto counts = s->vaultLocalCounts(ctx);
  ASSERT_THAT(counts, IsOk());
  // The library's own Main key and the one merged in make 2; no item has been protected, so the
  // asset count is 0.
  EXPECT_EQ(counts->Keys, 2);
  EXPECT_EQ(counts->Assets, 0);

  // Locking closes the device list, the removal and the counts alike. Each must answer
  // ErrProfileLocked.
  s->Lock();
  EXPECT_THAT(s->ListVaultDevices(ctx), ErrorIs(ErrProfileLocked));
  EXPECT_THAT(s->RemoveVaultDevice(ctx, std::string(32, '3')), ErrorIs(ErrProfileLocked));
  EXPECT_THAT(s->vaultLocalCounts(ctx), ErrorIs(ErrProfileLocked));
}

// ---- A merge cut short ----

TEST(VaultMergeChild, Run) {
  const char* data = std::getenv("ZELVANE_MERGE_CHILD_DATA");
  const char* point = std::getenv("ZELVANE_MERGE_CHILD_POINT");
  // In an ordinary test run the variables are not set and this test skips itself. The crash test
  // below sets both when it starts the child.
  if (!data || !point) GTEST_SKIP() << "runs only as the child of a crash test";
  auto made = New(data, testServiceOptions());
  // The codes 10, 11 and 3 tell the parent how far the child came if it was not killed: service
  // not made, unlock failed, or merge finished without reaching the step.
  if (!made.ok()) ::_exit(10);
  Service& s = **made;
  if (!s.Unlock(kTestPassword).ok()) ::_exit(11);
  const std::string at = point;
  // SIGKILL cannot be caught, so no destructor or rollback runs and the disk keeps exactly what
  // was written up to this step.
  vaultTransportTestAccess::setStep(s, [at](std::string_view p) {
    if (p == at) ::kill(::getpid(), SIGKILL);
  });
  std::vector<TransportedKey> v;
  v.push_back(tkey(1, "vault"));
  v.push_back(tkey(2, "legacy"));
  (void)s.mergeTransportedRing(base::Context(), kLocal, true, ringOf(std::move(v)));
  ::_exit(3);
}

TEST_F(VaultTransportTest, AMergeKilledAtAnyPointLeavesTheOldOrTheMergedRing) {
  struct Point {
    const char* name;
    bool merged;
  };
  // The commit lies between "before_replace" and "keys_replaced". A kill before it must leave the
  // old ring; a kill at either later point must leave the merged one.
  for (const Point& p : {Point{"before_replace", false}, Point{"keys_replaced", true}, Point{"ring_reloaded", true}}) {
    SCOPED_TRACE(p.name);
    (void)s->Shutdown(ctx);
    // Each round starts from a newly made library. The service is shut down and dropped before its
    // folder is deleted, and the recovery file goes too.
    s.reset();
    fs::remove_all(dir.file("data"));
    fs::remove(dir.file("recovery.zlvrecovery"));
    open();
    unlocked();
    const auto before = stored();
    // Locks this process's own service before the child opens and unlocks the same data folder.
    s->Lock();
    const int status = runTestChild("VaultMergeChild.Run", {"ZELVANE_MERGE_CHILD_DATA=" + dir.file("data"),
                                                            std::string("ZELVANE_MERGE_CHILD_POINT=") + p.name});
    // Requires death by SIGKILL. A child that skipped, failed to unlock or ran the merge to its
    // end exits normally and would prove nothing about the step.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ASSERT_THAT(s->Unlock(kTestPassword), IsOk());
    const auto after = stored();
    // Never fewer keys: the old ring, or the merged one whole.
    for (const auto& [id, v] : before) EXPECT_EQ(after.at(id).second, v.second);
    if (!p.merged) {
      EXPECT_EQ(after, before);
      continue;
    }
    // The one key from before and the two sent make 3.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after.at(idOf(KeyFromByte(1))).first, "vault");
    EXPECT_EQ(after.at(idOf(KeyFromByte(2))).first, "legacy");
    // The unlock after the crash must also put the adopted Main key into use, not just find it
    // stored.
    EXPECT_TRUE(ServiceTestAccess::mediaKey(*s).Equal(KeyFromByte(1)));
  }
}

}  // namespace
}  // namespace zelvane::library
