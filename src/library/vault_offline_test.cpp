// The ceremony by exchanged files between two real libraries on temporary
// folders, each holding a Secure item of media made with ffmpeg: every
// file written by the real step, each library shut down and opened again
// between every two steps; afterwards each opens the other's container
// and its own item through its ring, across a restart, and both rings
// hold the same keys, ids and bytes, none lost. Then the catalogue's
// compare-and-set: of two writers that read one record only the first
// lands.
#include <algorithm>
#include <filesystem>
#include <map>

#include "base/random.h"
#include "catalogue/catalogue.h"
#include "cryptofile/test_support.h"
#include "library/errors.h"
#include "library/scan_import.h"
#include "library/test_support.h"
#include "library/vault_offline_testing.h"
#include "library/vault_transport.h"
#include "servermode/errors.h"
#include "testsupport/matchers.h"
#include "vaultprotocol/offline.h"
#include "vaultprotocol/offline_ceremony.h"

namespace zelvane::library {
namespace {

using base::ErrorIs;
using base::IsOk;

// One Secure item: its id, its plaintext and where its container lies.
struct secureItem {
  std::string id;
  base::Bytes plain;
  std::string container;
};

// Makes one file with ffmpeg in a new folder of the library's own and
// protects the folder in Secure Mode.
secureItem protectMade(offlineTestLibrary& l, const std::string& ffmpeg, const std::string& name,
                       std::vector<std::string> args) {
  const std::string folder = l.dir.file("media-" + name);
  std::filesystem::create_directories(folder);
  args.push_back(folder + "/" + name);
  EXPECT_EQ(runFFmpeg(ffmpeg, args), 0) << name;
  secureItem item;
  item.plain = readAll(folder + "/" + name);
  EXPECT_FALSE(item.plain.empty()) << name;
  ImportOutcome done = l.s->ProtectFolderWithModeControlled(base::Context(), folder, "secure", nullptr, nullptr);
  EXPECT_TRUE(done.ok()) << done.err.Text();
  auto& cat = *ServiceTestAccess::catalogue(*l.s);
  auto roots = cat.ListActiveStorageRoots(base::Context());
  EXPECT_THAT(roots, IsOk());
  for (const auto& root : roots.ok() ? *roots : std::vector<catalogue::StorageRoot>{}) {
    auto assets = cat.ListAssetsOfRoot(base::Context(), root.ID);
    EXPECT_THAT(assets, IsOk());
    for (const auto& a : assets.ok() ? *assets : std::vector<catalogue::Asset>{}) {
      if (a.Private.RelativePath != name || a.State != catalogue::kAssetEncrypted) continue;
      std::string rel = a.Private.ProtectedPath;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      item.id = a.ID;
      item.container = root.Path + "/" + rel;
    }
  }
  EXPECT_FALSE(item.id.empty()) << name << " was not protected";
  return item;
}

// A container's plaintext as the library's ring opens it; empty when it
// cannot.
base::Bytes openThroughRing(offlineTestLibrary& l, const std::string& path) {
  auto got = readThroughKeyRing(*l.s, readAll(path));
  if (!got.ok()) {
    ADD_FAILURE() << "cannot open " << path << ": " << got.error().Text();
    return {};
  }
  return std::move(*got);
}

TEST(VaultOffline, TwoLibrariesShareTheirRingsByFilesAcrossRestarts) {
  const std::string ffmpeg = findProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed; the test's media are made with it";
  offlineTestLibrary host("-host"), joiner("-joiner");
  host.open();
  joiner.open();
  const secureItem clip = protectMade(host, ffmpeg, "clip.mp4",
                                      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt",
                                       "yuv420p", "-c:v", "mpeg4"});
  const secureItem tone =
      protectMade(joiner, ffmpeg, "tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"});
  ASSERT_FALSE(testing::Test::HasFailure());
  const auto hostBefore = host.ring();
  const auto joinerBefore = joiner.ring();
  ASSERT_EQ(hostBefore.size(), 1u);
  ASSERT_EQ(joinerBefore.size(), 1u);
  // Neither opens the other's container yet.
  EXPECT_FALSE(readThroughKeyRing(*host.s, readAll(tone.container)).ok());
  EXPECT_FALSE(readThroughKeyRing(*joiner.s, readAll(clip.container)).ok());

