// The ceremony by exchanged files between two real libraries on temporary
// folders: every file written by the real step, each library shut down and
// opened again between every two steps; afterwards both rings hold the
// same keys, ids and bytes, none lost. Then the catalogue's
// compare-and-set: of two writers that read one record only the first
// lands.
#include <map>

#include "base/random.h"
#include "catalogue/catalogue.h"
#include "library/errors.h"
#include "library/test_support.h"
#include "servermode/errors.h"
#include "testsupport/matchers.h"
#include "vaultprotocol/offline_ceremony.h"

namespace zelvane::library {
namespace {

using base::ErrorIs;
using base::IsOk;

struct library {
  explicit library(std::string name = "") : dir(name) {}
  TempFolder dir;
  std::unique_ptr<Service> s;
  bool created = false;

  void open() {
    if (s) (void)s->Shutdown(base::Context());
    s.reset();
    auto made = New(dir.file("data"), testServiceOptions(nullptr));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    s = std::move(*made);
    if (!created) {
      auto st = s->CreateProfile(kTestPassword, dir.file("recovery.zlvrecovery"));
      ASSERT_TRUE(st.ok()) << st.error().Text();
      created = true;
    } else {
      ASSERT_THAT(s->Unlock(kTestPassword), IsOk());
    }
  }
  ~library() {
    if (s) (void)s->Shutdown(base::Context());
  }
  // id -> role and key bytes.
  std::map<std::string, std::pair<std::string, std::string>> ring() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto keys = ServiceTestAccess::catalogue(*s)->ListVaultKeys(base::Context());
    EXPECT_THAT(keys, IsOk());
    for (auto& k : *keys) out[k.ID] = {k.Role, base::HexEncode(k.Private.Key.view())};
    catalogue::clearVaultKeyRecords(*keys);
    return out;
  }
};

TEST(VaultOffline, TwoLibrariesShareTheirRingsByFilesAcrossRestarts) {
  library host("-host"), joiner("-joiner");
  base::Context ctx;
  host.open();
  joiner.open();
  const auto hostBefore = host.ring();
  const auto joinerBefore = joiner.ring();
  ASSERT_EQ(hostBefore.size(), 1u);
  ASSERT_EQ(joinerBefore.size(), 1u);

  auto offer = host.s->CreateOfflineVaultOffer(ctx, kTestPassword);
  ASSERT_THAT(offer, IsOk());
  const std::string passphrase(reinterpret_cast<const char*>(offer->Passphrase.data()), offer->Passphrase.size());
  host.open();
  auto joined = joiner.s->JoinOfflineVaultOffer(ctx, offer->File, passphrase);
  ASSERT_THAT(joined, IsOk());
  joiner.open();
  auto accepted = host.s->AcceptOfflineVaultResponse(ctx, joined->File);
  ASSERT_THAT(accepted, IsOk());
  EXPECT_EQ(accepted->PairingCode, joined->View.PairingCode);
  host.open();
  auto confirmation = joiner.s->ConfirmOfflineJoiner(ctx, offer->OfferID, true, true);
  ASSERT_THAT(confirmation, IsOk());
  joiner.open();
  ASSERT_THAT(host.s->AcceptOfflineVaultConfirmation(ctx, *confirmation), IsOk());
  host.open();
  ASSERT_THAT(host.s->ConfirmOfflineVaultHost(ctx, offer->OfferID, true), IsOk());
  host.open();
  auto package = host.s->ExportOfflineVaultPackage(ctx, offer->OfferID);
  ASSERT_THAT(package, IsOk());
  host.open();
  auto completion = joiner.s->ImportOfflineVaultPackage(ctx, *package, true);
  ASSERT_THAT(completion, IsOk());
  EXPECT_EQ(completion->Summary.HostKeyCount, 1);
  EXPECT_EQ(completion->Summary.JoinerKeyCount, 2);
  EXPECT_EQ(completion->Summary.MergedKeyCount, 2);
  joiner.open();
  auto summary = host.s->ImportOfflineVaultCompletion(ctx, completion->File);
  ASSERT_THAT(summary, IsOk());
  EXPECT_EQ(summary->HostKeyCount, 0);
  EXPECT_EQ(summary->JoinerKeyCount, 2);
  EXPECT_EQ(summary->MergedKeyCount, 2);
  host.open();

  // Both rings hold both keys with their bytes; the joiner took the host's
  // Main key, the host kept its own.
  auto h = host.ring();
  auto j = joiner.ring();
  ASSERT_EQ(h.size(), 2u);
  ASSERT_EQ(j.size(), 2u);
  for (const auto* before : {&hostBefore, &joinerBefore}) {
    for (const auto& [id, roleAndBytes] : *before) {
      ASSERT_TRUE(h.count(id) && j.count(id)) << id;
      EXPECT_EQ(h[id].second, roleAndBytes.second);
      EXPECT_EQ(j[id].second, roleAndBytes.second);
    }
  }
  const std::string hostMain = hostBefore.begin()->first;
  EXPECT_EQ(h[hostMain].first, "vault");
  EXPECT_EQ(j[hostMain].first, "vault");
}

TEST(VaultOffline, ACompareAndSetLosesToTheWriteBeforeIt) {
  library l;
  l.open();
  base::Context ctx;
  auto& cat = *ServiceTestAccess::catalogue(*l.s);
  auto put = [&](std::string state) {
    catalogue::VaultTransactionRecord r;
    r.ID = base::NewRandomID();
    r.MetadataVersion = 1;
    r.Kind = "offline-enrolment";
    r.State = std::move(state);
    r.Private.Version = 1;
    r.Private.Payload = base::SecretBuffer::CopyOf(base::AsBytes(std::string_view("{}")));
    return r;
  };
  catalogue::VaultTransactionRecord first = put("offer");
  const std::string id = first.ID;
  ASSERT_THAT(cat.PutVaultTransaction(ctx, std::move(first)), IsOk());
  auto a = cat.GetVaultTransaction(ctx, id);
  auto b = cat.GetVaultTransaction(ctx, id);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  catalogue::VaultTransactionRecord bound = put("bound");
  bound.ID = id;
  ASSERT_THAT(cat.ReplaceVaultTransaction(ctx, std::move(bound), a->Sealed), IsOk());
  catalogue::VaultTransactionRecord mismatched = put("mismatched");
  mismatched.ID = id;
  EXPECT_THAT(cat.ReplaceVaultTransaction(ctx, std::move(mismatched), b->Sealed),
              ErrorIs(catalogue::ErrVaultTransactionChanged));
  auto now = cat.GetVaultTransaction(ctx, id);
  ASSERT_THAT(now, IsOk());
  EXPECT_EQ(now->State, "bound");
  EXPECT_EQ(now->CreatedUnixMS, a->CreatedUnixMS);
  catalogue::VaultTransactionRecord missing = put("bound");
  EXPECT_THAT(cat.ReplaceVaultTransaction(ctx, std::move(missing), now->Sealed),
              ErrorIs(catalogue::ErrVaultTransactionChanged));
}

}  // namespace
}  // namespace zelvane::library
