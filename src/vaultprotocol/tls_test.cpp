// The ceremony over real TLS on loopback: a host library's server (the
// Controller and its vault routes) and a joining library that probes it,
// pins its key and runs every step through the pinned transport.
#include <gtest/gtest.h>

#include <filesystem>

#include "httpserver/server.h"
#include "remoteclient/errors.h"
#include "remoteclient/testing/scripted_server.h"
#include "servermode/controller.h"
#include "servermode/errors.h"
#include "servermode/state.h"
#include "testsupport/matchers.h"
#include "vaultprotocol/host.h"
#include "vaultprotocol/identity.h"
#include "vaultprotocol/labels.h"
#include "vaultprotocol/join.h"
#include "vaultprotocol/pinned_transport.h"

namespace zelvane::vaultprotocol {
namespace {

using base::ErrorIs;
using base::IsOk;
using namespace std::chrono_literals;

// One pass over 64 KiB in one lane keeps the password steps quick. The host and the joiner in the
// ceremony test are both given this value.
constexpr crypto::Argon2Params kCheap{.time = 1, .memoryKiB = 64, .parallelism = 1};

// One library's side: its Controller for the identity and the key
// agreement, and the ceremony's library interfaces over it.
class side final : public HostLibrary, public JoinerLibrary {
public:
  // Takes a reference to the pointer, not its value: the library struct builds its side while the
  // controller is still null and fills the pointer in afterwards. A copy would stay null.
  explicit side(servermode::Controller*& c) : c_(c) {}
  bool SessionUnlocked() override { return true; }
  base::Status DesktopGate(bool) override { return {}; }
  // Reads the controller's current snapshot on each call, so the ceremony sees an epoch change at
  // once.
  std::uint64_t SecurityEpoch() override { return c_->runningSnapshot()->Epoch; }
  base::Result<std::string> AuthenticateLibraryScope(const base::Context&, base::ByteView password,
                                                     std::uint64_t) override {
    // The one password that is accepted. Any other text fails, which the ceremony test uses for
    // its wrong guess before the right one.
    if (std::string_view(reinterpret_cast<const char*>(password.data()), password.size()) == "host password") {
      return "FULL";
    }
    return servermode::ErrAuthenticationFailed;
  }
  base::Status CheckRingAcceptsDevice(const base::Context&) override { return {}; }
  base::Result<HostCounts> LocalCounts(const base::Context&) override { return HostCounts{3, 1}; }
  // Returns the same single key whichever library asks, with that library's own device id as the
  // sender. No devices are listed.
  base::Result<TransportedRing> CurrentRing(const base::Context&) override {
    TransportedRing r;
    r.Version = 1;
    r.SenderID = *c_->LocalDeviceID();
    TransportedKey k;
    k.ID = "joiner-key";
    k.Role = "vault";
    k.Key = base::SecretBuffer(32);
    r.Keys.push_back(std::move(k));
    return r;
  }
  // Stands in for a real merge: it notes the adopt flag and answers with a ring that holds the
  // incoming keys under the local id. Devices and the origin fields are not carried over.
  base::Result<TransportedRing> MergeRing(const base::Context&, std::string_view localID, bool adopt,
                                          const TransportedRing& ring) override {
    merged.push_back(adopt);
    TransportedRing out;
    out.Version = 1;
    out.SenderID = std::string(localID);
    for (const auto& k : ring.Keys) {
      TransportedKey c;
      c.ID = k.ID;
      c.Role = k.Role;
      // The incoming ring is const and stays with the caller, so the result needs key bytes of its
      // own.
      c.Key = k.Key.Clone();
      out.Keys.push_back(std::move(c));
    }
    return out;
  }
  void Record(const std::string&, const std::string&, const diagnostics::Fields&) override {}
  base::Status CheckNetworkFirewall(const base::Context&) override { return {}; }
  // Reports a running server at all times, and StartServer below does nothing, because the test
  // opens the listener and starts serving by itself.
  servermode::Status ServerStatus() override {
    servermode::Status s;
    s.State = "Running";
    return s;
  }
  base::Status StartServer(const base::Context&, int) override { return {}; }
  base::Result<servermode::PublicVaultIdentity> VaultIdentity() override { return c_->VaultIdentity(); }
  // The key agreement runs in the real controller, so both ends work with their actual identity
  // keys.
  base::Result<base::SecretBuffer> DeriveVaultSharedSecret(base::ByteView point) override {
    return c_->DeriveVaultSharedSecret(point);
  }
  base::Result<std::string> LocalDeviceID() override { return c_->LocalDeviceID(); }
  // Goes over the network for real, so the joiner meets the host's TLS server and not a stub.
  base::Result<ProbedHost> Probe(const base::Context& ctx, std::string_view address) override {
    return ProbeVaultHost(ctx, address);
  }
  // One entry for each MergeRing call, in call order, so the test can check both how often a side
  // merged and with which flag.
  std::vector<bool> merged;

private:
  servermode::Controller*& c_;
};

// The host's authority: the server's lock test and the vault routes.
class hostAuthority final : public servermode::Authority, public servermode::VaultAuthority {
public:
  // Filled in after construction, because the objects need each other: the library takes the
  // authority, and the host takes the library's side. It must be set before a vault request
  // arrives, and the host is not owned here.
  Host* host = nullptr;
  // The server's lock test passes for any epoch, so requests are not turned away as locked.
  bool IsUnlocked(std::uint64_t) override { return true; }
  // Media, catalogue and thumbnail calls all answer with a refusal; the ceremony has no use for
  // them.
  base::Result<servermode::MediaSource> OpenRemoteMedia(const base::Context&, std::string_view,
                                                        std::uint64_t) override {
    return servermode::ErrRefused;
  }
  void RecordRemoteDiagnostic(const std::string&, const std::string&, const diagnostics::Fields&) override {}
  base::Result<servermode::CataloguePage> RemoteCatalogue(const base::Context&, std::string_view, std::int64_t,
                                                          std::int64_t, std::uint64_t) override {
    return servermode::ErrRefused;
  }
  base::Result<servermode::RemoteMedia> RemoteMedia(const base::Context&, std::string_view, std::uint64_t) override {
    return servermode::ErrRefused;
  }
  base::Result<servermode::ThumbnailSource> RemoteThumbnail(const base::Context&, std::string_view,
                                                            std::uint64_t) override {
    return servermode::ErrRefused;
  }
  // A fixed number, independent of the epoch that the side class reads from its controller.
  std::uint64_t SecurityEpoch() override { return 5; }
  // Refuses every password. The ceremony's password takes another way, through
  // AuthenticateVaultOffer to the host and from there to the library side.
  base::Status VerifyPassword(const base::Context&, base::ByteView, std::uint64_t) override {
    return servermode::ErrAuthenticationFailed;
  }
  // This and the vault calls below hand their arguments on unchanged, so the behaviour under test
  // is the host's own.
  base::Result<servermode::VaultMergeSummary> AuthenticateVaultOffer(const base::Context& ctx,
                                                                     const servermode::VaultAuthenticateRequest& r,
                                                                     base::ByteView pw, std::uint64_t e) override {
    return host->AuthenticateVaultOffer(ctx, r, pw, e);
  }
  base::Result<servermode::VaultBindResponse> BindVaultOffer(const base::Context& ctx,
                                                             const servermode::VaultBindRequest& r,
                                                             std::uint64_t e) override {
    return host->BindVaultOffer(ctx, r, e);
  }
  base::Result<servermode::VaultCeremonyStatus> ConfirmVaultCompletion(const base::Context& ctx,
                                                                       const servermode::VaultCompleteRequest& r,
                                                                       std::uint64_t e) override {
    return host->ConfirmVaultCompletion(ctx, r, e);
  }
  base::Result<servermode::VaultCeremonyStatus> ConfirmVaultJoiner(const base::Context& ctx,
                                                                   const servermode::VaultConfirmRequest& r,
                                                                   std::uint64_t e) override {
    return host->ConfirmVaultJoiner(ctx, r, e);
  }
  base::Result<servermode::VaultMergeResponse> MergeVaultOffer(const base::Context& ctx,
                                                               const servermode::VaultMergeRequest& r,
                                                               std::uint64_t e) override {
    return host->MergeVaultOffer(ctx, r, e);
  }
  base::Result<servermode::VaultOfferPublic> PublicVaultOffer(const base::Context& ctx, std::uint64_t e) override {
    return host->PublicVaultOffer(ctx, e);
  }
  base::Result<servermode::VaultCeremonyStatus> VaultCeremonyStatus(const base::Context& ctx,
                                                                    const servermode::VaultStatusRequest& r,
                                                                    std::uint64_t e) override {
    return host->VaultCeremonyStatus(ctx, r, e);
  }
};

// Keeps one controller with its own temporary directory. The side refers to the controller member
// of this very object, so a library is built in place and cannot be copied or moved.
struct library {
  std::string dir;
  servermode::Controller* controller = nullptr;
  std::unique_ptr<servermode::Controller> owned;
  side lib{controller};