  offlineExchange x{host, joiner, true};
  x.upTo(9);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // One item on each side; the joiner received the host's one key and
  // holds two, the host received none it lacked and holds two.
  EXPECT_EQ(x.joinerSummary, (servermode::VaultMergeSummary{1, 1, 1, 2, 2}));
  EXPECT_EQ(x.hostSummary, (servermode::VaultMergeSummary{1, 1, 0, 2, 2}));
  EXPECT_EQ(host.transaction(x.offerID), "completed/consumed");
  EXPECT_EQ(joiner.transaction(x.offerID), "completed/consumed");

  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart ? "after one more restart" : "right after the exchange");
    // Each opens the other's container and its own item, byte for byte.
    EXPECT_EQ(openThroughRing(host, tone.container), tone.plain);
    EXPECT_EQ(openThroughRing(joiner, clip.container), clip.plain);
    EXPECT_EQ(readAssetPlaintext(*host.s, clip.id), clip.plain);
    EXPECT_EQ(readAssetPlaintext(*joiner.s, tone.id), tone.plain);

    // Both rings hold both keys with their bytes; the joiner took the
    // host's Main key, the host kept its own.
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
    host.open();
    joiner.open();
  }

  // What the joiner protects now, it protects under the host's Main key;
  // the host opens it.
  EXPECT_EQ(base::HexEncode(cryptofile::DeriveKeyID(ServiceTestAccess::mediaKey(*joiner.s))),
            hostBefore.begin()->first);
  const secureItem later =
      protectMade(joiner, ffmpeg, "later.wav", {"-f", "lavfi", "-i", "sine=frequency=660:duration=1"});
  EXPECT_EQ(openThroughRing(host, later.container), later.plain);
  EXPECT_EQ(readAssetPlaintext(*joiner.s, later.id), later.plain);
}

// Two libraries with a cheap code stretch, for the cases that run the
// ceremony many times.
class VaultOfflineMends : public testing::Test {
protected:
  void SetUp() override {
    host.stretch = joiner.stretch = kCheapOfflineStretch;
    host.open();
    joiner.open();
  }
  offlineTestLibrary host{"-host"}, joiner{"-joiner"};
  offlineExchange x{host, joiner};
  base::Context ctx;
};

template <typename T>
base::Status statusOf(const base::Result<T>& r) {
  return r.ok() ? base::Ok() : base::Status(r.error());
}

// Two steps on one offer at once on one library, the second one's write
// forced between the first one's read and its write: the first write
// wins, the other finds the offer gone, and a consumed transaction never
// comes back to life.
TEST_F(VaultOfflineMends, TwoStepsAtOnceOnOneOfferTheFirstWriteWins) {
  struct raceCase {
    std::string name;
    int before;  // steps run first
    // The step whose read comes first and the step that writes first.
    std::function<base::Status(offlineExchange&)> outer, inner;
    base::Error outerError, innerError;  // none: succeeds
    std::string state;
  };
  auto wrongResponse = [](offlineExchange& e) {
    auto env = vaultprotocol::decodeOfflineEnvelope(e.response, vaultprotocol::offlinekind::kResponse);
    EXPECT_THAT(env, IsOk());
    env->Proof[0] ^= 1;
    return *vaultprotocol::encodeOfflineEnvelope(*env);
  };
  auto acceptRight = [](offlineExchange& e) {
    return statusOf(e.host.s->AcceptOfflineVaultResponse(e.ctx, e.response));
  };
  auto acceptWrong = [wrongResponse](offlineExchange& e) {
    return statusOf(e.host.s->AcceptOfflineVaultResponse(e.ctx, wrongResponse(e)));
  };
  auto confirm = [](bool match) {
    return [match](offlineExchange& e) { return e.host.s->ConfirmOfflineVaultHost(e.ctx, e.offerID, match); };
  };
  const base::Error none;
  const std::vector<raceCase> cases = {
      {"a wrong proof writes before a right one", 2, acceptRight, acceptWrong, servermode::ErrVaultOfferUnavailable,
       servermode::ErrVaultComparisonMismatch, "mismatched/consumed"},
      {"a right proof writes before a wrong one", 2, acceptWrong, acceptRight, servermode::ErrVaultComparisonMismatch,
       none, "bound"},
      {"a mismatch writes before a confirmation", 5, confirm(true), confirm(false),
       servermode::ErrVaultOfferUnavailable, none, "mismatched/consumed"},
      {"a confirmation writes before a mismatch", 5, confirm(false), confirm(true),
       servermode::ErrVaultOfferUnavailable, none, "confirmed"},
  };
  for (const raceCase& c : cases) {
    SCOPED_TRACE(c.name);
    offlineExchange e{host, joiner};
    e.upTo(c.before);
    ASSERT_FALSE(HasFatalFailure());
    base::Status inner;
    bool once = false;
    host.hook = [&](std::string_view point) {
      if (point != "before_write" || once) return;
      once = true;
      inner = c.inner(e);
    };
    const base::Status outer = c.outer(e);
    host.hook = nullptr;
    ASSERT_TRUE(once);
    if (c.innerError) {
      EXPECT_THAT(inner, ErrorIs(c.innerError));
    } else {
      EXPECT_THAT(inner, IsOk());
    }
    if (c.outerError) {
      EXPECT_THAT(outer, ErrorIs(c.outerError));
    } else {
      EXPECT_THAT(outer, IsOk());
    }
    EXPECT_EQ(host.transaction(e.offerID), c.state);
    // The state holds across a restart, and a consumed offer stays so.
    host.open();
    EXPECT_EQ(host.transaction(e.offerID), c.state);
    if (c.state == "mismatched/consumed") {
      EXPECT_THAT(statusOf(host.s->AcceptOfflineVaultResponse(ctx, e.response)),
                  ErrorIs(servermode::ErrVaultOfferUnavailable));
      EXPECT_THAT(host.s->ConfirmOfflineVaultHost(ctx, e.offerID, true), ErrorIs(servermode::ErrVaultOfferUnavailable));
      EXPECT_EQ(host.transaction(e.offerID), c.state);
    }
  }
}

