// Trusted browser access over real NSS databases under a temporary home
// with a Firefox profile: setup, reuse, an address change, a certificate
// deleted by hand, a protected database left out and named, and no
// database at all.
#include "servermode/browser_trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "platform/testutil/command_output.h"
#include "platform/testutil/tempdir.h"
#include "servermode/controller.h"
#include "servermode/switchable_authority_test_support.h"
#include "servermode/tls_identity.h"

namespace zelvane::servermode {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string run(const std::string& cmd) { return platform::testutil::CommandOutput(cmd); }

int certificates(const std::string& db) {
  std::string all = run("certutil -L -d sql:" + db);
  int n = 0;
  // Counts the trust column "P,,", which marks a trusted peer certificate. Advancing pos by one
  // moves past the last match, so the search ends.
  for (std::size_t pos = 0; (pos = all.find("P,,", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

// A temporary home with one Firefox profile, and an identity that the hooks update in memory as
// the controller would in its saved state. The hooks capture this, so a Fixture must not be copied
// or moved.
struct Fixture {
  Fixture() {
    std::string ff = home / ".mozilla/firefox";
    firefox = ff + "/p1.default";
    std::filesystem::create_directories(firefox);
    // IsRelative=1 makes Path relative to the directory of profiles.ini, which is where the
    // database is created next.
    std::ofstream(ff + "/profiles.ini") << "[Profile0]\nName=default\nIsRelative=1\nPath=p1.default\n";
    // An empty password leaves the database unprotected, so the store can write to it without
    // asking.
    run("certutil -N --empty-password -d sql:" + firefox);
    store = NewNSSTrustStore(home.path());
    identity.ID = "server-1";
    identity.FriendlyName = "Study";
    identity.PrivateKeyPKCS8 = *generatePrivateKey(nullptr);
    hooks.SaveCertificate = [this](const base::Bytes& der) {
      identity.CertificateDER = der;
      return base::Ok();
    };
    hooks.SaveConfigured = [this](const base::Bytes& ref) {
      identity.BrowserTrustConfigured = true;
      identity.BrowserTrustCertificate = ref;
      return base::Ok();
    };
    hooks.Record = [this](const std::string& e, const nlohmann::ordered_json& f) {
      events.push_back(e + " " + f.dump());
    };
  }
  // Only the last octet varies, so going from 20 to 30 stands for a server whose address changed.
  // Running stays false, which makes the status compare names and addresses.
  BrowserTrustInputs inputs(std::uint8_t last) {
    BrowserTrustInputs in;
    in.Identity = identity;
    in.Names = {"study", "study.local"};
    in.IPs = {{192, 168, 1, last}};
    in.URLs = browserURLsForAddresses({"192.168.1." + std::to_string(last)}, 43721);
    return in;
  }
  BrowserTrustStatus status(std::uint8_t last) {
    auto st = EvaluateBrowserTrust(base::Context::Background(), store.get(), inputs(last), now);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    // After a failure the default status has an empty State, so the caller's comparison fails too
    // instead of reading an error as a value.
    return st.ok() ? *st : BrowserTrustStatus{};
  }
  base::Result<base::Bytes> setup(std::uint8_t last) {
    auto in = inputs(last);
    // Passes the same identity that the hooks write to, so the setup has to copy the previous
    // reference before it saves the new one.
    return InstallBrowserTrust(base::Context::Background(), store.get(), identity, in.Names, in.IPs, in.URLs.size(),
                               now, hooks);
  }

  // Declared before store, so the directory is removed only after the store over it has been
  // destroyed.
  platform::testutil::TempDir home;
  std::string firefox;
  std::unique_ptr<TrustStore> store;
  ServerIdentity identity;
  BrowserTrustSetupHooks hooks;
  std::vector<std::string> events;
  // Read once, so issuing and checking a certificate use the same instant.
  base::WallTime now = base::SystemClock().WallNow();
};

TEST(BrowserTrust, SetupReuseAddressChangeAndLoss) {
  Fixture f;
  auto before = f.status(20);
  // The identity has a key but no certificate yet, and the setup flag is false, so the empty
  // candidate means not_configured and not needs_repair.
  EXPECT_EQ(before.State, "not_configured");
  EXPECT_THAT(*before.BrowserURLs, ElementsAre("https://192.168.1.20:43721"));

  auto ref = f.setup(20);
  ASSERT_TRUE(ref.ok()) << ref.error().Text();
  auto configured = f.status(20);
  EXPECT_EQ(configured.State, "configured");
  EXPECT_EQ(configured.Message,
            "Trusted browser access is configured for this user account in Firefox and Chromium-based browsers.");
  EXPECT_EQ(configured.CertificateFingerprint, certificateFingerprint(f.identity.CertificateDER));
  EXPECT_GT(configured.ExpiresUnixMS, 0);
  EXPECT_EQ(certificates(f.firefox), 1);
  // The fixture creates only the profile's database; finding the certificate in the shared one
  // shows that the store created it.
  EXPECT_EQ(certificates(f.home / ".pki/nssdb"), 1);
  // Checked before the second setup, which records an event of its own.
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_THAT(f.events[0], HasSubstr("\"scope\":\"current-user\""));
  EXPECT_THAT(f.events[0], HasSubstr("\"addressCount\":1"));

  // Nothing changed: the same certificate, nothing removed.
  auto again = f.setup(20);
  ASSERT_TRUE(again.ok());
  // The reference is the certificate's SHA-1, so equal references mean the saved certificate was
  // reused rather than issued again.
  EXPECT_EQ(*again, *ref);
  EXPECT_EQ(certificates(f.firefox), 1);

  // A new address: the saved certificate no longer fits until a new
  // setup issues one and removes the superseded one.
  auto moved = f.status(30);
  EXPECT_EQ(moved.State, "needs_repair");
  EXPECT_THAT(moved.Message, HasSubstr("no longer valid for the current address"));
  auto newer = f.setup(30);
  ASSERT_TRUE(newer.ok());
  EXPECT_NE(*newer, *ref);
  EXPECT_EQ(f.status(30).State, "configured");
  // A count of one proves the removal: had the certificate for address 20 been left behind, there
  // would be two.
  EXPECT_EQ(certificates(f.firefox), 1);
  EXPECT_EQ(certificates(f.home / ".pki/nssdb"), 1);

  // Deleted by hand.
  run("certutil -D -n 'Zelvane LAN server' -d sql:" + f.firefox);
  // Only the Firefox copy was deleted and the shared database keeps its own, so needs_repair here
  // shows that one remaining copy is not enough to count as configured.
  auto lost = f.status(30);
  EXPECT_EQ(lost.State, "needs_repair");
  EXPECT_THAT(lost.Message, HasSubstr("missing from the certificate databases"));
  // The saved certificate still fits address 30, so this setup only has to put it back into the
  // database that lost it.
  ASSERT_TRUE(f.setup(30).ok());
  EXPECT_EQ(f.status(30).State, "configured");
}

TEST(BrowserTrust, ProtectedDatabaseNamedAndUnsupported) {
  Fixture f;
  std::string locked = f.home / ".mozilla/firefox/locked";
  std::filesystem::create_directories(locked);
  // Appended, so the fixture's first profile stays listed and can still receive the certificate.
  std::ofstream(f.home / ".mozilla/firefox/profiles.ini", std::ios::app)
      << "\n[Profile1]\nName=locked\nIsRelative=1\nPath=locked\n";
  std::ofstream(f.home / "pw") << "primary-secret\n";
  // The -f option sets the database's password from the file, which makes the store leave this
  // profile out.
  run("certutil -N -f " + (f.home / "pw") + " -d sql:" + locked);
  ASSERT_TRUE(f.setup(20).ok());
  auto st = f.status(20);
  // A database left out does not count against the state; it is only named at the end of the
  // message.
  EXPECT_EQ(st.State, "configured");
  EXPECT_THAT(st.Message, HasSubstr(locked + " (protected by a Primary Password)"));

  platform::testutil::TempDir bare;
  // A plain file named .pki prevents the directory .pki/nssdb from being created, and this home
  // has no Firefox profile, so no database can be written.
  std::ofstream(bare / ".pki") << "";
  auto none = NewNSSTrustStore(bare.path());
  // These inputs carry an identity already set up, yet the answer is "unsupported", because the
  // store is asked before the identity is looked at.
  auto unsupported = EvaluateBrowserTrust(base::Context::Background(), none.get(), f.inputs(20), f.now);
  ASSERT_TRUE(unsupported.ok());
  EXPECT_EQ(unsupported->State, "unsupported");
  EXPECT_FALSE(unsupported->Supported);
  EXPECT_TRUE(unsupported->toJson()["browserUrls"].is_null());
  // Refused before a certificate is built or a hook is called, so the fixture's identity stays as
  // it was.
  auto refused = InstallBrowserTrust(base::Context::Background(), none.get(), f.identity, {"study"},
                                     {{192, 168, 1, 20}}, 1, f.now, f.hooks);
  EXPECT_TRUE(base::Is(refused.error(), ErrBrowserTrustUnavailable));
}

// The controller's own status and setup: what it copies under its lock,
// the requirements of its network plan, and the state it saves.
TEST(BrowserTrust, ThroughTheController) {
  // Only the home and its databases serve this test; the identity and the hooks are the
  // controller's own.
  Fixture f;
  testing::SwitchableAuthority authority;
  std::vector<std::string> events;
  authority.onRecord = [&](const std::string& category, const std::string& name) {
    events.push_back(category + "/" + name);
  };
  ControllerOptions options;
  options.HostName = [] { return std::string("study"); };
  // A fixed private address keeps the plan, and so the expected URLs, independent of the machine's
  // real network interfaces.
  options.FindEligible = [] {
    LANAddress a;
    a.IP = {192, 168, 1, 20};
    a.Network = IPv4Network{{192, 168, 1, 0}, {255, 255, 255, 0}, 24};
    a.Interface = "eth0";
    a.Index = 2;
    a.Kind = "ethernet";
    return base::Result<std::vector<LANAddress>>(std::vector<LANAddress>{a});
  };
  options.BrowserTrustStore = std::shared_ptr<TrustStore>(NewNSSTrustStore(f.home.path()));
  const std::string statePath = f.home / "server-state";
  auto c = NewController(&authority, statePath, options);
  const auto ctx = base::Context::Background();

  // Both calls need the unlocked state; the port is valid, so ErrUnavailable can come only from
  // the controller being locked.
  EXPECT_EQ(c->BrowserTrustStatus(ctx, 43721).error(), ErrUnavailable);
  EXPECT_EQ(c->SetupBrowserTrust(ctx, 43721).error(), ErrUnavailable);
  base::SecretArray<32> key;
  ASSERT_TRUE(c->Unlock("Study", key).ok());
  // Port 80 lies below the accepted range of 1024 to 65535, and requireBrowser refuses it before
  // any address is looked up.
  EXPECT_EQ(c->SetupBrowserTrust(ctx, 80).error(), ErrInvalidPort);

  auto before = c->BrowserTrustStatus(ctx, 43721);
  ASSERT_TRUE(before.ok()) << before.error().Text();
  EXPECT_EQ(before->State, "not_configured");
  EXPECT_THAT(*before->BrowserURLs, ElementsAre("https://192.168.1.20:43721"));

  auto set = c->SetupBrowserTrust(ctx, 43721);
  ASSERT_TRUE(set.ok()) << set.error().Text();
  EXPECT_EQ(set->State, "configured");
  EXPECT_EQ(certificates(f.firefox), 1);
  // Shows that the Record hook reaches the authority under the ServerSetup category.
  EXPECT_THAT(events, ::testing::Contains("ServerSetup/BrowserTrustConfigured"));

  // Saved with the server's state: a fresh controller over the same file
  // reads it configured, and another port needs another certificate.
  (void)c->Lock(ctx);
  // The first controller is gone before the second opens the same path, so what follows can come
  // only from the saved file and the databases.
  c.reset();
  auto again = NewController(&authority, statePath, options);
  ASSERT_TRUE(again->Unlock("Study", key).ok());
  auto reread = again->BrowserTrustStatus(ctx, 43721);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->State, "configured");
  // An equal fingerprint shows that the certificate itself was saved, not just the flag that marks
  // the setup done.
  EXPECT_EQ(reread->CertificateFingerprint, set->CertificateFingerprint);
  // The port reaches only the URLs; the names and addresses are unchanged, so the saved
  // certificate still fits at 50000.
  auto other = again->BrowserTrustStatus(ctx, 50000);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->State, "configured") << "the names and addresses decide, not the port";
  EXPECT_THAT(*other->BrowserURLs, ElementsAre("https://192.168.1.20:50000"));
}

TEST(BrowserTrust, URLsForAddresses) {
  EXPECT_THAT(browserURLsForAddresses({"192.168.1.2", "127.0.0.1", "8.8.8.8", "fe80::1", "x", "::ffff:10.0.0.5",
                                       "192.168.1.2"},
                                      8443),
              ElementsAre("https://192.168.1.2:8443", "https://10.0.0.5:8443", "https://192.168.1.2:8443"));
}

}  // namespace
}  // namespace zelvane::servermode