  explicit library(const std::string& name, servermode::Authority* authority) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zelvane-vaulttls-XXXXXX";
    dir = ::mkdtemp(tmpl);
    servermode::ControllerOptions o;
    // A fixed host name keeps the result independent of the machine that runs the test.
    o.HostName = [] { return std::string("zelvane-test"); };
    owned = servermode::NewController(authority, dir + "/" + servermode::kStateFileName, o);
    controller = owned.get();
    base::SecretArray<32> key;
    // The key starts at the length of the name: "Den" gives bytes 3 to 34 and "Attic" gives 5 to
    // 36. Two names of equal length would get the same key.
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(name.size() + i);
    EXPECT_THAT(controller->Unlock(name, key), IsOk());
  }
  ~library() {
    // The controller goes first, as its state file lies in the directory that is removed next.
    owned.reset();
    std::filesystem::remove_all(dir);
  }
};

// Runs the whole ceremony in order: serve, open an offer, probe, begin, confirm on both sides,
// authenticate, complete. It ends with a client that pins the wrong key. The declaration order
// matters too, since the server is destroyed before the host, and the host before the libraries
// they refer to.
TEST(VaultOverTLS, TheCeremonyCompletesThroughThePinnedTransport) {
  hostAuthority authority;
  library hostLib("Den", &authority);
  library joinLib("Attic", &authority);
  Host host(hostLib.lib, HostOptions{nullptr, nullptr, 5s, kCheap, {}});
  // Closes the loop between authority and host before the server takes its first request.
  authority.host = &host;

  auto listener = httpserver::Listener::Listen("127.0.0.1", 0);
  ASSERT_THAT(listener, IsOk());
  // Port 0 lets the system pick a free port, so the real one has to be read back. The controller
  // needs it to produce the TLS setup used for serving.
  const std::uint16_t port = (*listener)->Address().Port;
  auto tls = hostLib.controller->commitRunning(port);
  ASSERT_THAT(tls, IsOk());
  // The empty deleter leaves ownership with the library. Without it the controller would be
  // deleted twice, once by the server's pointer and once by the library.
  httpserver::Server server(std::shared_ptr<httpserver::Handler>(hostLib.controller, [](auto*) {}),
                            servermode::Controller::ServerOptions());
  ASSERT_THAT(server.ServeSplit(std::move(*listener), *tls), IsOk());

  auto identity = hostLib.controller->VaultIdentity();
  ASSERT_THAT(identity, IsOk());
  // The host's identity must pass the check for public vault identities with every field copied
  // over as it stands.
  EXPECT_THAT(validateVaultPublicIdentity(servermode::VaultPublicIdentity{
                  identity->DeviceID, identity->FriendlyName, identity->SPKI, identity->ECDHPublicKey,
                  identity->SPKIFingerprint}),
              IsOk());
  // Only the uncompressed form of a peer's point is taken.
  base::Bytes compressed(identity->ECDHPublicKey.begin(), identity->ECDHPublicKey.begin() + 33);
  // Builds the compressed form of the same point: the prefix is 2 for an even Y and 3 for an odd
  // one, taken from the last of the 65 bytes, followed by the 32 bytes of X. The point is valid,
  // so the refusal is about its form alone.
  compressed[0] = 2 + (identity->ECDHPublicKey[64] & 1);
  EXPECT_THAT(hostLib.controller->DeriveVaultSharedSecret(compressed), ErrorIs(servermode::ErrInvalidRequest));
  // The offer has to be open before the probe, which expects the host to be accepting.
  ASSERT_THAT(host.StartVaultOffer(base::Context(), base::AsBytes(std::string_view("host password"))), IsOk());
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto probed = ProbeVaultHost(base::Context(), address);
  ASSERT_THAT(probed, IsOk());
  EXPECT_TRUE(probed->SharedVault);
  EXPECT_TRUE(probed->SharedVaultAccepting);
  EXPECT_EQ(probed->SharedVaultProtocol, kProtocolLabel);
  // The identity's fingerprint is the one a client pins for this server.
  EXPECT_TRUE(sameVaultFingerprint(identity->SPKIFingerprint, probed->SPKIFingerprint));

  Joiner joiner(joinLib.lib, nullptr, kCheap);
  auto begun = joiner.BeginJoinVault(base::Context(), address);
  ASSERT_THAT(begun, IsOk());
  // The code held by the joiner has to equal the one the host shows for its offer.
  EXPECT_EQ(begun->PairingCode, host.VaultOfferStatus()->PairingCode);
  EXPECT_EQ(begun->HostName, "Den");
  // Both sides confirm before the password is tried.
  ASSERT_THAT(joiner.ConfirmJoinVault(base::Context(), true), IsOk());
  ASSERT_THAT(host.ConfirmVaultOffer(begun->OfferID, true), IsOk());
  // A wrong password fails this step without ending the ceremony, as the next attempt on the same
  // offer succeeds.
  EXPECT_THAT(joiner.AuthenticateJoinVault(base::Context(), base::AsBytes(std::string_view("guess"))),
              ErrorIs(servermode::ErrAuthenticationFailed));
  auto summary = joiner.AuthenticateJoinVault(base::Context(), base::AsBytes(std::string_view("host password")));
  ASSERT_THAT(summary, IsOk());
  // The 3 comes from LocalCounts on the host's side and has travelled through the authenticated
  // answer.
  EXPECT_EQ(summary->HostAssetCount, 3);
  ASSERT_THAT(joiner.CompleteJoinVault(base::Context(), true), IsOk());
  // Each side merged exactly once, the host without adopting and the joiner with it.
  EXPECT_EQ(hostLib.lib.merged, std::vector<bool>{false});
  EXPECT_EQ(joinLib.lib.merged, std::vector<bool>{true});
  EXPECT_EQ(host.VaultOfferStatus()->State, "completed");
  EXPECT_EQ(joiner.VaultJoinStatus(base::Context())->State, "completed");

  // A transport pinned to another key never reaches the host.
  auto endpoint = remoteclient::Probe(base::Context(), address);
  ASSERT_THAT(endpoint, IsOk());
  // Replaces the fingerprint with that of 91 unrelated bytes while the address stays right, so the
  // pin is the only thing that can fail.
  endpoint->SPKIFingerprint = vaultFingerprint(base::Bytes(91, 7));
  auto wrong = probedHost(*endpoint, {1s, 1s, 2s, 2s});
  ASSERT_THAT(wrong, IsOk());
  // Expects an identity error and not an HTTP status, so the connection is given up before the
  // route answers.
  EXPECT_THAT(wrong->Client->Do(base::Context(), "GET", "/api/v1/vault/offer", {}, 65536),
              ErrorIs(remoteclient::ErrServerIdentity));

  // Gives the shutdown at most five seconds, so a connection that hangs cannot hold up the test.
  // It runs while the controller and host are still alive.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  (void)server.Shutdown(ctx);
  cancel();
}

// Checks the body limit on both sides of its edge, the handling of a large error answer, and what
// a GET and a POST send.
TEST(VaultOverTLS, ThePinnedTransportKeepsToItsLimits) {
  using remoteclient::testing::ReplyJSON;
  using remoteclient::testing::ScriptedServer;
  // The reply sizes are built around the limit of 65536 used below: one body fits exactly and the
  // next is a single byte longer. Other paths, the POST among them, get an empty object.
  ScriptedServer server([](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    if (r.Path == "/api/v1/vault/full") return ReplyJSON(w, 200, std::string(65536, 'a'));
    if (r.Path == "/api/v1/vault/over") return ReplyJSON(w, 200, std::string(65537, 'b'));
    if (r.Path == "/api/v1/vault/busy") return ReplyJSON(w, 503, std::string(100000, 'c'));
    ReplyJSON(w, 200, "{}");
  });
  auto probed = probedHost(server.Probed());
  ASSERT_THAT(probed, IsOk());
  // Refers into the probed value, which must stay alive for as long as the transport is used.
  VaultTransport& t = *probed->Client;
  const base::Context none;

  struct Case {
    const char* path;
    int status;
    std::size_t kept;
    bool tooLarge;
  };
  // With a limit of 65536, a body of that size is kept whole, and one of 65537 is cut to 65536 and
  // flagged. The 503 keeps nothing of its 100000 bytes and is not flagged, so the flag tells only
  // of a cut body.
  for (const Case& c : std::vector<Case>{{"/api/v1/vault/full", 200, 65536, false},
                                         {"/api/v1/vault/over", 200, 65536, true},
                                         {"/api/v1/vault/busy", 503, 0, false}}) {
    auto a = t.Do(none, "GET", c.path, {}, 65536);
    ASSERT_THAT(a, IsOk()) << c.path;
    EXPECT_EQ(a->Status, c.status) << c.path;
    EXPECT_EQ(a->Body.size(), c.kept) << c.path;
    EXPECT_EQ(a->TooLarge, c.tooLarge) << c.path;
  }

  // A POST carries its body as JSON; a GET carries neither.
  const std::string body = R"({"offerId":"x"})";
  ASSERT_THAT(t.Do(none, "POST", "/api/v1/vault/bind", base::AsBytes(body), 65536), IsOk());
  const auto seen = server.Seen();
  // Three GETs from the table and one POST, so index 0 is the first GET and index 3 the POST.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].ContentType, "");
  EXPECT_EQ(seen[3].Method, "POST");
  EXPECT_EQ(seen[3].Path, "/api/v1/vault/bind");
  EXPECT_EQ(seen[3].ContentType, "application/json");
  EXPECT_EQ(seen[3].Body, body);
  // Drops idle connections while the scripted server is still there; it was declared first and is
  // destroyed last.
  t.CloseIdle();
}

}  // namespace
}  // namespace zelvane::vaultprotocol
