// Two libraries share one vault over the LAN: each holds Secure containers
// of media made with ffmpeg, each hosts the ceremony once while the other
// joins through the remote client's pinned client, all over real TLS
// inside the test's own network namespace. Afterwards each opens every
// container of the other, no ring has lost a key, and each blocks the
// other's re-key until it removes the other's device.
#include <map>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/process.h"
#include "catalogue/catalogue.h"
#include "cryptofile/reader.h"
#include "cryptofile/test_support.h"
#include "cryptofile/writer.h"
#include "library/server_mode.h"
#include "library/test_support.h"
#include "library/vault_enrolment_test_access.h"
#include "library/vault_rekey.h"
#include "servermode/controller.h"
#include "testsupport/lan_namespace.h"
#include "vaultprotocol/host.h"
#include "vaultprotocol/join.h"

namespace zelvane::library {
namespace {

using namespace std::chrono_literals;

const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

constexpr crypto::Argon2Params kCheapStretch{.time = 1, .memoryKiB = 64, .parallelism = 1};

std::string idOf(const cryptofile::Key& k) { return base::HexEncode(cryptofile::DeriveKeyID(k)); }

struct library {
  library(std::string n, std::string pw) : dir("-" + n), name(std::move(n)), password(std::move(pw)) {
    auto made = New(dir.file("data"), testServiceOptions(nullptr));
    EXPECT_TRUE(made.ok());
    s = std::move(*made);
    vaultEnrolmentTestAccess::useCodeStretch(*s, kCheapStretch);
    EXPECT_TRUE(s->CreateProfile(password, dir.file("recovery.zlvrecovery")).ok());
    EXPECT_FALSE(s->RenameServerMode(name).err);
    // This library's own device record takes the new name at the unlock.
    s->Lock();
    EXPECT_TRUE(s->Unlock(password).ok());
  }
  ~library() { (void)s->Shutdown(base::Context()); }

  std::string deviceID() { return *ServiceTestAccess::remote(*s).LocalDeviceID(); }
  // A Secure container of bytes, written under this library's Main key.
  base::Bytes protect(const base::Bytes& plain) {
    cryptofile::testing::SourceReader src(plain);
    cryptofile::testing::MemFile out;
    cryptofile::EncryptOptions o;
    o.Key = ServiceTestAccess::mediaKey(*s);
    o.Header.OriginalName = "clip.mp4";
    auto r = cryptofile::Encrypt(base::Context(), &src, &out, plain.size(), o);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return out.data;
  }
  // The plaintext of a container as this library's ring opens it.
  base::Bytes open(const base::Bytes& container) {
    auto got = readThroughKeyRing(*s, container);
    if (!got.ok()) {
      ADD_FAILURE() << name << " cannot open: " << got.error().Text();
      return {};
    }
    return std::move(*got);
  }
  // Every stored key, by id: its bytes.
  std::map<std::string, base::Bytes> ring() {
    std::map<std::string, base::Bytes> out;
    auto keys = ServiceTestAccess::catalogue(*s)->ListVaultKeys(base::Context());
    EXPECT_TRUE(keys.ok());
    if (!keys.ok()) return out;
    for (auto& k : *keys) out[k.ID] = base::Bytes(k.Private.Key.view().begin(), k.Private.Key.view().end());
    catalogue::clearVaultKeyRecords(*keys);
    return out;
  }

  TempFolder dir;
  std::string name, password;
  std::unique_ptr<Service> s;
};

// One whole ceremony: host offers, joiner joins by the LAN address and
// merges; both end completed and the host's server is stopped again.
void share(library& host, library& joiner, const std::string& lanAddress) {
  SCOPED_TRACE(host.name + " hosts " + joiner.name);
  const base::Context ctx;
  auto offer = host.s->StartVaultOffer(ctx, host.password);
  ASSERT_TRUE(offer.ok()) << offer.error().Text();
  ASSERT_TRUE(offer->Addresses.has_value());
  EXPECT_EQ(*offer->Addresses, std::vector<std::string>{lanAddress});

  auto begun = joiner.s->BeginJoinVault(ctx, lanAddress + ":" + std::to_string(offer->Port));
  ASSERT_TRUE(begun.ok()) << begun.error().Text();
  EXPECT_EQ(begun->HostName, host.name);
  EXPECT_EQ(begun->HostDeviceID, host.deviceID());
  auto hostView = host.s->VaultOfferStatus();
  ASSERT_TRUE(hostView.ok());
  EXPECT_EQ(begun->PairingCode, hostView->PairingCode);
  EXPECT_EQ(hostView->PeerName, joiner.name);

  ASSERT_TRUE(joiner.s->ConfirmJoinVault(ctx, true).ok());
  ASSERT_TRUE(host.s->ConfirmVaultOffer(begun->OfferID, true).ok());
  auto polled = joiner.s->VaultJoinStatus(ctx);
  ASSERT_TRUE(polled.ok());
  EXPECT_TRUE(polled->BothConfirmed);
  auto summary = joiner.s->AuthenticateJoinVault(ctx, host.password);
  ASSERT_TRUE(summary.ok()) << summary.error().Text();
  auto done = joiner.s->CompleteJoinVault(ctx, true);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(joiner.s->VaultJoinStatus(ctx)->State, "completed");
  EXPECT_EQ(host.s->VaultOfferStatus()->State, "completed");
  auto stopped = host.s->StopServerMode(ctx);
  EXPECT_FALSE(stopped.err);
  EXPECT_EQ(stopped.status.State, "Off");
}

bool contains(const std::map<std::string, base::Bytes>& ring, const std::map<std::string, base::Bytes>& part) {
  for (const auto& [id, bytes] : part) {
    auto it = ring.find(id);
    if (it == ring.end() || it->second != bytes) return false;
  }
  return true;
}

TEST(SharedVaultEndToEnd, TwoLibrariesShareTheirVaultEachAsHost) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  const std::string ffmpeg = findProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed; the test's media are made with it";
  library den("Den", std::string(kTestPassword)), attic("Attic", "the attic keeps its own password");