// A file lost after its step ran (a save dialog cancelled, a stick
// pulled) is made again after a restart, and the ceremony still finishes
// with every key once on both sides.
TEST_F(VaultOfflineMends, ALostFileIsMadeAgainAndTheCeremonyFinishes) {
  x.upTo(4);
  joiner.open();
  auto confirmation = joiner.s->ConfirmOfflineJoiner(ctx, x.offerID, true, true);
  ASSERT_THAT(confirmation, IsOk());
  EXPECT_EQ(*confirmation, x.confirmation);  // the same bytes again
  EXPECT_EQ(joiner.transaction(x.offerID), "joiner-confirmed");

  x.upTo(7);
  host.open();
  auto package = host.s->ExportOfflineVaultPackage(ctx, x.offerID);
  ASSERT_THAT(package, IsOk());
  EXPECT_NE(*package, x.package);  // sealed again under a fresh nonce
  EXPECT_EQ(host.transaction(x.offerID), "package-exported");
  x.package = *package;

  x.upTo(8);
  joiner.open();
  auto again = joiner.s->ImportOfflineVaultPackage(ctx, x.package, true);
  ASSERT_THAT(again, IsOk());
  // The merge ran again and found every key present.
  EXPECT_EQ(again->Summary, x.joinerSummary);
  EXPECT_EQ(again->Summary, (servermode::VaultMergeSummary{0, 0, 1, 2, 2}));
  EXPECT_EQ(joiner.transaction(x.offerID), "completed/consumed");
  // Declining the same package now undoes nothing.
  EXPECT_THAT(statusOf(joiner.s->ImportOfflineVaultPackage(ctx, x.package, false)),
              ErrorIs(servermode::ErrVaultOfferConsumed));
  EXPECT_EQ(joiner.transaction(x.offerID), "completed/consumed");
  x.completion = std::move(again->File);

  x.upTo(9);
  EXPECT_EQ(x.hostSummary, (servermode::VaultMergeSummary{0, 0, 0, 2, 2}));
  // The same completion again: zero key counts.
  auto repeated = host.s->ImportOfflineVaultCompletion(ctx, x.completion);
  ASSERT_THAT(repeated, IsOk());
  EXPECT_EQ(*repeated, (servermode::VaultMergeSummary{0, 0, 0, 0, 0}));
  // Nothing else repeats.
  EXPECT_THAT(statusOf(joiner.s->ConfirmOfflineJoiner(ctx, x.offerID, true, true)),
              ErrorIs(servermode::ErrVaultOfferUnavailable));
  EXPECT_THAT(statusOf(host.s->ExportOfflineVaultPackage(ctx, x.offerID)),
              ErrorIs(servermode::ErrVaultOfferUnavailable));
  EXPECT_EQ(host.transaction(x.offerID), "completed/consumed");
  EXPECT_EQ(joiner.transaction(x.offerID), "completed/consumed");
  EXPECT_EQ(host.ring(), joiner.ring());
  EXPECT_EQ(host.ring().size(), 2u);
}

