// Two real libraries on temporary folders for the tests of the ceremony by
// exchanged files: each can be shut down and opened again at any point,
// its ring and transaction records read straight from the catalogue, and
// the nine steps run one by one with the files each step wrote.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "catalogue/catalogue.h"
#include "crypto/crypto.h"
#include "library/test_support.h"
#include "library/vault_offline_test_access.h"
#include "servermode/vault_records.h"
#include "testsupport/matchers.h"
#include "vaultprotocol/offline_ceremony.h"
#include "vaultprotocol/protocol.h"

namespace zelvane::library {

inline constexpr crypto::Argon2Params kCheapOfflineStretch{.time = 1, .memoryKiB = 64, .parallelism = 1};

struct offlineTestLibrary {
  explicit offlineTestLibrary(std::string suffix) : dir(std::move(suffix)) {}
  ~offlineTestLibrary() { close(); }

  // Shuts the running Service down (if any) and opens the folder again,
  // unlocked in the Full scope; the first open creates the profile.
  void open() {
    close();
    auto made = New(dir.file("data"), testServiceOptions(nullptr));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    s = std::move(*made);
    vaultOfflineTestAccess::useOptions(*s, stretch, [this](std::string_view point) {
      if (hook) hook(point);
    });
    ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(20));
    if (!created) {
      auto st = s->CreateProfile(kTestPassword, dir.file("recovery.zlvrecovery"));
      ASSERT_TRUE(st.ok()) << st.error().Text();
      created = true;
    } else {
      ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
    }
  }
  void close() {
    if (s) (void)s->Shutdown(base::Context());
    s.reset();
  }

  // Every stored key by id: its role and its bytes in hex.
  std::map<std::string, std::pair<std::string, std::string>> ring() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto keys = ServiceTestAccess::catalogue(*s)->ListVaultKeys(base::Context());
    EXPECT_THAT(keys, base::IsOk());
    if (!keys.ok()) return out;
    for (auto& k : *keys) {
      EXPECT_FALSE(out.count(k.ID)) << "stored twice: " << k.ID;
      out[k.ID] = {k.Role, base::HexEncode(k.Private.Key.view())};
    }
    catalogue::clearVaultKeyRecords(*keys);
    return out;
  }
  // The stored transaction as "state", or "state/consumed"; "none" when
  // there is none.
  std::string transaction(std::string_view offerID) {
    auto rec = ServiceTestAccess::catalogue(*s)->GetVaultTransaction(base::Context(), offerID);
    if (!rec.ok()) return "none";
    return rec->State + (rec->Private.Consumed ? "/consumed" : "");
  }

  TempFolder dir;
  std::unique_ptr<Service> s;
  bool created = false;
  // Taken at the next open.
  crypto::Argon2Params stretch = vaultprotocol::kCodeStretchParams;
  // Called at the ceremony's stop points while set.
  std::function<void(std::string_view)> hook;
};

// The nine steps between two libraries, each step's file kept for the
// next; with reopen, both libraries are shut down and opened again after
// every step.
struct offlineExchange {
  offlineExchange(offlineTestLibrary& h, offlineTestLibrary& j, bool reopenAfterEachStep = false)
      : host(h), joiner(j), reopen(reopenAfterEachStep) {}
  offlineTestLibrary& host;
  offlineTestLibrary& joiner;
  bool reopen = false;
  base::Context ctx;

  std::string offerID, passphrase, code;
  base::Bytes offer, response, confirmation, package, completion;
  servermode::VaultMergeSummary joinerSummary, hostSummary;

  void step(int n) {
    SCOPED_TRACE("step " + std::to_string(n));
    switch (n) {
      case 1: {
        auto o = host.s->CreateOfflineVaultOffer(ctx, kTestPassword);
        ASSERT_THAT(o, base::IsOk());
        offerID = o->OfferID;
        passphrase.assign(reinterpret_cast<const char*>(o->Passphrase.data()), o->Passphrase.size());
        offer = std::move(o->File);
        break;
      }
      case 2: {
        auto r = joiner.s->JoinOfflineVaultOffer(ctx, offer, passphrase);
        ASSERT_THAT(r, base::IsOk());
        code = r->View.PairingCode;
        response = std::move(r->File);
        break;
      }
      case 3: {
        auto v = host.s->AcceptOfflineVaultResponse(ctx, response);
        ASSERT_THAT(v, base::IsOk());
        EXPECT_EQ(v->PairingCode, code);
        break;
      }
      case 4: {
        auto c = joiner.s->ConfirmOfflineJoiner(ctx, offerID, true, true);
        ASSERT_THAT(c, base::IsOk());
        confirmation = std::move(*c);
        break;
      }
      case 5:
        ASSERT_THAT(host.s->AcceptOfflineVaultConfirmation(ctx, confirmation), base::IsOk());
        break;
      case 6:
        ASSERT_THAT(host.s->ConfirmOfflineVaultHost(ctx, offerID, true), base::IsOk());
        break;
      case 7: {
        auto p = host.s->ExportOfflineVaultPackage(ctx, offerID);
        ASSERT_THAT(p, base::IsOk());
        package = std::move(*p);
        break;
      }
      case 8: {
        auto c = joiner.s->ImportOfflineVaultPackage(ctx, package, true);
        ASSERT_THAT(c, base::IsOk());
        completion = std::move(c->File);
        joinerSummary = c->Summary;
        break;
      }
      case 9: {
        auto summary = host.s->ImportOfflineVaultCompletion(ctx, completion);
        ASSERT_THAT(summary, base::IsOk());
        hostSummary = *summary;
        break;
      }
    }
    if (reopen) {
      host.open();
      joiner.open();
    }
  }
  // Every step from the next one up to n.
  void upTo(int n) {
    for (; done < n && !testing::Test::HasFatalFailure(); ++done) step(done + 1);
  }
  int done = 0;
};

}  // namespace zelvane::library