  // Each library's media, made with ffmpeg and held in its own containers.
  auto make = [&](library& l, const std::string& file, std::vector<std::string> args) {
    args.push_back(l.dir.file(file));
    EXPECT_EQ(runFFmpeg(ffmpeg, args), 0) << file;
    return readAll(l.dir.file(file));
  };
  const base::Bytes denClip = make(den, "clip.mp4",
                                   {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt",
                                    "yuv420p", "-c:v", "mpeg4"});
  const base::Bytes atticTone = make(attic, "tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"});
  ASSERT_FALSE(denClip.empty());
  ASSERT_FALSE(atticTone.empty());
  const base::Bytes denContainer = den.protect(denClip);
  const base::Bytes atticContainer = attic.protect(atticTone);
  const std::string denMain = idOf(ServiceTestAccess::mediaKey(*den.s));
  const auto denBefore = den.ring();
  const auto atticBefore = attic.ring();

  const std::string at = lan.LANAddress();
  share(den, attic, at);
  // The joiner took the host's Main key: what it protects now, it protects
  // under that key.
  EXPECT_EQ(idOf(ServiceTestAccess::mediaKey(*attic.s)), denMain);
  share(attic, den, at);

  // Each opens every container of the other, byte for byte, and its own.
  EXPECT_EQ(attic.open(denContainer), denClip);
  EXPECT_EQ(den.open(atticContainer), atticTone);
  EXPECT_EQ(den.open(denContainer), denClip);
  EXPECT_EQ(attic.open(atticContainer), atticTone);
  // No ring lost a key: both hold every key either held, by id and bytes.
  const auto denAfter = den.ring(), atticAfter = attic.ring();
  EXPECT_TRUE(contains(denAfter, denBefore));
  EXPECT_TRUE(contains(denAfter, atticBefore));
  EXPECT_TRUE(contains(atticAfter, denBefore));
  EXPECT_TRUE(contains(atticAfter, atticBefore));
  EXPECT_EQ(denAfter, atticAfter);

  // Each lists the other and waits for it before a re-key, until it
  // removes the other's device.
  struct pair {
    library& self;
    library& other;
  };
  for (pair p : {pair{den, attic}, pair{attic, den}}) {
    SCOPED_TRACE(p.self.name);
    auto devices = p.self.s->ListVaultDevices(base::Context());
    ASSERT_TRUE(devices.ok());
    bool listed = false;
    for (const auto& d : *devices) listed = listed || (d.ID == p.other.deviceID() && d.FriendlyName == p.other.name);
    EXPECT_TRUE(listed);
    auto blocked = p.self.s->StartVaultRekey(base::Context(), p.self.password);
    ASSERT_TRUE(blocked.ok()) << blocked.error().Text();
    EXPECT_EQ(blocked->State, kRekeyWaitingForDevice);
    EXPECT_EQ(blocked->BlockingDevices, std::vector<std::string>{p.other.name});
    ASSERT_TRUE(p.self.s->RemoveVaultDevice(base::Context(), p.other.deviceID()).ok());
    auto rekeyed = p.self.s->StartVaultRekey(base::Context(), p.self.password);
    ASSERT_TRUE(rekeyed.ok()) << rekeyed.error().Text();
    EXPECT_NE(rekeyed->State, kRekeyWaitingForDevice);
    EXPECT_TRUE(rekeyed->BlockingDevices.empty());
  }
}

}  // namespace
}  // namespace zelvane::library
