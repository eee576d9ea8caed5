#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/bytes.h"
#include "base/error.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "crypto/crypto.h"
#include "cryptofile/envelope.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "cryptofile/support.h"
#include "cryptofile/test_support.h"
#include "cryptofile/writer.h"
#include "library/test_support.h"
#include "library/vault_key_view.h"

namespace zelvane::library {
namespace {

using cryptofile::testing::KeyFromByte;

std::string idOf(const cryptofile::Key& k) { return base::HexEncode(cryptofile::DeriveKeyID(k)); }

catalogue::VaultKeyRecord keyRecord(std::uint8_t seed, std::string_view role, std::int64_t created) {
  catalogue::VaultKeyRecord r;
  r.Private.Key = KeyFromByte(seed);
  r.ID = idOf(r.Private.Key);
  r.Role = std::string(role);
  r.CreatedUnixMS = created;
  r.Private.Version = 1;
  r.Private.OriginName = "Desk " + std::to_string(seed);
  r.Private.ImportedUnixMS = 1000 + seed;
  return r;
}

// A whole protected file in memory, wrapped under key.
base::Bytes protect(const cryptofile::Key& key, std::size_t size = 100) {
  base::Bytes plain = cryptofile::testing::Pattern(size);
  cryptofile::testing::SourceReader src(plain);
  cryptofile::testing::MemFile out;
  cryptofile::EncryptOptions o;
  o.Key = key.Clone();
  o.Header.OriginalName = "clip.mp4";
  auto r = cryptofile::Encrypt(base::Context(), &src, &out, size, o);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return out.data;
}

// The same file with its key-id marker struck out of the envelope, the
// wrapped key and the sealed header re-made so that it still opens: a file
// written before envelopes named their key.
base::Bytes withoutMarker(const base::Bytes& file, const cryptofile::Key& key) {
  auto env = cryptofile::parsePublicEnvelope(base::ByteView(file.data(), cryptofile::kEnvelopeSize));
  EXPECT_TRUE(env.ok());
  const base::ByteView oldEnv(file.data(), cryptofile::kEnvelopeSize);
  auto vault = cryptofile::newGCM(key.view());
  auto dek = vault->Open(env->WrapNonce, base::ByteView(file.data() + 128, 48), oldEnv);
  EXPECT_TRUE(dek.ok());
  auto gcm = cryptofile::newGCM(dek->view());
  auto header = gcm->Open(env->PrivateNonce, base::ByteView(file.data() + 176, env->PrivateLength), oldEnv);
  EXPECT_TRUE(header.ok());
  cryptofile::publicEnvelope e = *env;
  e.Padding.fill(0);
  cryptofile::EnvelopeBytes eb = e.marshal();
  base::Bytes out(eb.begin(), eb.end());
  auto wrapped = vault->Seal(e.WrapNonce, dek->view(), eb);
  out.insert(out.end(), wrapped->begin(), wrapped->end());
  auto sealed = gcm->Seal(e.PrivateNonce, header->view(), eb);
  out.insert(out.end(), sealed->begin(), sealed->end());
  out.insert(out.end(), file.begin() + e.preambleLength(), file.end());
  return out;
}

class KeyRingTest : public ServiceFixture {
protected:
  // vault 1, pending 2, legacy 3, legacy 4, and 5 retired after being
  // legacy; the ring is reloaded from the catalogue.
  void fiveKeys() {
    std::vector<catalogue::VaultKeyRecord> ring;
    ring.push_back(keyRecord(1, catalogue::kVaultRoleVault, 100));
    ring.push_back(keyRecord(2, catalogue::kVaultRolePending, 100));
    ring.push_back(keyRecord(4, catalogue::kVaultRoleLegacy, 200));
    ring.push_back(keyRecord(3, catalogue::kVaultRoleLegacy, 100));
    ring.push_back(keyRecord(5, catalogue::kVaultRoleLegacy, 300));
    ASSERT_TRUE(cat().ReplaceVaultKeys(ctx, ring).ok());
    ASSERT_TRUE(cat().RetireVaultKey(ctx, idOf(KeyFromByte(5))).ok());
    ASSERT_TRUE(ServiceTestAccess::loadRing(*s, ServiceTestAccess::mediaKey(*s)).ok());
  }
  std::string addAsset(std::string_view mode) {
    catalogue::StorageRoot root;
    root.ID = catalogue::NewID();
    root.Path = "/media/" + root.ID;
    EXPECT_TRUE(cat().AddStorageRoot(ctx, root).ok());
    catalogue::Asset a;
    a.ID = catalogue::NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = "encrypted";
    a.StorageRootID = root.ID;
    a.OpaqueBasename = catalogue::NewID() + ".bak";
    a.Private.Version = 1;
    a.Private.OriginalName = "clip.mp4";
    a.Private.RelativePath = "clip.mp4";
    a.Private.ProtectionMode = std::string(mode);
    EXPECT_TRUE(cat().PutAsset(ctx, a).ok());
    return a.ID;
  }
  void link(const std::string& assetID, std::uint8_t keySeed) {
    catalogue::AssetVaultKeyRecord r;
    r.AssetID = assetID;
    r.Private.Version = 1;
    r.Private.KeyID = idOf(KeyFromByte(keySeed));
    r.Private.LastAuthenticatedUnixMS = 1;
    r.Private.Source = "trial";
    ASSERT_TRUE(cat().PutAssetVaultKey(ctx, r).ok());
  }
  base::Result<ServiceTestAccess::openedThroughRing> open(const base::Bytes& file, std::string_view assetID = "") {
    base::BytesReader r(file);
    return ServiceTestAccess::openWithKeyRing(*s, ctx, &r, static_cast<std::int64_t>(file.size()), assetID);
  }
};

TEST_F(KeyRingTest, ListShowsEveryRecordWithIndexesRolesAndDependents) {
  unlocked();
  fiveKeys();
  EXPECT_EQ(ServiceTestAccess::ringRoles(*s), (std::vector<std::string>{"vault", "pending", "legacy", "legacy"}));
  // Secure assets count whatever their state; an empty mode is Secure Mode;
  // Fast Mode assets and assets without a link count nothing.
  link(addAsset("secure"), 3);
  link(addAsset(""), 3);
  link(addAsset("fast"), 3);
  link(addAsset("secure"), 1);
  (void)addAsset("secure");

  auto got = s->ListVaultKeys(ctx);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 5u);
  const std::vector<int> indexes = {-1, -1, 0, 1, 2};
  const std::vector<std::string> roles = {"Main key", "Older key", "Older key", "Older key", "Older key"};
  const std::vector<std::int64_t> dependents = {1, 0, 2, 0, 0};
  const std::vector<std::uint8_t> seeds = {1, 2, 3, 4, 5};
  for (std::size_t i = 0; i < 5; ++i) {
    const VaultKeyView& v = (*got)[i];
    EXPECT_EQ(v.Index, indexes[i]) << i;
    EXPECT_EQ(v.Role, roles[i]) << i;
    EXPECT_EQ(v.DependentAssets, dependents[i]) << i;
    EXPECT_EQ(v.OriginName, "Desk " + std::to_string(seeds[i])) << i;
    EXPECT_EQ(v.ImportedUnixMS, 1000 + seeds[i]) << i;
    EXPECT_EQ(v.Retired, i == 4) << i;
    EXPECT_EQ(v.CountState, "current");
    EXPECT_TRUE(v.FastModeIndependent);
  }
  EXPECT_EQ(nlohmann::ordered_json((*got)[2]).dump(),
            R"({"index":0,"role":"Older key","originName":"Desk 3","createdUnixMs":100,"importedUnixMs":1003,)"
            R"("dependentAssets":2,"countState":"current","retired":false,"fastModeIndependent":true})");
}

TEST_F(KeyRingTest, AFileOpensWithTheKeyItsEnvelopeNamesAndRecordsTheLink) {
  unlocked();
  fiveKeys();
  const std::string asset = addAsset("secure");
  const base::Bytes file = protect(KeyFromByte(4));
  const std::int64_t before = base::SystemClock().NowUnixMilli();
  // The opened file reads through the caller's reader.
  base::BytesReader reader(file);
  auto got = ServiceTestAccess::openWithKeyRing(*s, ctx, &reader, static_cast<std::int64_t>(file.size()), asset);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->keyID, idOf(KeyFromByte(4)));
  EXPECT_EQ(got->source, "marker");
  base::Bytes plain(100);
  EXPECT_EQ(got->file->ReadAt(plain, 0).n, 100u);
  EXPECT_EQ(plain, cryptofile::testing::Pattern(100));
  auto linked = cat().GetAssetVaultKey(ctx, asset);
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->Private.KeyID, idOf(KeyFromByte(4)));
  EXPECT_EQ(linked->Private.Source, "marker");
  EXPECT_GE(linked->Private.LastAuthenticatedUnixMS, before);

  // No asset id: nothing is recorded.
  const std::string other = addAsset("secure");
  ASSERT_TRUE(open(file).ok());
  EXPECT_TRUE(base::Is(cat().GetAssetVaultKey(ctx, other).error(), catalogue::ErrNotFound));
}