// Reading one's own offer would replace the host's transaction with a
// joiner's; it is refused before anything is written.
TEST_F(VaultOfflineMends, OnesOwnOfferIsRefusedAndTheOfferStays) {
  x.upTo(1);
  EXPECT_THAT(statusOf(host.s->JoinOfflineVaultOffer(ctx, x.offer, x.passphrase)),
              ErrorIs(servermode::ErrInvalidRequest));
  EXPECT_EQ(host.transaction(x.offerID), "offer");
  x.upTo(3);
  EXPECT_EQ(host.transaction(x.offerID), "bound");
}

// A code stretch that cannot run (Argon2 refuses its memory) says nothing
// about the offer or the response: the step returns its error and
// consumes nothing, and the same step runs once the stretch can.
TEST_F(VaultOfflineMends, AStretchThatCannotRunConsumesNothing) {
  const crypto::Argon2Params starved{.time = 1, .memoryKiB = 1, .parallelism = 1};
  x.upTo(1);
  joiner.stretch = starved;
  joiner.open();
  auto joined = joiner.s->JoinOfflineVaultOffer(ctx, x.offer, x.passphrase);
  ASSERT_FALSE(joined.ok());
  EXPECT_FALSE(base::Is(joined.error(), servermode::ErrAuthenticationFailed));
  EXPECT_EQ(joiner.transaction(x.offerID), "none");
  joiner.stretch = kCheapOfflineStretch;
  joiner.open();
  x.upTo(2);

  host.stretch = starved;
  host.open();
  auto accepted = host.s->AcceptOfflineVaultResponse(ctx, x.response);
  ASSERT_FALSE(accepted.ok());
  EXPECT_FALSE(base::Is(accepted.error(), servermode::ErrVaultComparisonMismatch));
  EXPECT_EQ(host.transaction(x.offerID), "offer");
  host.stretch = kCheapOfflineStretch;
  host.open();
  x.upTo(3);
  EXPECT_EQ(host.transaction(x.offerID), "bound");
}

// A re-key's pending key in the ring would refuse the merge at the end:
// the offer and the joiner's reading refuse it before writing anything.
TEST_F(VaultOfflineMends, APendingRekeyKeyStopsTheCeremonyBeforeItStarts) {
  // Puts a pending key beside the ring's keys, or takes it out again.
  auto pending = [&](offlineTestLibrary& l, bool present) {
    auto& cat = *ServiceTestAccess::catalogue(*l.s);
    auto keys = cat.ListVaultKeys(ctx);
    ASSERT_THAT(keys, IsOk());
    std::vector<catalogue::VaultKeyRecord> ring;
    for (auto& k : *keys) {
      if (k.Role != catalogue::kVaultRolePending) ring.push_back(std::move(k));
    }
    if (present) {
      catalogue::VaultKeyRecord r;
      r.Private.Version = 1;
      r.Private.Key = cryptofile::testing::KeyFromByte(0x5a);
      r.ID = base::HexEncode(cryptofile::DeriveKeyID(r.Private.Key));
      r.Role = std::string(catalogue::kVaultRolePending);
      r.CreatedUnixMS = 100;
      ring.push_back(std::move(r));
    }
    ASSERT_THAT(cat.ReplaceVaultKeys(ctx, ring), IsOk());
    catalogue::clearVaultKeyRecords(ring);
  };
  auto offlineTransactions = [&](offlineTestLibrary& l) {
    auto listed = ServiceTestAccess::catalogue(*l.s)->ListVaultTransactions(ctx, vaultprotocol::kOfflineTransactionKind);
    EXPECT_THAT(listed, IsOk());
    return listed.ok() ? listed->size() : 0u;
  };

  pending(host, true);
  EXPECT_THAT(host.s->CreateOfflineVaultOffer(ctx, kTestPassword), ErrorIs(ErrPendingRekey));
  EXPECT_EQ(offlineTransactions(host), 0u);
  pending(host, false);
  x.upTo(1);

  pending(joiner, true);
  EXPECT_THAT(joiner.s->JoinOfflineVaultOffer(ctx, x.offer, x.passphrase), ErrorIs(ErrPendingRekey));
  EXPECT_EQ(offlineTransactions(joiner), 0u);
  pending(joiner, false);
  x.upTo(2);
  EXPECT_EQ(joiner.transaction(x.offerID), "response");
}

TEST(VaultOffline, ACompareAndSetLosesToTheWriteBeforeIt) {
  offlineTestLibrary l("");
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