TEST_F(KeyRingTest, AFileWithoutAMarkerIsTriedWithEveryKeyInRingOrder) {
  unlocked();
  fiveKeys();
  const std::string asset = addAsset("secure");
  const base::Bytes file = withoutMarker(protect(KeyFromByte(3)), KeyFromByte(3));
  base::BytesReader reader(file);
  ASSERT_FALSE(cryptofile::InspectKeyID(&reader, static_cast<std::int64_t>(file.size()))->Found);
  // Keys tried before the one that opens it read nothing more of the file.
  cryptofile::testing::FaultyReaderAt counted(file);
  auto got = ServiceTestAccess::openWithKeyRing(*s, ctx, &counted, static_cast<std::int64_t>(file.size()), asset);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(counted.reads, 1);
  EXPECT_EQ(got->keyID, idOf(KeyFromByte(3)));
  EXPECT_EQ(got->source, "trial");
  EXPECT_EQ(cat().GetAssetVaultKey(ctx, asset)->Private.Source, "trial");

  // Unmarked and opened by no ring key: the last authentication failure.
  const base::Bytes stranger = withoutMarker(protect(KeyFromByte(9)), KeyFromByte(9));
  EXPECT_EQ(open(stranger).error(), cryptofile::ErrAuthenticationFailed);
}

TEST_F(KeyRingTest, FailuresOfAnOpen) {
  unlocked();
  fiveKeys();
  // Named key absent from the ring, the retired key included.
  EXPECT_EQ(open(protect(KeyFromByte(9))).error(), ErrNeedsKeyFromAnotherComputer);
  EXPECT_EQ(open(protect(KeyFromByte(5))).error(), ErrNeedsKeyFromAnotherComputer);
  // Too short for an envelope: the inspection's error, no key tried.
  base::Bytes shortFile = protect(KeyFromByte(1));
  shortFile.resize(191);
  EXPECT_EQ(open(shortFile).error(), cryptofile::ErrInvalidFormat);
  // A damaged file is not a wrong key: the first error ends the trial.
  base::Bytes longer = protect(KeyFromByte(1));
  longer.push_back(0);
  EXPECT_EQ(open(longer).error(), cryptofile::ErrInvalidFormat);
  // Past the wrapped key the file cannot be read: that shows only to the
  // key that unwraps, and keys that do not are a wrong key.
  auto unreadableSealedHeader = [&](const base::Bytes& file) {
    cryptofile::testing::FaultyReaderAt r(file, cryptofile::kEnvelopeSize + cryptofile::kWrappedDEKLength + 1);
    return ServiceTestAccess::openWithKeyRing(*s, ctx, &r, static_cast<std::int64_t>(file.size()), "").error();
  };
  EXPECT_EQ(unreadableSealedHeader(protect(KeyFromByte(1))), cryptofile::ErrInvalidFormat);
  EXPECT_EQ(unreadableSealedHeader(withoutMarker(protect(KeyFromByte(9)), KeyFromByte(9))),
            cryptofile::ErrAuthenticationFailed);
  // Locked: the ring is empty, for a file cut inside its preamble too.
  const base::Bytes good = protect(KeyFromByte(1));
  base::Bytes cut = good;
  cut.resize(200);
  s->Lock();
  EXPECT_EQ(open(good).error(), ErrNeedsKeyFromAnotherComputer);
  EXPECT_EQ(open(cut).error(), ErrNeedsKeyFromAnotherComputer);
}

TEST_F(KeyRingTest, ListingIsRefusedToAFamilySession) {
  unlocked();
  ServiceTestAccess::setScope(*s, "FAMILY");
  EXPECT_EQ(s->ListVaultKeys(ctx).error(), ErrFullScopeRequired);
}

// Opens without mu race a lock that closes the catalogue: each key-link
// write either lands before the close or is skipped, and none touches a
// closed catalogue.
TEST_F(KeyRingTest, ALockRacingOpensNeverWritesToAClosedCatalogue) {
  unlocked();
  const std::string asset = addAsset("secure");
  const base::Bytes file = protect(ServiceTestAccess::mediaKey(*s));
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0}, refused{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 3; ++t) {
    openers.emplace_back([&] {
      while (!stop.load()) {
        auto got = open(file, asset);
        if (got.ok()) {
          ++opened;
        } else {
          EXPECT_EQ(got.error(), ErrNeedsKeyFromAnotherComputer);
          ++refused;
        }
      }
    });
  }
  for (int round = 0; round < 8; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s->Lock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(s->Unlock(kTestPassword).ok());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.store(true);
  for (auto& t : openers) t.join();
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(cat().GetAssetVaultKey(ctx, asset)->Private.Source, "marker");
}

}  // namespace
}  // namespace zelvane::library
